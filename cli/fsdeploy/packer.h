// Builds a package file from a directory tree: the manifest entry first,
// then one entry per regular file, in path order.
#pragma once

#include <ostream>
#include <string>

struct pack_options {
    std::string package;  // package file to write
    std::string source;   // tree to pack
    std::string name = "package";
    std::string version = "1.0";
    bool store = false;  // stored entries instead of deflated ones
};

// Exit status: 0 on success; on failure a message naming the fault in `error`.
int pack_tree(const pack_options& options, std::ostream& out, std::string& error);
