// token_input_channel: an input filter that replaces "$(name)" by the value
// of the variable `name` from a variable_list.
//
// A name is the text between "$(" and the next ")"; it is looked up as UTF-8
// and a known name is replaced by the value's multibyte form; values are not
// scanned again.  An unknown name is not replaced: its "$(" is passed on and
// scanning goes on right after it, so "$(a$(b)" gives "$(a" and the value of
// b, exactly as variable_list::substitute_variables does on a whole text.
// The same happens to a "$(" with no ")" within max_name_length bytes, so a
// "$(" in ordinary data holds back at most that many bytes.  A "$(" still
// open at the end of the data is passed on unchanged.
//
// Tokens may be split across reads of the source: the bytes of a token not
// yet complete are held back until it is.  get_pending_state() is non-zero
// while the channel holds bytes that it has read from the source but not
// delivered (a held-back partial token, or the rest of a replacement that did
// not fit the caller's buffer).  When the source fails meanwhile, those bytes
// exist only inside this channel, so the data delivered so far plus the
// source's remaining bytes no longer make the whole stream: an interrupted
// read with pending state cannot be resumed from the source's position.
//
// A source read that delivers 0 bytes makes this read deliver 0 bytes too.
// Errors of the source pass through (get_error() is the source's).
// Ownership follows filter_input_channel: the source is closed and destroyed
// with the filter unless it was inhibited.
#pragma once

#include <string>

#include "engine/channels/channel.h"

class variable_list;

class token_input_channel : public filter_input_channel {
  public:
    static constexpr size_t max_name_length = 1024;

    // `vars` may be null (nothing is replaced); it must outlive the channel.
    token_input_channel(input_channel* source, const variable_list* vars);

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;

    // Number of bytes read from the source and not yet delivered; 0 when
    // the data delivered so far is exactly the substitution of the source's
    // bytes read so far.
    int get_pending_state() const {
        return static_cast<int>(_held.size() + (_out.size() - _out_pos));
    }

  private:
    // 1: bytes are ready in _out; 0: the source delivered nothing this
    // time; -1: end of data or an error.
    int fill();
    void scan(const char* data, size_t length);
    void step(char c);
    void rescan(char last);

    const variable_list* _vars;
    std::string _held;   // "$", or "$(" and the name so far
    std::string _out;    // processed bytes not yet delivered
    std::string _queue;  // bytes to scan again before more input (empty between reads)
    size_t _queue_pos = 0;
    size_t _out_pos = 0;
    bool _ended = false;
};
