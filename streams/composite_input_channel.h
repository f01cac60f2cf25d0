// An input channel that reads one channel to its end and then continues with
// a second one (the bytes kept from an interrupted transfer, then the rest of
// the stream).
#pragma once

#include "engine/channels/channel.h"

// Reads `_first` until it ends, then `_second`; the switch happens once and
// there is no way back.
//
// The single-byte read switches only when `_first` ends with error code 0: an
// error on `_first` is reported as -1 and the channel stays on it.  The block
// read switches on any -1 from `_first`, whatever its error code.  get_error()
// is the code of the channel being read.
//
// A current channel that delivers 0 bytes to a block read ends that read
// with the bytes gathered so far (0 when there are none), so a channel that
// makes no progress is not asked again and again within one call.
//
// Ownership: close() and the destructor close both channels.  The destructor
// destroys `_first` unless it is inhibited; `_second` is never destroyed here.
class composite_input_channel : public filter_input_channel {
  public:
    composite_input_channel(input_channel* first, input_channel* second);
    ~composite_input_channel() override;

    // The next byte (0 to 255), or -1.
    int read() override;
    // Fills up to `count` bytes, reading on across the switch; returns the
    // total, or -1 when nothing was delivered and both channels have ended.
    // A `count` of 0 or less gives 0 without reading.
    int read(unsigned char* buffer, int count) override;
    // Reads and discards `count` bytes one at a time; returns `count` even
    // when the data ended earlier (0 or less: reads nothing).
    long ignore(long count) override;
    void close() override;
    int get_error() override;

  private:
    // Makes `_second` the channel being read.
    void switch_to_second();

    input_channel* _first;
    input_channel* _second;
    input_channel* _current;
    int _switch_pending = 1;
};
