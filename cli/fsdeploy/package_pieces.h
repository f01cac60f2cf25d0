// Encoding a flat package of many commands on several threads.
//
// encode_package (engine/run/package_codec.h) writes the package's head
// (format, name, version, counts, variables) and then each top-level
// command as one object field numbered package_first_command_field + i.
// Each such field's bytes depend on the command alone, so the commands can
// be encoded apart, in ranges on a few threads, and the ranges joined
// behind the head: the result is byte for byte what encode_package writes
// for a package with the head of `head` and `commands` as its top-level
// commands, in that order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class cm_command;
class cm_package;

// Encodes the package whose name, version and variables are those of
// `head` (its own commands are not looked at) and whose top-level commands
// are command_at(0) ... command_at(count - 1) into `pieces` (replaced):
// one after the other they are the bytes encode_package writes, the head
// first and then a range of commands a piece, so that they can be written
// out without being joined.  command_at is called once for each index, on
// any of the threads, and may make the command it returns there: one it
// hands over in `made` is destroyed as soon as it is encoded, on the same
// thread (so a package of thousands of commands made only to be encoded
// never holds them all at once); one it keeps must stay as it is until the
// call returns.  A null command, or one that cannot be encoded (nested too
// deeply), fails the whole encoding: false with the reason in `error`
// (every index has still been asked for) and `pieces` as it was.
using command_maker =
    std::function<const cm_command*(size_t index, std::unique_ptr<cm_command>& made)>;
bool encode_package_in_pieces(const cm_package& head, size_t count, const command_maker& command_at,
                              std::vector<std::string>& pieces, std::string& error);
