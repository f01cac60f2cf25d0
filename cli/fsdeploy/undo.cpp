#include "cli/fsdeploy/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/fsdeploy/install_db.h"
#include "cli/fsdeploy/package_file.h"
#include "cli/fsdeploy/package_pieces.h"
#include "cli/fsdeploy/package_writer.h"
#include "cli/fsdeploy/parallel_for.h"
#include "cli/fsdeploy/record_removal.h"
#include "cli/fsdeploy/runner.h"
#include "engine/archive/block_deflate.h"
#include "engine/archive/zip_entry.h"
#include "engine/archive/zipping_channel.h"
#include "engine/codec/factory.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/phases.h"

namespace {

// Destinations, and removals to make, that pay for a thread of their own.
constexpr size_t destinations_per_thread = 1024;
constexpr size_t removals_per_thread = 512;

// A setting of the definition as set_definition takes it, made once: the
// removals are thousands and their settings the same.
struct setting {
    ustring key;
    ustring value;
};
using settings = std::vector<setting>;

settings make_settings(std::initializer_list<std::pair<const char*, const char*>> texts) {
    settings out;
    for (const auto& [key, value] : texts)
        out.push_back({ustring(key), ustring(value)});
    return out;
}

// Settings of the new definition that a snapshot must not carry.
const settings& restore_settings() {
    static const settings s = make_settings({
        {"translate", "n"},
        {"substitute_variables", "n"},
        {"temporary", "n"},
        {"remove_extraneous", "n"},
        {"descend_dirs", "n"},
        {"unix_owner", ""},
        {"unix_group", ""},
        {"remote", "n"},
        {"create_dirs", "y"},
        {"compute_crc", "y"},
        {"verify_crc", "n"},
    });
    return s;
}

const settings& removal_settings() {
    static const settings s = make_settings({
        {"remove_empty_dirs", "n"},
        {"descend_dirs", "n"},
    });
    return s;
}

void define(cm_object& o, const settings& to_set) {
    // A class without a key (a link has no owner) keeps its own.
    for (const setting& s : to_set)
        o.set_definition(s.key, s.value);
}

bool is_removal(const cm_command& c) {
    const char* id = c.codable_name();
    return id != nullptr && std::string_view(id).find("Remove") != std::string_view::npos;
}

// The copy of a snapshot that was backed up: where its backup lies is
// found again from the package, the destination's volume and the service
// area the backup took (PHASE_BACKUP keeps one backup directory per
// package, version and volume, named in a line of the service control
// file).
struct backup_taken {
    pathname destination;
    pathname area;
};

bool is_directory_command(const cm_command& c) {
    const char* id = c.codable_name();
    return id != nullptr && std::string_view(id).ends_with("Directory");
}

// Destinations known to hold nothing.  A package names directories before
// what they hold, and a new tree's destinations are all below the few at
// its top that are missing: what is below a missing directory is known to
// be missing without a look of its own.
class absent_destinations {
  public:
    // The destination of `o` (absolute); empty when it has none.
    static std::string of(const cm_object& o) {
        const pathname d = destination_of(o);
        return d.is_empty() ? std::string() : absolute_path(d.to_mbcs());
    }
    bool parent_missing(std::string_view path) const {
        const size_t slash = path.rfind('/');
        return slash != std::string_view::npos && slash != 0 &&
               _missing.count(path.substr(0, slash)) != 0;
    }
    // Keeps `path` when nothing is there (a look of its own, for a
    // directory whose contents are to be undone too).
    void look_at(std::string_view path) {
        struct stat st {};
        if (env::current()->lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT)
            _missing.insert(path);
    }
    // `path` must outlive the set.
    void add(std::string_view path) { _missing.insert(path); }

  private:
    std::unordered_set<std::string_view> _missing;
};

// An undo command in the making: made at once when the disk was looked
// at, or, for a destination known to be missing, a removal still to be
// made from `absent` (pure work on objects, done on several threads).
struct undo_slot {
    std::unique_ptr<cm_command> command;
    cm_add_object* absent = nullptr;
};

// The undo commands of `install`, last first.  The snapshots and backups
// are taken here, in package order, on the calling thread; the removals of
// what is known to be missing are left in their slots to be made.
bool take_undo_commands(cm_package& install, std::vector<undo_slot>& slots,
                        std::vector<backup_taken>& backups, std::string& error) {
    // The destinations first, on several threads: each is read from its
    // own object.
    std::vector<cm_command*> leaves;
    for (cm_command* c = cm_command::first_in_sequence(install.get_commands()); c != nullptr;
         c = c->next_in_sequence())
        leaves.push_back(c);
    struct leaf {
        cm_add_object* add = nullptr;
        std::string destination;
        bool directory = false;
    };
    std::vector<leaf> facts(leaves.size());
    parallel_for(leaves.size(), destinations_per_thread, [&](size_t i, unsigned) {
        leaf& f = facts[i];
        f.add = dynamic_cast<cm_add_object*>(leaves[i]);
        if (f.add != nullptr && f.add->get_object() != nullptr)
            f.destination = absent_destinations::of(*f.add->get_object());
        f.directory = is_directory_command(*leaves[i]);
    });
    absent_destinations absent;
    for (size_t i = 0; i < leaves.size(); ++i) {
        cm_command* c = leaves[i];
        const leaf& f = facts[i];
        const std::string& destination = f.destination;
        if (!destination.empty() && absent.parent_missing(destination)) {
            // Only a directory can be the parent of what follows.
            if (f.directory)
                absent.add(destination);
            slots.push_back({nullptr, f.add});
            continue;
        }
        std::unique_ptr<cm_command> u(c->get_undo_command());
        if (!destination.empty() && u != nullptr && is_removal(*u) && f.directory)
            absent.look_at(destination);
        cm_object* o = u != nullptr ? u->get_object() : nullptr;
        if (o == nullptr)
            continue;
        if (is_removal(*u)) {
            define(*o, removal_settings());
        } else {
            define(*o, restore_settings());
            // What is on disk now: attributes, size and CRC-32 from the
            // destination (the undo package takes the data from there
            // before the install starts), and a backup copy in the service
            // area, taken on a copy of the snapshot: the copy that is
            // backed up holds a service path, which the undo package must
            // not carry.
            u->load_command(0);
            std::unique_ptr<cm_command> backup(u->get_result() == 0 ? u->clone() : nullptr);
            const bool backed_up = backup != nullptr && backup->do_backup() == RC_OK;
            if (backed_up && backup->get_object() != nullptr) {
                std::vector<carried_path> paths;
                backup->get_object()->get_carried_paths(paths);
                backup_taken taken;
                for (const carried_path& p : paths) {
                    if (p.role == path_role::destination)
                        taken.destination = p.path;
                    else if (p.role == path_role::service_path)
                        taken.area = p.path;
                }
                backups.push_back(taken);
            }
            if (!backed_up) {
                error =
                    "cannot keep a copy of " + o->get_name().to_mbcs() + " for the undo package";
                for (const message_entry& m : install.get_messages().entries())
                    error += "\nerror " + spmessage::format(m);
                return false;
            }
        }
        u->set_is_effective(1);
        slots.push_back({std::move(u), nullptr});
    }
    std::reverse(slots.begin(), slots.end());
    return true;
}

// The package's first entry as write_package_entry writes it, from the
// pieces of its data, but deflated as fast as can be: an undo package is
// made before the first change and read back only here, so the time counts
// and the size hardly does (the entry of 8,800 removals: 58 ms at zlib's
// level 6, 22 ms at its level 1, a few with the fastest deflate).
bool write_entry_in_pieces(zipping_channel& writer, const std::vector<std::string>& pieces,
                           std::string& error) {
    long long size = 0;
    for (const std::string& piece : pieces)
        size += static_cast<long long>(piece.size());
    zip_entry head{ustring(package_entry_name)};
    head.set_method(8);
    head.set_size(size);
    head.set_dos_time(0);
    if (writer.put_next_whole_entry(head, fastest_deflate_level) == 0) {
        error = "cannot start the package entry (error " + std::to_string(writer.get_error()) + ")";
        return false;
    }
    for (const std::string& piece : pieces) {
        if (writer.get_error() != 0)
            break;
        writer.write(reinterpret_cast<unsigned char*>(const_cast<char*>(piece.data())),
                     static_cast<int>(piece.size()));
    }
    if (writer.close_entry() == 0) {
        error = "cannot write the package entry (error " + std::to_string(writer.get_error()) + ")";
        return false;
    }
    return true;
}

// The removal of what is known to be missing at the destination of `add`
// (a copy of its object with two settings changed); null when it has no
// object.
std::unique_ptr<cm_command> removal_of_absent(cm_add_object& add) {
    std::unique_ptr<cm_command> u(add.get_undo_command_when_absent());
    cm_object* o = u != nullptr ? u->get_object() : nullptr;
    if (o == nullptr)
        return nullptr;
    define(*o, removal_settings());
    u->set_is_effective(1);
    return u;
}

// The first entry of the undo package into `entry`, encoded on several
// threads.  A removal left to be made in a slot is made on the thread that
// encodes it and dropped once encoded: it carries no data, so nothing
// needs it afterwards, and each thread's memory is used again for the next
// one instead of holding thousands of copies.  A removal that cannot be
// made is left out, as the commands without an object are: then (never
// for the objects of the plug-in, which all copy) the removals are made
// first and kept in their slots, and the encoding starts again without the
// missing ones.
bool encode_undo_entry(cm_package& undo, std::vector<undo_slot>& slots,
                       std::vector<std::string>& entry, std::string& error) {
    std::atomic<bool> left_out{false};
    const bool encoded = encode_package_in_pieces(
        undo, slots.size(),
        [&](size_t i, std::unique_ptr<cm_command>& made) -> const cm_command* {
            undo_slot& s = slots[i];
            if (s.absent == nullptr) {
                s.command->set_package(&undo);
                return s.command.get();
            }
            made = removal_of_absent(*s.absent);
            if (made == nullptr) {
                left_out = true;
                return nullptr;
            }
            made->set_package(&undo);
            return made.get();
        },
        entry, error);
    if (encoded || !left_out)
        return encoded;
    error.clear();
    parallel_for(slots.size(), removals_per_thread, [&](size_t i, unsigned) {
        undo_slot& s = slots[i];
        if (s.absent != nullptr) {
            s.command = removal_of_absent(*s.absent);
            s.absent = nullptr;
        }
    });
    std::erase_if(slots, [](const undo_slot& s) { return s.command == nullptr; });
    return encode_package_in_pieces(
        undo, slots.size(),
        [&](size_t i, std::unique_ptr<cm_command>&) -> const cm_command* {
            slots[i].command->set_package(&undo);
            return slots[i].command.get();
        },
        entry, error);
}

// The undo package into `w`: the first entry (encode_undo_entry), then the
// data of the snapshots.
bool write_undo_package(cm_package& undo, std::vector<undo_slot>& slots, package_file_writer& w,
                        std::string& error) {
    std::vector<std::string> entry;
    if (!encode_undo_entry(undo, slots, entry, error))
        return false;
    // The sizes the first entry declares, to find the files that change
    // before their data is in the package.  The removals that were dropped
    // once encoded have no data.
    std::vector<long long> declared;
    for (undo_slot& s : slots) {
        if (s.command == nullptr)
            continue;
        declared.push_back(s.command->get_object()->get_declared_size());
        undo.add_command(std::move(s.command));
    }
    if (!write_entry_in_pieces(w.writer(), entry, error))
        return false;
    std::vector<std::string>().swap(entry);
    size_t i = 0;
    for (cm_command* c = undo.get_commands().first(); c != nullptr; c = c->get_next(), ++i) {
        if (c->save_command(&w.writer()) != 0) {
            error = "cannot write the data of " + c->get_name().to_mbcs();
            return false;
        }
        if (c->get_object()->get_declared_size() != declared[i]) {
            error =
                c->get_object()->get_name().to_mbcs() + " changed while it was packed: build again";
            return false;
        }
    }
    return true;
}

// Once the undo package holds the data, the backup copies are not needed:
// each backup directory goes with its line in the service control file.
void drop_backups(const cm_package& install, const std::vector<backup_taken>& backups) {
    pathname control(base_configuration::get_var(ustring("working_dir")));
    control += ustring("service.ctl");
    text_file lines(control);
    bool changed = false;
    for (const backup_taken& b : backups) {
        ustring key = install.get_name() + ustring(" ") + install.get_version() + ustring(" ") +
                      b.destination.get_volume() + ustring(" :: ");
        const int found = lines.find_line_matching_pattern(key + b.area + ustring("/bk*"), 0);
        if (found < 0)
            continue;
        const ustring line = lines[found];
        file(pathname(line.substr(key.length()))).remove(1);
        lines.remove_line(line);
        changed = true;
    }
    if (changed)
        lines.commit_changes();
}

// After an undo the package database no longer holds what the install
// recorded: the record of `name` at `target` is dropped, as a removal run.
void forget_install(const pathname& working_dir, const std::string& name, const std::string& target,
                    std::ostream& err) {
    const std::string path = install_db::path_in(working_dir.to_mbcs());
    if (!file(pathname(path)).exists())
        return;
    try {
        install_db db(path, false);
        const std::optional<package_record> p = db.package_at(name, target);
        if (!p)
            return;
        run_record run;
        run.command = "remove";
        run.name = p->name;
        run.version = p->version;
        run.target = p->target;
        run.package_file = p->package_file;
        run.sha256 = p->sha256;
        if (const auto blocker =
                db.begin_run(run, {}, {}, [](const run_record&) { return true; })) {
            err << "fsdeploy: an unfinished run in " << target << " keeps the record of " << name
                << " (fsdeploy recover)\n";
            return;
        }
        db.record_removal(run.id, p->id, nullptr, run_state::done);
    } catch (const db_error& e) {
        err << "fsdeploy: " << e.what() << "\n";
    }
}

}  // namespace

bool make_undo_package(cm_package& install, const std::string& target, const pathname& path,
                       env* confined, std::string& error) {
    file(path.get_parent()).mk_tree();
    package_file_writer w;
    if (!w.open(path, error))
        return false;
    cm_package undo;
    undo.set_name(install.get_name());
    undo.set_version(install.get_version() + ustring(" (undo)"));
    undo.get_variables().set(ustring(undo_target_variable), pathname(target).make_absolute());
    {
        scoped_env confine(confined != nullptr ? confined : env::current());
        std::vector<backup_taken> backups;
        std::vector<undo_slot> slots;
        const bool written = take_undo_commands(install, slots, backups, error) &&
                             write_undo_package(undo, slots, w, error);
        drop_backups(install, backups);
        if (!written)
            return false;
    }
    return w.finish(error);
}

namespace {
pathname set_aside_path(const pathname& path) {
    return pathname(path.to_mbcs() + ".previous");
}
}  // namespace

void set_aside_undo_package(const pathname& path) {
    const pathname aside = set_aside_path(path);
    file(aside).remove(0);
    file current(path);
    if (current.exists())
        current.rename_to(aside, 0);
}

void settle_undo_package(const pathname& path, bool changed) {
    const pathname aside = set_aside_path(path);
    if (changed) {
        file(aside).remove(0);
        return;
    }
    file previous(aside);
    if (previous.exists())
        previous.rename_to(path, 0);
    else
        file(path).remove(0);
}

pathname undo_package_path(const pathname& working_dir, const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string file_name;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-') {
            file_name += static_cast<char>(c);
        } else {
            file_name += '%';
            file_name += hex[c >> 4];
            file_name += hex[c & 15];
        }
    }
    if (file_name.empty() || file_name == "." || file_name == "..")
        file_name = "%" + file_name;
    pathname p = working_dir;
    p += ustring("undo");
    p += ustring(file_name + ".fsp");
    return p;
}

int undo_last_install(const std::string& name, const pathname& working_dir,
                      const run_options& options, std::ostream& out, std::ostream& err) {
    const pathname path = undo_package_path(working_dir, name);
    if (!file(path).exists()) {
        err << "fsdeploy: no undo package of " << name << " in " << working_dir.to_mbcs()
            << " (an install of it keeps one)\n";
        return exit_status::failed;
    }
    std::string error;
    std::string target;
    if (!factory_registry::instance().load_library(options.plugin, &error)) {
        err << "fsdeploy: cannot load the plug-in " << options.plugin << ": " << error << "\n";
        return exit_status::failed;
    }
    {
        cm_package undo;
        if (!read_package_file(path, undo, error)) {
            err << "fsdeploy: " << error << "\n";
            return exit_status::failed;
        }
        const ustring* t = undo.get_variables().find(ustring(undo_target_variable));
        if (t == nullptr || t->is_empty()) {
            err << "fsdeploy: " << path.to_mbcs() << " names no target\n";
            return exit_status::failed;
        }
        target = t->to_mbcs();
    }
    run_options run = options;
    run.command = run_command::install;
    run.package = path.to_mbcs();
    run.target = target;
    run.transactional = false;
    // The undo itself keeps no undo package.
    run.before_changes = nullptr;
    run.after_changes = nullptr;
    package_run undo_run(run);
    if (!undo_run.open(error)) {
        err << "fsdeploy: " << error << "\n";
        return exit_status::failed;
    }
    // Its own count of files would count removals as installs: say what
    // was done instead.
    std::ostream nowhere(nullptr);
    const int status = undo_run.install(options.verbosity > 1 ? out : nowhere, err);
    if (status == exit_status::ok) {
        file(path).remove(0);
        forget_install(working_dir, name, target, err);
        if (options.verbosity > 0)
            out << "undid the last install of " << name << " in " << target << "\n";
    }
    return status;
}
