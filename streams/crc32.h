// The CRC-32 of ISO 3309 / ITU-T V.42 / IEEE 802.3 (the one of the zip
// format), computed incrementally with the engine's crc32_update.
#pragma once

#include "streams/checksum.h"

// Feeding a sequence in any number of pieces gives the CRC-32 of the whole
// sequence.  The start value, after construction and reset(), is 0.  Holds no
// resources; copy it freely.
class CRC32 : public checksum {
  public:
    CRC32() { reset(); }

    void update(int byte) override;
    void update(unsigned char* buffer, int count) override;
    unsigned long get_value() override { return _value; }
    void reset() override;

  private:
    unsigned long _value;
};
