// The package file: a ZIP archive that standard tools accept.  Its first
// entry, "package.fsd" (deflated), holds the package, its name, version
// and command tree, in the engine's package codec form; then come the
// entries of the objects that carry data, in package order (directories as
// directory entries); then the central directory.
//
// Destinations in the command tree are written below "$(target)"; the
// install target takes its place when a package is opened for a run.
#pragma once

#include <cstdint>
#include <string>

#include "engine/strings/ustring.h"

class cm_package;
class zipping_channel;

inline constexpr const char* package_entry_name = "package.fsd";
// The variable that stands for the install target in destinations.
inline constexpr const char* target_variable = "target";
// The first entry is small next to the data; anything larger is no package.
inline constexpr long max_package_entry_size = 256L << 20;

// Writes the first entry (deflated) with `data` and the DOS time stamp
// `dos_time` (0: now), at deflate level `level` (1 to 9 or
// fastest_deflate_level; 0: the level of a deflated package,
// zipping_channel::whole_entry_level).  False with the
// reason in `error`.
bool write_package_entry(zipping_channel& writer, const std::string& data, uint32_t dos_time,
                         std::string& error, int level = 0);
// The level of the first entry of a package packed with stored (`store`)
// or deflated files: a stored package is asked for speed, and the fastest
// deflate (block_deflate.h) takes a tenth of zlib level 6's time on the
// entry, for about a third more bytes.
int package_entry_level(bool store);
// The level at which `data` deflates, in the first entry's blocks, to
// `compressed` bytes: a rebuild writes the entry again as it was.  0 (the
// default level) when neither the stored nor the deflated package's level
// (nor zlib's level 1, of stored packages made before) gives that size.
int level_deflating_to(const std::string& data, long long compressed);

// Decodes the first entry's data into `package` (which must be empty): its
// commands are made through the factories.  With a non-empty `target`,
// "$(target)" in the commands' strings becomes it; with an empty one the
// strings stay as stored (a rebuild writes them again).  A first entry of
// the earlier form (the object list of fsdeploy 0.1) is refused naming its
// format version.  False with the reason in `error`.
bool decode_package_entry(const std::string& data, const ustring& target, cm_package& package,
                          std::string& error);
