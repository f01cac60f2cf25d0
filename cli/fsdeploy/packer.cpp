#include "cli/fsdeploy/packer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/fsdeploy/delta_pack.h"
#include "cli/fsdeploy/pack_view.h"
#include "cli/fsdeploy/package_file.h"
#include "cli/fsdeploy/package_writer.h"
#include "engine/archive/load_ahead.h"
#include "engine/archive/read_ahead.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"

namespace {

constexpr const char* add_container_class = "com.varnok.dq.cmObjects.CmAddFSObjectsContainer";
constexpr const char* add_directory_class = "com.varnok.dq.cmObjects.CmAddDirectory";
constexpr const char* add_file_class = "com.varnok.dq.cmObjects.CmAddFile";
constexpr const char* add_link_class = "com.varnok.dq.cmObjects.CmAddLink";

// The most workers that read a stored package's files ahead of the writer.
constexpr int stored_readers = 2;

// Makes `dir` the current directory until it goes, then goes back.  The
// tree is packed from inside it, so that its objects' sources, and with
// them the names of their archive entries, are relative to the tree.
class inside_directory {
  public:
    bool enter(const std::string& dir, std::string& error) {
        _back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (_back < 0 || ::chdir(dir.c_str()) != 0) {
            error = "cannot enter " + dir + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    ~inside_directory() {
        if (_back >= 0) {
            (void)!::fchdir(_back);
            ::close(_back);
        }
    }

  private:
    int _back = -1;
};

std::unique_ptr<cm_command> make_command(const char* class_identifier, std::string& error) {
    std::unique_ptr<codable> made(factory_registry::instance().create(class_identifier));
    if (auto* c = dynamic_cast<cm_command*>(made.get())) {
        made.release();
        return std::unique_ptr<cm_command>(c);
    }
    error = std::string("the plug-in makes no command ") + class_identifier;
    return nullptr;
}

// The objects of the package's commands, in package order, with what they
// are.
struct package_objects {
    std::vector<cm_object*> objects;
    size_t files = 0;
    size_t directories = 0;
    long long declared_bytes = 0;  // the objects' declared sizes
};

package_objects objects_of(const cm_package& package) {
    package_objects out;
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        cm_object* o = c->get_object();
        if (o == nullptr)
            continue;
        out.objects.push_back(o);
        out.declared_bytes += o->get_declared_size();
        if (std::string(c->codable_name()) == add_directory_class)
            ++out.directories;
        else
            ++out.files;
    }
    return out;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_log(const cm_package& package, std::ostream& err) {
    for (const message_entry& m : package.get_messages().entries())
        err << "error " << spmessage::format(m) << "\n";
}

const char* kind_text(char kind) {
    switch (kind) {
        case 'l':
            return "symbolic link";
        case 'f':
            return "FIFO";
        case 'c':
            return "character device";
        case 'b':
            return "block device";
        case 's':
            return "socket";
        case 'd':
            return "dangling symbolic link";
        case 'o':
            return "symbolic link";
        default:
            return "special file";
    }
}

const char* left_out_reason(char kind) {
    switch (kind) {
        case 'd':
            return " (it leads to nothing)";
        case 'o':
            return " (it leads to a directory that holds it)";
        default:
            return " (not a file or directory)";
    }
}

// Defines the root directory of the tree on the container's root command.
bool define_root(cm_object& dir, const pack_options& o, std::string& error) {
    const std::pair<const char*, std::string> keys[] = {
        {"source", "."},
        {"destination", std::string("$(") + target_variable + ")"},
        {"descend_dirs", "y"},
        {"compute_crc", "y"},
        {"verify_crc", "y"},
        {"compression_method", o.store ? "0" : "8"},
        {"remove_extraneous", o.remove_extraneous ? "y" : "n"},
        // Each file decides for itself whether it goes into the inventory:
        // left at the default, every file is reported (not marked as a
        // signature file), where the object's own default would report
        // none.
        {"is_signature", "0"},
    };
    for (const auto& [key, value] : keys) {
        if (dir.set_definition(ustring(key), ustring(value)) == 0) {
            error = std::string("the plug-in's directory takes no \"") + key + "\"";
            return false;
        }
    }
    return true;
}

// An object's destination below the target ("a/b" of "$(target)/a/b").
std::string destination_below_target(const cm_object& o) {
    std::vector<carried_path> paths;
    o.get_carried_paths(paths);
    const std::string prefix = std::string("$(") + target_variable + ")";
    for (const carried_path& p : paths) {
        std::string d = p.path.to_mbcs();
        if (p.role != path_role::destination || d.rfind(prefix, 0) != 0)
            continue;
        d.erase(0, prefix.size());
        return d.empty() ? "." : d.substr(d[0] == '/' ? 1 : 0);
    }
    return ".";
}

// A new link command defined by `keys`, or null with the reason in `error`.
std::unique_ptr<cm_command> make_link_command(
    const std::vector<std::pair<const char*, std::string>>& keys, std::string& error) {
    std::unique_ptr<cm_command> c = make_command(add_link_class, error);
    if (c == nullptr)
        return nullptr;
    for (const auto& [key, value] : keys) {
        if (c->get_object() == nullptr ||
            c->get_object()->set_definition(ustring(key), ustring(value)) == 0) {
            error = std::string("the plug-in's link takes no \"") + key + "\"";
            return nullptr;
        }
    }
    return c;
}

std::string below_target(const std::string& relative) {
    return std::string("$(") + target_variable + ")/" + pathname(relative).normalized().to_mbcs();
}

// The tree's symbolic links, kept as links: one link command each, with
// the link's text, after everything else of the tree.  The number added,
// or -1 with the reason in `error`.
long add_symbolic_links(cm_composite_command& tree, const pack_view& view, std::string& error) {
    long added = 0;
    for (const pack_view::link& l : view.links()) {
        std::unique_ptr<cm_command> c = make_link_command({{"destination", below_target(l.path)},
                                                           {"source_file", l.text},
                                                           {"follow_links", "n"},
                                                           {"hard_link", "n"}},
                                                          error);
        if (c == nullptr)
            return -1;
        tree.add(std::move(c), -1);
        ++added;
    }
    return added;
}

// A file with several names in the tree is packed once: the file command
// met first in package order stays, and each later one becomes a hard link
// to it, in its place (so after the file, which is there when the link is
// made).  The number of links made, or -1 with the reason in `error`.
// A file's identity comes from what the load's workers saw of it (`ahead`,
// which names the tree's paths "./a/b"), else from a look at it here.
long join_hard_links(const cm_package& package, const load_ahead* ahead, std::string& error) {
    if (ahead != nullptr) {
        // Each file the workers handed over made one file command: when they
        // saw every file, and none with several names, there is nothing to
        // join.
        size_t files = 0;
        for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
             c = c->next_in_sequence())
            if (c->get_object() != nullptr && std::string(c->codable_name()) == add_file_class)
                ++files;
        const load_ahead::taken_count taken = ahead->taken_files();
        if (taken.files == files && taken.several_names == 0)
            return 0;
    }
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    std::vector<std::pair<cm_command*, std::string>> links;
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        if (c->get_object() == nullptr || std::string(c->codable_name()) != add_file_class)
            continue;
        const std::string relative = destination_below_target(*c->get_object());
        load_ahead::identity id;
        if (ahead == nullptr || !ahead->taken_identity("./" + relative, id)) {
            struct stat st {};
            if (env::current()->lstat(relative.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            id = {st.st_dev, st.st_ino, st.st_nlink};
        }
        if (id.links < 2)
            continue;
        const auto [at, first] = first_name.emplace(std::make_pair(id.device, id.inode), relative);
        if (!first)
            links.emplace_back(c, at->second);
    }
    for (const auto& [c, file_name] : links) {
        std::unique_ptr<cm_command> link = make_link_command(
            {{"destination", below_target(destination_below_target(*c->get_object()))},
             {"source_file", below_target(file_name)},
             {"follow_links", "n"},
             {"hard_link", "y"}},
            error);
        if (link == nullptr)
            return -1;
        command_list* list = c->get_list();
        link->set_package(c->get_package());
        list->insert_after(c, std::move(link));
        list->unlink(c);
    }
    return static_cast<long>(links.size());
}

// Reads the current entry of `reader` whole (at most `limit` bytes).
bool read_entry(unzipping_channel& reader, std::string& data, std::string& error) {
    unsigned char buffer[65536];
    int n;
    while ((n = reader.read(buffer, sizeof buffer)) >= 0) {
        data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        if (static_cast<long>(data.size()) > max_package_entry_size) {
            error = "the package entry is too large";
            return false;
        }
    }
    if (reader.get_error() != 0) {
        error =
            std::string("cannot read the package entry: ") + channel_error_text(reader.get_error());
        return false;
    }
    return true;
}

// The tree's files in package order, for the writer's read-ahead, and the
// CRC-32 the load put on each (as the load's workers read it) with the
// file's path below the tree, in the same order.  `crcs_complete` when the
// package holds nothing but files and directories and the load's workers
// gave the CRC of every file: saving then changes no object but through a
// file's CRC.
struct loaded_files {
    std::vector<planned_file> plan;
    std::vector<std::pair<std::string, uint32_t>> crcs;
    bool crcs_complete = false;
};

loaded_files files_of(const cm_package& package, const pack_options& o, const load_ahead* ahead) {
    loaded_files out;
    out.crcs_complete = ahead != nullptr;
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        cm_object* obj = c->get_object();
        if (obj == nullptr)
            continue;
        const char* kind = c->codable_name();
        if (std::strcmp(kind, add_file_class) != 0) {
            out.crcs_complete = out.crcs_complete && std::strcmp(kind, add_directory_class) == 0;
            continue;
        }
        std::string relative = destination_below_target(*obj);
        load_ahead::identity id;
        if (out.crcs_complete && ahead->taken_identity("./" + relative, id) && id.crc_kept)
            out.crcs.emplace_back(relative, id.crc);
        else
            out.crcs_complete = false;
        out.plan.push_back({std::move(relative), !o.store, obj->get_declared_size()});
    }
    if (!out.crcs_complete)
        out.crcs.clear();
    return out;
}

// True when every file's entry in `writer`, in package order among the
// other entries, carries the CRC-32 the load put on its object: the objects
// are then what the package entry says.  (A file's entry found elsewhere,
// or not at all, gives false.)
bool crcs_as_loaded(const loaded_files& files, const zipping_channel& writer) {
    if (!files.crcs_complete)
        return false;
    size_t found = 0;
    for (size_t i = 0; i < writer.written_count() && found < files.crcs.size(); ++i) {
        const zipping_channel::written_entry e = writer.written_at(i);
        if (e.name != files.crcs[found].first)
            continue;
        if (e.crc != files.crcs[found].second)
            return false;
        ++found;
    }
    return found == files.crcs.size();
}

// The path of the first object of `package` that is no longer what the
// package entry `entry` says it is, as `shown` shows it ("the tree" when
// none is found).
template <typename shown_path>
std::string changed_object(const cm_package& package, const std::string& entry,
                           const shown_path& shown) {
    cm_package declared;
    std::string why;
    if (decode_package_entry(entry, ustring(), declared, why)) {
        const package_objects now = objects_of(package);
        const package_objects then = objects_of(declared);
        for (size_t i = 0; i < now.objects.size() && i < then.objects.size(); ++i)
            if (encoder::encode(*now.objects[i]) != encoder::encode(*then.objects[i]))
                return shown(destination_below_target(*now.objects[i]));
    }
    return "the tree";
}

}  // namespace

int pack_tree(const pack_options& o, std::ostream& out, std::ostream& err, std::string& error) {
    if (!file(pathname(o.source)).is_directory()) {
        error = "not a directory: " + o.source;
        return 1;
    }
    const pathname package_path = pathname(o.package).make_absolute();
    inside_directory inside;
    if (!inside.enter(o.source, error))
        return 1;
    // A path as the tree's objects have it ("./a/b"), as the user named it.
    const pathname tree_path(o.source);
    auto shown = [&tree_path](const std::string& path) {
        const pathname p = pathname(path).normalized();
        return (p == pathname(".") ? tree_path : tree_path.join(p)).to_mbcs();
    };
    // Made before the package, so that it goes after it: the file a new
    // package replaces is let go meanwhile.
    package_file_writer w;
    cm_package package;
    package.set_name(ustring(o.name));
    package.set_version(ustring(o.version));
    package.set_operation_name(ustring("prepare"));
    pack_extras extras(o);
    extras.before_load(package);

    std::unique_ptr<cm_command> made = make_command(add_container_class, error);
    auto* container = dynamic_cast<cm_object_container*>(made.get());
    if (container == nullptr || container->get_root() == nullptr ||
        container->get_root()->get_object() == nullptr) {
        if (error.empty())
            error = std::string("the plug-in's ") + add_container_class + " has no root directory";
        return 1;
    }
    if (!define_root(*container->get_root()->get_object(), o, error))
        return 1;
    // The section's own directory is its first child; loading expands it.
    container->add(std::unique_ptr<cm_command>(container->get_root()->clone()), 0);
    cm_command* tree = package.add_command(std::move(made));

    pack_view view;
    view.set_follow_links(o.follow_links);
    // A package written into the tree does not pack its earlier self.
    view.hide_file(package_path.to_mbcs());
    // The files' status and CRC-32 are read on other processors while the
    // expansion walks the tree (below the view, which only changes
    // listings).  One worker per other processor, three at most: they keep
    // ahead of the walk, and more only contend with each other and with it
    // (on two processors a second one slowed the pack).
    std::optional<load_ahead> ahead;
    if (const int processors = usable_processors(); processors >= 2)
        ahead.emplace(env::current(), processors - 1 < 3 ? processors - 1 : 3);
    {
        load_ahead::scope in_effect(ahead ? &*ahead : nullptr);
        scoped_env through(&view);
        tree->load_command(0);
    }
    for (const pack_view::skipped& s : view.left_out())
        err << "warning: skipped " << kind_text(s.kind) << " " << shown(s.path)
            << left_out_reason(s.kind) << "\n";
    if (!view.unsafe_names().empty()) {
        error = "cannot pack a name that holds \"$(" + std::string(target_variable) +
                ")\": " + shown(view.unsafe_names().front());
        return 1;
    }
    if (tree->get_result() != 0) {
        print_log(package, err);
        error = "cannot read the tree " + o.source;
        return 1;
    }
    extras.after_load(package);
    long links = join_hard_links(package, ahead ? &*ahead : nullptr, error);
    const long symbolic = links < 0 ? -1 : add_symbolic_links(*container, view, error);
    if (links < 0 || symbolic < 0)
        return 1;
    links += symbolic;
    // What the target holds beyond the package is found from the tree's
    // root directory: the directories below it, which took its settings,
    // leave that to it.
    if (o.remove_extraneous) {
        bool root = true;
        for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
             c = c->next_in_sequence(), root = false)
            if (!root && c->get_object() != nullptr)
                c->get_object()->set_definition(ustring("remove_extraneous"), ustring("n"));
    }

    if (!extras.attach_base(package, error))
        return 1;
    const package_objects objects = objects_of(package);
    // The package file is made before the package entry is encoded, so that
    // the room for a stored package's data is made meanwhile: its data is
    // at least what its objects declare.  (On fewer than four processors
    // that thread would only take processor time from the others.)
    if (!w.open(package_path, error))
        return 1;
    if (o.store && usable_processors() >= 4)
        w.reserve(objects.declared_bytes);
    // The files are read (and compressed) on other processors while the
    // package is written in package order (a delta pack reads its own way).
    // Their plan is made on another thread while the package entry is
    // encoded and deflated here (both only read the objects, as the plan
    // does), and the load's workers go there after that.
    // Deflated files are compressed on every processor, from once the entry
    // is written: started during the deflate, they slowed it more than they
    // gained.  Stored files are only read, by two workers (one on two
    // processors, leaving the other to the writer): they keep ahead of the
    // writer, where more only contended for the plan's lock (15 took a
    // third more time to write the tree's data than two).  Where the
    // processors the entry's deflate leaves over hold them, they start
    // reading while it is deflated.
    const bool plain = o.base.empty() && o.base_dir.empty();
    const int processors = usable_processors();
    const int readers = o.store ? std::clamp(processors - 1, 1, stored_readers) : processors;
    std::string entry;
    bool encoded = false;
    // Given once the entry is encoded (or failed to be): whether the files
    // are read early depends on its size.
    std::binary_semaphore encoding_done(0);
    loaded_files files;
    std::unique_ptr<read_ahead> reading;
    // Given once the plan is made: the load's workers go after that, while
    // the files are written.
    std::binary_semaphore planned(0);
    auto plan_files = [&] {
        try {
            files = files_of(package, o, ahead ? &*ahead : nullptr);
            zipping_channel::normalize_plan(files.plan);
        } catch (const std::exception&) {
            files = loaded_files{};  // no read-ahead, and the full check
        }
        encoding_done.acquire();
        const auto entry_blocks =
            static_cast<long long>((entry.size() + zipping_channel::whole_entry_block - 1) /
                                   zipping_channel::whole_entry_block);
        try {
            if (encoded && entry_blocks + readers <= processors && !files.plan.empty())
                reading =
                    std::make_unique<read_ahead>(env::current(), std::move(files.plan), readers);
        } catch (const std::exception&) {
            files = loaded_files{};
            reading.reset();
        }
        planned.release();
        ahead.reset();
    };
    std::jthread planning;
    bool plan_here = false;
    if (plain && processors >= 2) {
        try {
            planning = std::jthread(plan_files);
        } catch (const std::exception&) {
            plan_here = true;
        }
    }
    encoded = encode_package(package, entry, &error);
    encoding_done.release();
    if (plan_here)
        plan_files();
    if (!encoded)
        return 1;
    const bool entry_written =
        write_package_entry(w.writer(), entry, 0, error, package_entry_level(o.store));
    if (planning.joinable())
        planned.acquire();
    if (!entry_written)
        return 1;
    if (reading != nullptr)
        w.writer().use_read_ahead(std::move(reading));
    else if (!files.plan.empty())
        w.writer().use_read_ahead(
            std::make_unique<read_ahead>(env::current(), std::move(files.plan), readers));
    if (extras.save(*tree, w.writer()) != 0) {
        print_log(package, err);
        // The log's last line names what failed, also where the log is not
        // shown (-q).
        error = "cannot write the tree's data into " + o.package;
        if (const auto& logged = package.get_messages().entries(); !logged.empty())
            error += ": " + spmessage::format(logged.back());
        return 1;
    }
    // A file that changed before its data was in the package changed its
    // object (its CRC-32 and size are those of the data written).  Saving
    // changes a file's object only through its CRC-32: when every file was
    // written with the CRC the load gave it, the package is encoded again
    // only for a package that holds more than files and directories.
    bool changed = false;
    if (!crcs_as_loaded(files, w.writer())) {
        std::string saved;
        if (!encode_package(package, saved, &error))
            return 1;
        changed = saved != entry;
    }
    if (changed) {
        error = changed_object(package, entry, shown) + " changed while it was packed: pack again";
        return 1;
    }
    if (!w.finish(error) || !extras.finish(error))
        return 1;
    out << "packed " << counted(objects.files - static_cast<size_t>(links), "file", "files");
    if (links != 0)
        out << ", " << counted(static_cast<size_t>(links), "link", "links");
    out << " and " << counted(objects.directories, "directory", "directories") << " into "
        << o.package;
    if (!view.left_out().empty())
        out << " (" << view.left_out().size() << " left out)";
    out << "\n";
    if (o.when_packed)
        o.when_packed();
    return 0;
}

int rebuild_package(const pack_options& o, std::ostream& out, std::ostream& err,
                    std::string& error) {
    file_input_channel source{pathname(o.source)};
    if (source.get_error() != 0) {
        error = "cannot open the package " + o.source;
        return 1;
    }
    source.inhibit(1);  // outlives the reader
    unzipping_channel reader(&source);
    zip_entry* head = reader.get_next_entry();
    if (head == nullptr || head->get_name() != ustring(package_entry_name)) {
        error = o.source + " does not start with the package entry " + package_entry_name;
        return 1;
    }
    std::string data;
    if (!read_entry(reader, data, error))
        return 1;
    const uint32_t dos_time = head->get_dos_time();
    const long long compressed = head->get_compressed_size();
    cm_package package;
    if (!decode_package_entry(data, ustring(), package, error))
        return 1;
    package.set_operation_name(ustring("prepare"));
    std::string entry;
    if (!encode_package(package, entry, &error))
        return 1;

    package_file_writer w;
    if (!w.open(pathname(o.package), error) ||
        !write_package_entry(w.writer(), entry, dos_time, error,
                             level_deflating_to(entry, compressed)))
        return 1;
    for (cm_command* c = package.get_commands().first(); c != nullptr; c = c->get_next()) {
        if (c->save_command(&reader, &w.writer()) != 0) {
            print_log(package, err);
            error = "cannot copy the data of " + o.source + " into " + o.package;
            return 1;
        }
    }
    if (!w.finish(error))
        return 1;
    const package_objects objects = objects_of(package);
    out << "rebuilt " << counted(objects.files, "file", "files") << " and "
        << counted(objects.directories, "directory", "directories") << " from " << o.source
        << " into " << o.package << "\n";
    return 0;
}

std::string default_package_name(const std::string& package) {
    std::string name = package.substr(package.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot != 0)
        name.erase(dot);
    return name.empty() || name == "." || name == ".." ? "package" : name;
}
