// cm_add_directory::load_command: the expansion of a directory command into
// commands for the source tree at build time.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "engine/archive/load_ahead.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"
#include "link/cm_link.h"
#include "objects/disk_attributes.h"

namespace {

// The deepest expansion that may still meet a subdirectory.
constexpr int max_expansion_depth = 29;

void log_message(cm_package* package, int number, const ustring& path) {
    if (package != nullptr)
        package->get_messages().add(number, path, nullptr);
}

// What the workers found of an entry that is no symbolic link, or nothing
// (the entry is then looked at here, as without them).
struct looked_entry {
    bool known = false;
    std::string path;  // as the workers name it
    load_ahead::facts facts;
};

looked_entry take_looked(load_ahead* ahead, const pathname& entry) {
    looked_entry out;
    out.path = entry.to_mbcs();
    if (ahead != nullptr && ahead->take(out.path, out.facts))
        out.known = out.facts.status_error == 0 && !S_ISLNK(out.facts.status.st_mode);
    return out;
}

// f.load_source_attributes() with the CRC-32 the workers took of the
// source and the status of the file once they had read it: the same
// fields, without reading the file or its status again.  Both are used
// only when they are of the path the object reads.
int load_file_attributes(cm_file& f, load_ahead* ahead, const pathname& entry,
                         const looked_entry& looked) {
    if (!looked.known || !looked.facts.crc_taken)
        return f.load_source_attributes();
    pathname path = f.get_source();
    if (f.get_package() != nullptr)
        path = f.get_package()->get_variables().substitute_variables(f.get_source());
    if (!(path == entry))
        return f.load_source_attributes();
    const bool crc =
        (f.get_verify_crc() != 0 || f.get_compute_crc() != 0) && f.get_substitute_variables() == 0;
    if (crc)
        f.set_crc(looked.facts.crc);
    int loaded = 0;
    if (looked.facts.read_status_taken) {
        const known_status status(path, looked.facts.read_status);
        loaded = f.load_attributes(path);
    } else {
        loaded = f.load_attributes(path);
    }
    if (loaded != 0 && crc && ahead != nullptr)
        ahead->keep_crc(looked.path, looked.facts.crc);
    return loaded;
}

}  // namespace

void cm_add_directory::load_command(int depth) {
    TRACE_SCOPE("cm_add_directory::load_command");
    _result = RC_FAILED;
    cm_directory* dir = wrapped();
    if (dir == nullptr) {
        TRACE_E("the command holds no directory");
        return;
    }
    cm_package* package = _package != nullptr ? _package : dir->get_package();
    if (dir->get_remote() != 0) {
        // Expanded on the target, at install time.
        _result = RC_OK;
        return;
    }
    const int recurse = dir->get_descend_dirs();
    const int translate = dir->get_translate();
    TRACE_I("recurse = %s, translate = %s, depth %d ...", recurse ? "yes" : "NO",
            translate ? "yes" : "NO", depth);

    // A single directory: its own attributes, from a source that must be a
    // directory.
    if (recurse == 0 && !dir->get_source().contains_wildcards()) {
        TRACE_I("No wild-cards to resolve. Loading cm_add_directory command...");
        _result = dir->load();
        if (_result == RC_OK && dir->check_if_directory() == 0) {
            TRACE_E("Source path '%s' does not exist or it is not a directory",
                    dir->get_source().mbcs_str());
            log_message(package, 120, dir->get_source());
            _result = RC_FAILED;
        }
        return;
    }
    if (get_list() == nullptr) {
        // The commands of the tree would have nowhere to go.
        TRACE_E("the command of '%s' is in no command list", dir->get_source().mbcs_str());
        return;
    }

    if (recurse != 0 && !dir->get_source().contains_wildcards()) {
        pathname source = dir->get_source();
        source += ustring("*");
        dir->set_source(source);
    }
    const pathname source =
        package != nullptr
            ? pathname(package->get_variables().substitute_variables(dir->get_source()))
            : dir->get_source();
    const ustring source_pattern = source.get_file();
    const pathname source_dir = source.get_parent();
    const pathname& destination = dir->get_destination();
    const bool renames = destination.contains_wildcards();
    const ustring target_pattern = renames ? destination.get_file() : ustring();
    const pathname destination_dir = renames ? destination.get_parent() : destination;

    file source_file(source_dir);
    if (source_file.exists() == 0 || source_file.is_directory() == 0) {
        TRACE_E("Source path '%s' does not exist or it is not a directory", source_dir.mbcs_str());
        log_message(package, source_file.exists() == 0 ? 20 : 120, source_dir);
        return;
    }
    std::vector<pathname> names;
    const int listed = source_file.list(names, recurse != 0 ? ustring("*") : source_pattern);
    if (listed < 0) {
        TRACE_E("Could not load source path '%s'...", source_dir.mbcs_str());
        return;
    }
    // An empty directory (or a pattern that matches nothing) is no failure:
    // the directory stands alone.
    if (listed == 0)
        TRACE_I("Nothing to load below '%s'", source_dir.mbcs_str());

    // The workers, when there are any, look at the entries (and read the
    // files' CRC-32) while this walk goes through them in order.
    load_ahead* ahead = load_ahead::current();
    if (ahead != nullptr) {
        std::vector<std::string> planned;
        planned.reserve(names.size());
        for (const pathname& name : names)
            if (recurse == 0 || name.matches_pattern(source_pattern, 0))
                planned.push_back(source_dir.join(name).to_mbcs());
        // Everything below is walked too when nothing is filtered out.
        ahead->plan(planned, recurse != 0 && source_pattern == ustring("*"));
    }

    for (const pathname& name : names) {
        const pathname entry = source_dir.join(name);
        const looked_entry looked =
            ahead != nullptr && (recurse == 0 || name.matches_pattern(source_pattern, 0))
                ? take_looked(ahead, entry)
                : looked_entry{};
        if (looked.known ? S_ISDIR(looked.facts.status.st_mode) : file(entry).is_directory() != 0) {
            const pathname target = destination_dir.join(name);
            if (depth > max_expansion_depth) {
                TRACE_E("depth limit; could not load directory '%s' commands...", entry.mbcs_str());
                log_message(package, 573, entry);
                return;
            }
            auto container = std::make_unique<cm_add_file_system_object_container>();
            container->set_package(package);
            cm_directory* sub = dir->clone();
            auto root = std::make_unique<cm_add_directory>(*this, sub);
            root->set_is_effective(1);
            if (recurse == 0) {
                sub->set_source(entry);
                sub->set_destination(target);
            } else {
                sub->set_source(entry.join(source_pattern));
                sub->set_destination(renames ? target.join(target_pattern) : target);
            }
            if (translate == 1)
                sub->set_translate(1);
            container->add(std::unique_ptr<cm_command>(root->clone()), 0);
            container->set_root(std::move(root));
            container->load_command(depth + 1);
            if (container->get_result() != 0) {
                TRACE_E("Could not load directory '%s' commands...", sub->get_source().mbcs_str());
                return;
            }
            // Kept when its name matches, or when something below it did.
            if (recurse != 0 && !name.matches_pattern(source_pattern, 0) &&
                container->get_count() == 1)
                continue;
            insert_after(std::move(container));
            continue;
        }

        const pathname target =
            destination_dir.join(renames ? get_unique_name(name, target_pattern) : ustring(name));
        if (recurse != 0 && !name.matches_pattern(source_pattern, 0))
            continue;
        file entry_file(entry);
        if (!looked.known && entry_file.is_link() != 0) {
            // A followed link: what the link leads to is packaged as a file.
            // Its attributes are loaded here, as a file's are: the commands
            // inserted here are not loaded again.
            auto l = std::make_unique<cm_link>(static_cast<const file_system_object&>(*dir));
            l->set_descend_dirs(0);
            l->set_source(entry);
            l->set_destination(target);
            l->set_follow_links(1);
            l->set_follow_links_source(entry);
            l->set_package(package);
            if (l->load() != RC_OK) {
                TRACE_E("Could not load link '%s' attributes...", entry.mbcs_str());
                return;
            }
            auto command = std::make_unique<cm_add_link>(*this, l.release());
            command->set_is_effective(1);
            command->set_package(package);
            insert_after(std::move(command));
            continue;
        }
        if (looked.known ? !S_ISREG(looked.facts.status.st_mode) : entry_file.is_file() == 0) {
            TRACE_F("Source path '%s' is neither a file, a link, or a directory", entry.mbcs_str());
            return;
        }
        auto f = std::make_unique<cm_file>(static_cast<const file_system_object&>(*dir));
        f->set_descend_dirs(0);
        f->set_source(entry);
        f->set_destination(target);
        if (translate == 1)
            f->set_translate(1);
        if (load_file_attributes(*f, ahead, entry, looked) == 0) {
            TRACE_E("Could not load file '%s' attributes...", entry.mbcs_str());
            return;
        }
        auto command = std::make_unique<cm_add_file>(*this, f.release());
        command->set_is_effective(1);
        command->set_package(package);
        insert_after(std::move(command));
    }

    dir->set_descend_dirs(0);
    if (dir->get_source().contains_wildcards()) {
        pathname s = dir->get_source();
        --s;
        dir->set_source(s);
    }
    if (dir->get_destination().contains_wildcards()) {
        pathname d = dir->get_destination();
        --d;
        dir->set_destination(d);
    }
    dir->load_attributes(source_dir);
    if (translate == 1)
        dir->set_translate(1);
    _result = RC_OK;
}
