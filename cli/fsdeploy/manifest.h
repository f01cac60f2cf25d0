// The package manifest: the first entry of a package archive, "package.fsd",
// holding the package's name, version and object definitions in the binary
// field form.  Objects are written by class identifier and field number and
// come back as live plug-in objects created through the factory registry.
//
// Destinations are stored as "$(target)/<relative path>" and take the
// install target from the decoder's string processing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec/codable.h"
#include "engine/strings/ustring.h"

inline constexpr const char* manifest_entry_name = "package.fsd";
inline constexpr const char* file_class_identifier = "com.varnok.dq.cmObjects.CmFile";

// One file as the packer saw it.
struct file_record {
    std::string relative;  // path below the packed tree, "/"-separated
    uint32_t unix_mask = 0;
    long access_time = 0;
    long write_time = 0;
    long size = 0;
    uint32_t crc = 0;
    int compression_method = 8;
};

struct manifest {
    ustring name;
    ustring version;
    std::vector<file_record> files;                   // filled by the packer only
    std::vector<std::unique_ptr<cm_object>> objects;  // filled by read_manifest
};

// The manifest entry's bytes.
std::string encode_manifest(const ustring& name, const ustring& version,
                            const std::vector<file_record>& files);

// Decodes the manifest, creating the objects through the factory registry,
// with "$(target)" set to `target`.  False with a reason in `error`.
bool decode_manifest(const std::string& data, const ustring& target, manifest& out,
                     std::string& error);
