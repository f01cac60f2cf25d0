// package_codec: the binary form of a whole package (its name, version,
// variables and command tree), the package file's first entry.
//
// The data is one stream of the binary codec (engine/codec/codec.h) whose
// top level holds:
//   1            integer  the package format version (package_format_version)
//   2            string   name
//   3            string   version
//   4            integer  number of variables, V
//   5            integer  number of top-level commands, C
//   10 + 2i      string   name of variable i (i < V, in name order)
//   11 + 2i      string   its value
//   first_command_field + i   object  top-level command i (i < C)
// Each command is a nested object that names its class identifier; decoding
// creates it through the factory registry (the plug-in must be loaded, or
// its factories registered), and a composite's children in turn.
#pragma once

#include <string>

class cm_package;

// Version 1 was the first front end's list of file objects (its first field
// the package's name, not a version); the command tree is version 2.
inline constexpr int package_format_version = 2;

// Limits that keep the two field ranges apart.
inline constexpr int package_first_command_field = 1'000'000'000;
inline constexpr int package_max_variables = (package_first_command_field - 10) / 2;

// Writes `package` into `out` (replaced).  False, with the reason in
// `error`, when something cannot be encoded (a command tree nested deeper
// than the codec allows, too many variables).
bool encode_package(const cm_package& package, std::string& out, std::string* error = nullptr);

struct package_decode_options {
    // Substitute the package's variables ("$(name)") in the strings of the
    // commands as they are decoded (the decoder's string processing).  Off:
    // every string comes back as stored, except what the objects themselves
    // process.
    bool substitute_variables = false;
    // Values substituted in the commands' strings as they are decoded, over
    // the package's own when substitute_variables is set (the install
    // target, say); null: none.  Not kept in the package.
    const class variable_list* variables = nullptr;
};

// Reads a package written by encode_package into `package`, which should
// be empty: its name, version and variables are set and the commands
// appended (each attached to `package`).  On failure nothing of `package`
// changes and `error` says why: data that is not an encoded stream, a
// package format version other than package_format_version (naming the
// version found), a missing field, a command that is absent, of an unknown
// class or not a command.
bool decode_package(const std::string& data, cm_package& package, std::string* error = nullptr,
                    const package_decode_options& options = {});
