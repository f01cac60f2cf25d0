// path_facts: what the package database records of a path on disk, and the
// digest of a package file.  Every call goes through env, so a confined run
// reads only beneath its roots.
#pragma once

#include <string>

#include "cli/fsdeploy/install_db.h"

class env;
struct stat;

// Reads the facts of `path` (not following a final symbolic link): its
// type, size, permission bits, owner, modification time and, with
// `with_crc`, the CRC-32 of a regular file's content.  False when it cannot
// be looked at (errno tells why; ENOENT when nothing is there).  `status`,
// when given, is the path's lstat read already, used instead of a look of
// its own (here and in the two functions below).
bool read_path_facts(const std::string& path, bool with_crc, owned_path& out,
                     const struct stat* status = nullptr);

// The facts of `path` with its CRC-32 as read_path_facts gives them, but
// the CRC-32 taken from `staged` (the same file's facts when it was staged,
// null for none) when that has one and the size still agrees: the rename
// of a commit leaves the content as it was.
bool read_committed_facts(const std::string& path, const owned_path* staged, owned_path& out,
                          const struct stat* status = nullptr);

// The facts of `path` as read_path_facts gives them, without reading the
// content: a regular file's CRC-32 is taken as `crc`, what the install
// that just wrote it checked its content against.
bool read_installed_facts(const std::string& path, uint32_t crc, owned_path& out,
                          const struct stat* status = nullptr);

// The CRC-32 of a regular file's content.  False when it cannot be read.
bool crc32_of_file(const std::string& path, uint32_t& crc);

// The SHA-256 of a file's content, in lower-case hexadecimal, read through
// `e` (null: the environment in use; a thread of its own names the one it
// was started with).  False with the reason in `error`.
bool sha256_of_file(const std::string& path, std::string& hex, std::string& error,
                    env* e = nullptr);
