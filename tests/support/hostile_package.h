// Hand-made packages for tests that feed the front end what its packer never
// writes: any destination, source, restart state or flag, and archive entries
// whose data disagrees with the size, method or CRC-32 their objects declare.
//
// Each object is a file object (the packer's class) written field by field
// and wrapped in an add command of its own, at the top level of the package.
// It starts with the fields the packer writes, filled from the members below;
// `fields` then replaces or adds fields by number and `omit` drops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/zip_entry.h"
#include "engine/codec/codec.h"

// One field of an object definition.
struct hostile_field {
    int number = 0;
    field_kind kind = field_kind::boolean_kind;
    long value = 0;    // every kind but strings
    std::string text;  // strings, UTF-8

    static hostile_field boolean(int number, int value);
    static hostile_field integer(int number, int value);
    static hostile_field long_(int number, long value);
    static hostile_field string(int number, const std::string& text);
};

struct hostile_object {
    std::string destination;             // 200, "$(target)/..." as the packer writes it
    std::string data;                    // the bytes of the object's archive entry
    int method = 8;                      // the entry's method: 0 stored, 8 deflated
    std::optional<int> declared_method;  // 216; `method` when not set
    std::optional<long> declared_size;   // 215; data.size() when not set
    std::optional<uint32_t> crc;         // 218; the CRC-32 of `data` when not set
    int detail = 0;                      // 3, the detail flag of the engine part (written when set)
    int remote = 0;                      // 214: `source` is a file on this machine, no entry
    std::string source;                  // 226, also the entry name; "entry<N>" when empty
    std::string service_path;            // 201, written when not empty
    std::string restart_file;            // 303, written when not empty
    int restart_flag = 0;                // 304, written when set
    std::optional<zip_entry> restart_entry;  // 305, written when set
    std::vector<hostile_field> fields;       // replace or add fields by number
    std::vector<int> omit;                   // fields left out
};

struct hostile_package {
    std::string name = "hostile";
    std::string version = "1";
    std::vector<hostile_object> objects;

    // Writes the package to `path`: the package entry, then one entry for
    // every object that is not remote, in object order.  Empty on success,
    // otherwise what went wrong.
    std::string write(const std::string& path) const;
};

// A file object for "$(target)/<relative>" with `data`, as the packer would
// write it.
hostile_object package_file(const std::string& relative, const std::string& data);
