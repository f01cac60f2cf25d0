/*
 * Compresses encoded package data into an archive's first entry, and turns such data back into a
 * package. Writing takes a deflate level, which a trial search can recover from the size of an
 * existing entry. Reading first rules out the older layout, then leaves the work to the package
 * codec, giving it variables only when there is an install target.
 */
#include "cli/fsdeploy/package_file.h"

#include <vector>

#include "engine/archive/block_deflate.h"
#include "engine/archive/read_ahead.h"
#include "engine/archive/zipping_channel.h"
#include "engine/codec/codec.h"
#include "engine/run/package_codec.h"
#include "engine/run/variable_list.h"

namespace {

// The first entry of fsdeploy 0.1 held a list of file objects whose first
// field was the package's name; it had no version of its own and counts as
// package format version 1.
constexpr int object_list_format_version = 1;

// Field 1 tells the layouts apart: the older one has a string there, while the current head starts
// with its format version as an integer.
bool is_object_list(const std::string& data) {
    decoder d(data);
    ustring name;
    return d.decode_string_field(1, name);
}

}  // namespace

int package_entry_level(bool store) {
    return store ? fastest_deflate_level : zipping_channel::whole_entry_level;
}

int level_deflating_to(const std::string& data, long long compressed) {
    // No output has a negative size, so the trial compressions are skipped.
    if (compressed < 0)
        return 0;
    // The deflated package's level, the stored one's, and zlib's level 1,
    // which stored packages had before the fastest deflate.
    for (const int level : {package_entry_level(false), package_entry_level(true), 1}) {
        std::vector<unsigned char> out;
        // Compresses the whole data once for each level tried, three times at worst, and stops at
        // the first match. Only the length is compared, not the bytes, so the order of the levels
        // decides between two that give the same size.
        if (deflate_in_blocks(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                              level, zipping_channel::whole_entry_block, usable_processors(),
                              out) &&
            static_cast<long long>(out.size()) == compressed)
            return level;
    }
    return 0;
}

bool write_package_entry(zipping_channel& writer, const std::string& data, uint32_t dos_time,
                         std::string& error, int level) {
    zip_entry head{ustring(package_entry_name)};
    head.set_method(8);
    // The size is declared before any data is written, so the loop below has to deliver exactly
    // data.size() bytes.
    head.set_size(static_cast<long long>(data.size()));
    head.set_dos_time(dos_time);
    if (writer.put_next_whole_entry(head, level > 0 ? level : zipping_channel::whole_entry_level) ==
        0) {
        error = "cannot start the package entry (error " + std::to_string(writer.get_error()) + ")";
        return false;
    }
    size_t done = 0;
    // write() takes its length as an int, so the data goes in steps of at most 1 MiB: 2.5 MiB is
    // written as 1, 1 and 0.5. Empty data skips the loop and still gives an entry.
    while (done < data.size() && writer.get_error() == 0) {
        const size_t step = std::min<size_t>(data.size() - done, 1 << 20);
        writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data() + done)),
                     static_cast<int>(step));
        done += step;
    }
    if (writer.close_entry() == 0) {
        error = "cannot write the package entry (error " + std::to_string(writer.get_error()) + ")";
        return false;
    }
    return true;
}

bool decode_package_entry(const std::string& data, const ustring& target, cm_package& package,
                          std::string& error) {
    // Has to come before decode_package, so that an older package gets advice to pack again
    // instead of a general decoding error.
    if (is_object_list(data)) {
        error = "the package has format version " + std::to_string(object_list_format_version) +
                " (a list of files, made by an earlier fsdeploy); this fsdeploy reads version " +
                std::to_string(package_format_version) + ": pack the tree again";
        return false;
    }
    // Declared at this level because options keeps a pointer to the variables, which must last
    // until decode_package returns.
    variable_list variables;
    package_decode_options options;
    if (!target.is_empty()) {
        variables.set(ustring(target_variable), target);
        options.variables = &variables;
    }
    std::string why;
    if (!decode_package(data, package, &why, options)) {
        error = "cannot read the package entry " + std::string(package_entry_name) + ": " + why;
        return false;
    }
    return true;
}
