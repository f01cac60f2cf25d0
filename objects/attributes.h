// Platform attribute masks (FAT, NTFS, NetWare, UNIX) and their text forms.
//
// Text to mask: FAT, NTFS and NetWare set a bit for each of the family's
// letters that occurs anywhere in the text (order, repetitions and other
// characters do not matter).  UNIX walks the text in three comma-separated
// classes (owner, group, others); a letter of the current class's list sets
// its bit, anything else is ignored, and so is everything after a third
// comma.  Letters are compared exactly.
//
// Mask to text: the letters of the set bits in the family's fixed order (FAT
// "RAHS", NTFS "RAHSC", NetWare "RAHSXBTPNDCEW"); UNIX writes the three
// classes separated by two commas that are always present (0 is ",,").
#pragma once

#include <cstdint>

#include "engine/strings/ustring.h"

// Valid bits of each family.
constexpr uint32_t FAT_VALID_ATTRIBUTES = 0x0000000F;
constexpr uint32_t NTFS_VALID_ATTRIBUTES = 0x0000001F;
constexpr uint32_t NETWARE_VALID_ATTRIBUTES = 0x00003FEF;
constexpr uint32_t UNIX_VALID_ATTRIBUTES = 0x03FFC000;

// Bits shared by FAT, NTFS and NetWare.
constexpr uint32_t ATTR_READ_ONLY = 0x1;
constexpr uint32_t ATTR_ARCHIVE = 0x2;
constexpr uint32_t ATTR_HIDDEN = 0x4;
constexpr uint32_t ATTR_SYSTEM = 0x8;
constexpr uint32_t NTFS_ATTR_COMPRESSED = 0x10;

// UNIX mask bits (the permission bits shifted to bit 14 and up).
constexpr uint32_t UNIX_OWNER_READ = 0x4000;
constexpr uint32_t UNIX_OWNER_WRITE = 0x8000;
constexpr uint32_t UNIX_OWNER_EXECUTE = 0x10000;
constexpr uint32_t UNIX_OWNER_SETUID = 0x20000;
constexpr uint32_t UNIX_OWNER_L = 0x40000;
constexpr uint32_t UNIX_GROUP_READ = 0x80000;
constexpr uint32_t UNIX_GROUP_WRITE = 0x100000;
constexpr uint32_t UNIX_GROUP_EXECUTE = 0x200000;
constexpr uint32_t UNIX_GROUP_SETGID = 0x400000;
constexpr uint32_t UNIX_OTHERS_READ = 0x800000;
constexpr uint32_t UNIX_OTHERS_WRITE = 0x1000000;
constexpr uint32_t UNIX_OTHERS_EXECUTE = 0x2000000;

unsigned long get_fat_attributes(const ustring& text);
unsigned long get_ntfs_attributes(const ustring& text);
unsigned long get_netware_attributes(const ustring& text);
unsigned long get_unix_attributes(const ustring& text);

ustring get_fat_attributes_string(unsigned long mask);
ustring get_ntfs_attributes_string(unsigned long mask);
ustring get_netware_attributes_string(unsigned long mask);
ustring get_unix_attributes_string(unsigned long mask);
