// A small tree walker for end-to-end tests: every entry below a root with
// its type, mode, owner, size, modification time and content, so that two
// trees can be compared entry by entry and a difference named.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

struct tree_entry {
    char type = '?';  // 'd' directory, 'f' regular file, 'l' link, 'o' anything else
    mode_t mode = 0;  // permission bits (07777)
    uid_t uid = 0;
    gid_t gid = 0;
    long long size = 0;
    long mtime = 0;       // seconds
    std::string content;  // a file's bytes, a link's target
};

// Entries by path relative to the root ("a", "a/b"), the root itself left
// out.  Links are not followed.  An unreadable root gives an empty listing.
using tree_listing = std::map<std::string, tree_entry>;

tree_listing list_tree(const std::string& root);

// What differs between `expected` and `actual`, one line per entry ("a/b:
// mode 0644, expected 0600"); empty when they agree.  `with_times` compares
// modification times too (of files and directories).
std::string tree_differences(const tree_listing& expected, const tree_listing& actual,
                             bool with_times = true);
