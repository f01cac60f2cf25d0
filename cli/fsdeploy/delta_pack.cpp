/*
 * Extends a plain pack with a base package for deltas and with an inventory, each switched on by
 * its own options. The base command tree is either decoded from the first entry of an older
 * package or made up from files found in a directory, and lands in `_base` either way. attach_base
 * then links it to the new package and sets `_delta`, which save reads to choose between a delta
 * and a plain save. The package is handed pointers to `_inventory` and `_base`, so this object
 * must outlive the package's use of them.
 */
#include "cli/fsdeploy/delta_pack.h"

#include <memory>
#include <sstream>
#include <vector>

#include "cli/fsdeploy/package_file.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/cm_add_object.h"

namespace {

constexpr const char* add_file_class = "com.varnok.dq.cmObjects.CmAddFile";
constexpr const char* file_class = "com.varnok.dq.cmObjects.CmFile";

// The object's destination as the package writes it ("$(target)/a/b").
pathname destination_of(const cm_object& o) {
    // The first path with the destination role wins; an object that carries none gives an empty
    // path.
    std::vector<carried_path> paths;
    o.get_carried_paths(paths);
    for (const carried_path& p : paths) {
        if (p.role == path_role::destination)
            return p.path;
    }
    return pathname();
}

}  // namespace

void pack_extras::before_load(cm_package& package) {
    if (!_o.inventory.empty())
        package.set_inventory(&_inventory);
}

void pack_extras::after_load(cm_package& package) {
    if (_o.inventory.empty())
        return;
    const command_list& commands = package.get_commands();
    for (cm_command* c = cm_command::first_in_sequence(commands); c != nullptr;
         c = c->next_in_sequence(&commands)) {
        if (cm_object* o = c->get_object())
            o->report_inventory();
    }
}

bool pack_extras::attach_base(cm_package& package, std::string& error) {
    // Without a base option this succeeds and leaves `_delta` false, so save writes a plain
    // package.
    if (_o.base.empty() && _o.base_dir.empty())
        return true;
    if (!_o.base.empty() && !_o.base_dir.empty()) {
        error = "--base and --base-dir exclude each other";
        return false;
    }
    // The base is filled completely before the package learns of it; on failure the package is not
    // marked as a delta.
    if (!(_o.base.empty() ? base_from_directory(package, error) : base_from_package(error)))
        return false;
    package.set_is_delta(1);
    package.set_base_package(&_base);
    package.set_base_built(_o.base.empty() ? 0 : 1);
    _delta = true;
    return true;
}

bool pack_extras::base_from_package(std::string& error) {
    _base_archive = pathname(_o.base);
    file_input_channel source(_base_archive);
    if (source.get_error() != 0) {
        error = "cannot open the base package " + _o.base;
        return false;
    }
    source.inhibit(1);  // outlives the reader
    unzipping_channel reader(&source);
    zip_entry* head = reader.get_next_entry();
    // The package entry must be the very first one. Checking its name here refuses other archives
    // before any data is read.
    if (head == nullptr || head->get_name() != ustring(package_entry_name)) {
        error = _o.base + " does not start with the package entry " + package_entry_name;
        return false;
    }
    std::string data;
    unsigned char buffer[65536];
    int n;
    // Only a negative result ends the loop, and it stands for the end of the entry as well as for
    // an error; get_error after the loop tells the two apart.
    while ((n = reader.read(buffer, sizeof buffer)) >= 0) {
        data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        // Checked after every block, so an oversized entry is given up at most one buffer (65536
        // bytes) past the limit instead of being read whole.
        if (static_cast<long>(data.size()) > max_package_entry_size) {
            error = "the package entry of " + _o.base + " is too large";
            return false;
        }
    }
    if (reader.get_error() != 0) {
        error = "cannot read the package entry of " + _o.base + ": " +
                channel_error_text(reader.get_error());
        return false;
    }
    if (!decode_package_entry(data, ustring(), _base, error)) {
        error = _o.base + ": " + error;
        return false;
    }
    // The CRC of a base file comes from the base package's central directory.
    _base.set_archive_path(_base_archive);
    return true;
}

bool pack_extras::base_from_directory(const cm_package& package, std::string& error) {
    const pathname dir(_o.base_dir);
    if (!file(dir).is_directory()) {
        error = "not a directory: " + _o.base_dir;
        return false;
    }
    const std::string prefix = std::string("$(") + target_variable + ")";
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        // Only commands of exactly this class get a base; directories, removals and other objects
        // are passed over.
        if (c->get_object() == nullptr || std::string(c->codable_name()) != add_file_class)
            continue;
        const pathname destination = destination_of(*c->get_object());
        std::string below = destination.to_mbcs();
        // A destination outside the target has no counterpart in the directory. For
        // "$(target)/bin/tool" the prefix is cut off, "/bin/tool" is made relative, and the old
        // file is looked for at bin/tool below the base directory.
        if (below.rfind(prefix, 0) != 0)
            continue;
        below.erase(0, prefix.size());
        const pathname source = dir.join(pathname(below).make_relative());
        if (!file(source).is_file())
            continue;  // a new file: stored whole
        std::unique_ptr<codable> made(factory_registry::instance().create(file_class));
        auto* object = dynamic_cast<cm_object*>(made.get());
        if (object == nullptr) {
            error = std::string("the plug-in makes no ") + file_class;
            return false;
        }
        // The base object takes the new file's destination but the old file as its source, which
        // pairs the two versions of one installed path.
        if (object->set_definition(ustring("destination"), destination) == 0 ||
            object->set_definition(ustring("source"), source) == 0) {
            error = std::string("the plug-in's file takes no destination or source");
            return false;
        }
        // `made` owns the object through every early return above; only now does ownership pass to
        // the add command.
        made.release();
        _base.add_command(std::make_unique<cm_add_object>(object));
    }
    return true;
}

int pack_extras::save(cm_command& tree, zipping_channel& writer) {
    if (!_delta)
        return tree.save_command(&writer);
    // A base package passes its archive path so that old contents can be read from it; a directory
    // base passes null, its objects naming their own source files.
    return tree.delta_save_command(_o.base.empty() ? nullptr : &_base_archive, nullptr, &writer);
}

bool pack_extras::finish(std::string& error) {
    if (_o.inventory.empty())
        return true;
    std::ostringstream lines;
    _inventory.write_json_lines(lines);
    const std::string text = lines.str();
    file_output_channel out(pathname(_o.inventory), 0);
    // Nothing is written when there are no records, though the channel has been opened by then.
    if (!text.empty())
        out.write(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                  static_cast<int>(text.size()));
    // Closed before the error is checked, so that a failure while closing is reported too.
    out.close();
    if (out.get_error() != 0) {
        error = "cannot write the inventory " + _o.inventory;
        return false;
    }
    return true;
}
