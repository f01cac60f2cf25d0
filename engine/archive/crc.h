// CRC-32 (the ZIP polynomial, as zlib computes it): the one helper every
// part of the system uses for file data, entries and check values.
#pragma once

#include <cstddef>
#include <cstdint>

// The value of no bytes.
constexpr uint32_t crc32_initial = 0;

// Continues `crc` over `size` bytes at `data` (any size: large buffers are
// fed in pieces that zlib's 32-bit length takes).  ISA-L computes it where
// the build has it, zlib otherwise: the values are the same.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The CRC-32 of A followed by B, from `crc_a` (of A), `crc_b` (of B) and
// the length of B: pieces checked apart join to the value of the whole.
uint32_t crc32_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);
