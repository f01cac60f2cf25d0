// The checksum interface: a running check value over a byte stream.
#pragma once

// Checksums are plain values that their user creates on the stack, so the
// interface has no virtual destructor; it is protected so that nobody can
// destroy a checksum through this interface.
class checksum {
  public:
    // Feeds one byte (the low 8 bits of `byte`).
    virtual void update(int byte) = 0;
    // Feeds `count` bytes; a `count` of 0 or less feeds nothing.
    virtual void update(unsigned char* buffer, int count) = 0;
    // The value over the bytes fed since construction or the last reset().
    virtual unsigned long get_value() = 0;
    // Back to the start value.
    virtual void reset() = 0;

  protected:
    checksum() = default;
    checksum(const checksum&) = default;
    checksum& operator=(const checksum&) = default;
    ~checksum() = default;
};
