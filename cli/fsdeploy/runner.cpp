#include "cli/fsdeploy/runner.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "cli/fsdeploy/package_file.h"
#include "cli/fsdeploy/package_source.h"
#include "cli/fsdeploy/progress.h"
#include "cli/fsdeploy/verify_ahead.h"
#include "cli/fsdeploy/verify_env.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_command.h"
#include "engine/run/configuration.h"
#include "engine/run/package_driver.h"
#include "engine/run/phases.h"
#include "engine/run/write_behind.h"

namespace {

constexpr const char* add_directory_class = "com.varnok.dq.cmObjects.CmAddDirectory";
constexpr const char* remove_directory_class = "com.varnok.dq.cmObjects.CmRemoveDirectory";
// A directory object, whatever command holds it (an undo package adds the
// snapshot of a directory with a plain add command).
constexpr const char* directory_object_class = "com.varnok.dq.cmObjects.CmDirectory";
// "directory not empty": a removal says that in a line of its own.
constexpr int message_not_empty = 168;

// "F of T files and D of E directories".
std::string of_both(size_t files, size_t all_files, size_t dirs, size_t all_dirs) {
    return std::to_string(files) + " of " + std::to_string(all_files) +
           (all_files == 1 ? " file" : " files") + " and " + std::to_string(dirs) + " of " +
           std::to_string(all_dirs) + (all_dirs == 1 ? " directory" : " directories");
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

namespace {

// The destination among the paths an object carries (empty: none).
pathname destination_in(const std::vector<carried_path>& paths) {
    for (const carried_path& p : paths)
        if (p.role == path_role::destination)
            return p.path;
    return pathname();
}

}  // namespace

pathname destination_of(const cm_object& o) {
    std::vector<carried_path> paths;
    o.get_carried_paths(paths);
    return destination_in(paths);
}

package_run::package_run(run_options options) : _options(std::move(options)) {}

package_run::~package_run() = default;

namespace {

// The nearest existing directory at or above a path.  A package's files
// share their directories and a missing directory's ancestors are those of
// its siblings: each directory is looked at once, and the volume of each
// existing one is found once.
class ancestor_finder {
  public:
    const std::string& of(const pathname& path) {
        std::string key = path.to_mbcs();
        auto known = _ancestor.find(key);
        if (known != _ancestor.end())
            return known->second;
        std::string answer;
        if (path.is_root() || path.is_empty() || file(path).is_directory()) {
            answer = key;
        } else {
            pathname up = path;
            --up;
            answer = of(up);
        }
        return _ancestor.emplace(std::move(key), std::move(answer)).first->second;
    }
    const std::string& volume_of(const pathname& path) {
        const std::string& dir = of(path);
        auto known = _volume.find(dir);
        if (known == _volume.end())
            known = _volume.emplace(dir, pathname(dir).get_volume().to_mbcs()).first;
        return known->second;
    }

  private:
    std::map<std::string, std::string> _ancestor;
    std::map<std::string, std::string> _volume;
};

}  // namespace

struct package_run::open_facts {
    std::vector<std::vector<carried_path>> paths;
    ancestor_finder ancestors;
};

bool package_run::open(std::string& error) {
    std::string why;
    if (!factory_registry::instance().load_library(_options.plugin, &why)) {
        error = "cannot load the plug-in " + _options.plugin + ": " + why;
        return false;
    }
    auto source = std::make_unique<package_source>(_options.package, _options.http);
    if (!source->open(error))
        return false;
    source->set_break_points(_options.breaks);
    _source = source.get();
    _package.set_raw_stream(std::move(source));
    if (_source->is_file())
        _package.set_archive_path(pathname(_options.package));
    _package.set_reader(std::make_unique<unzipping_channel>(_source));
    _package.set_connected(1);
    if (!read_package_entry(error)) {
        if (!_source->failure().empty())
            error = _source->failure();
        return false;
    }
    // Only root can give files away: another user installs them as their
    // own, as tar does, and verify does not hold the owners against them.
    if (::geteuid() != 0)
        for (cm_object* o : object_pointers())
            for (const auto& [key, none] :
                 {std::pair{"unix_user_id", "-1"}, std::pair{"unix_group_id", "-1"},
                  std::pair{"unix_owner", ""}, std::pair{"unix_group", ""}})
                o->set_definition(ustring(key), ustring(none));
    open_facts facts;
    const std::vector<package_object>& objects = package_objects();
    facts.paths.resize(objects.size());
    for (size_t i = 0; i < objects.size(); ++i)
        objects[i].object->get_carried_paths(facts.paths[i]);
    return build_roots(facts, error) && check_carried_paths(facts, error) &&
           check_room(facts, error);
}

bool package_run::may_start_again() const {
    return _source != nullptr && _source->changed_on_server() && !_target_touched;
}

const std::vector<package_run::package_object>& package_run::package_objects() const {
    if (_objects)
        return *_objects;
    std::vector<package_object> out;
    // Whether a command removes depends on its class alone: asked once per
    // class (a package holds a handful), as a cast that searches the
    // class's bases costs more than all the rest of this loop.
    std::vector<std::pair<const std::type_info*, bool>> removes;
    auto is_removal = [&removes](cm_command* c) {
        const std::type_info& type = typeid(*c);
        for (const auto& [known, answer] : removes)
            if (*known == type)
                return answer;
        const bool answer = dynamic_cast<cm_remove_object*>(c) != nullptr;
        removes.emplace_back(&type, answer);
        return answer;
    };
    for (cm_command* c = cm_command::first_in_sequence(_package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        if (cm_object* o = c->get_object()) {
            const char* kind = c->codable_name();
            const char* object_kind = o->codable_name();
            auto is = [](const char* name, const char* class_name) {
                return name != nullptr && std::strcmp(name, class_name) == 0;
            };
            const bool directory = is(kind, add_directory_class) ||
                                   is(kind, remove_directory_class) ||
                                   is(object_kind, directory_object_class);
            out.push_back({c, o, directory, is_removal(c)});
        }
    }
    _objects = std::move(out);
    return *_objects;
}

std::vector<cm_object*> package_run::object_pointers() const {
    std::vector<cm_object*> objects;
    for (const package_object& p : package_objects())
        objects.push_back(p.object);
    return objects;
}

std::vector<cm_object*> package_run::objects() const {
    const pathname target = pathname(_options.target).make_absolute();
    std::vector<cm_object*> owned;
    for (const package_object& p : package_objects())
        if (!p.removal &&
            (!p.directory || pathname(destination_of(*p.object).make_absolute()) != target))
            owned.push_back(p.object);
    return owned;
}

size_t package_run::object_count() const {
    size_t n = 0;
    for (const package_object& p : package_objects())
        n += p.removal ? 0 : 1;
    return n;
}

size_t package_run::file_count() const {
    size_t n = 0;
    for (const package_object& p : package_objects())
        n += p.directory || p.removal ? 0 : 1;
    return n;
}

bool package_run::build_roots(open_facts& facts, std::string& error) {
    const pathname target = pathname(_options.target).make_absolute();
    const pathname work = pathname(base_configuration::get_var("working_dir")).make_absolute();
    const pathname remote =
        _options.remote_root.empty() ? target : pathname(_options.remote_root).make_absolute();
    if (!_roots.add(target.to_mbcs(), root_kind::target)) {
        error = "the target " + _options.target + " must not go up with \"..\"";
        return false;
    }
    if (!_roots.add(work.to_mbcs(), root_kind::working)) {
        error = "the working directory " + work.to_mbcs() + " must not go up with \"..\"";
        return false;
    }
    if (!_roots.add(remote.to_mbcs(), root_kind::remote)) {
        error = "the remote root " + _options.remote_root + " must not go up with \"..\"";
        return false;
    }
    if (_source->is_file())
        _roots.allow_read(pathname(_options.package).make_absolute().to_mbcs());

    // A verify writes nothing and stages nothing: it needs no staging area,
    // and it reads the working directory's check files once.
    if (_options.command == run_command::verify) {
        _confined = std::make_unique<verify_env>(_roots);
        return true;
    }
    // The staging area of every volume that holds a destination.  A
    // destination's volume is that of its nearest existing directory.
    const ustring staging = base_configuration::get_var("staging_dir");
    std::map<std::string, bool> dirs, volumes;
    ancestor_finder& ancestors = facts.ancestors;
    // Files come directory by directory: the directory of the one before
    // needs no look in the map.
    std::string last_dir;
    for (const std::vector<carried_path>& paths : facts.paths) {
        for (const carried_path& p : paths) {
            if (p.role != path_role::destination)
                continue;
            std::string dir = p.path.get_parent().to_mbcs();
            if (dir == last_dir)
                continue;
            last_dir = dir;
            if (!dirs.emplace(std::move(dir), true).second)
                continue;
            const std::string& dir_text = last_dir;
            const std::string& volume = ancestors.volume_of(pathname(dir_text));
            if (!volume.empty())
                volumes.emplace(volume, true);
        }
    }
    if (volumes.empty()) {
        const std::string& volume = ancestors.volume_of(target);
        if (!volume.empty())
            volumes.emplace(volume, true);
    }
    for (const auto& [volume, unused] : volumes) {
        (void)unused;
        const pathname area = pathname(volume).join(staging);
        if (!_roots.add(area.to_mbcs(), root_kind::staging)) {
            error = "the staging area " + area.to_mbcs() + " must not go up with \"..\"";
            return false;
        }
        _staging_areas.push_back(area.to_mbcs());
    }
    _confined = std::make_unique<confined_env>(_roots);
    return true;
}

bool package_run::check_carried_paths(const open_facts& facts, std::string& error) {
    // The directory that stands for the target itself (the packed tree's
    // root) may name the target: it gives the target its attributes.  Any
    // other object that names it is refused.
    const pathname target = pathname(_options.target).make_absolute();
    std::vector<run_roots::carrier> carriers;
    const std::vector<package_object>& objects = package_objects();
    for (size_t i = 0; i < objects.size(); ++i) {
        const package_object& p = objects[i];
        if (p.removal || !p.directory ||
            pathname(destination_in(facts.paths[i]).make_absolute()) != target)
            carriers.push_back({p.object, &facts.paths[i]});
    }
    int count = 0;
    std::string problems = _roots.check_carriers(carriers, count);
    if (count == 0)
        return true;
    size_t at = 0;
    while ((at = problems.find('\n', at)) != std::string::npos)
        problems.replace(at, 1, "\n  "), at += 3;
    error = "the package is refused: " + std::to_string(count) +
            (count == 1 ? " path leaves" : " paths leave") + " the places this run may use\n  " +
            problems + (count > 10 ? "\n  ..." : "");
    return false;
}

bool package_run::check_room(open_facts& facts, std::string& error) {
    if (_options.command != run_command::install)
        return true;
    // Declared bytes per file system, found through the target and the
    // nearest existing directory of each destination.
    std::map<unsigned long, unsigned long long> need;
    std::map<unsigned long, std::string> where;
    std::map<std::string, unsigned long> device_of;
    ancestor_finder& ancestors = facts.ancestors;
    const std::vector<package_object>& objects = package_objects();
    // The file system of the directory before, which the next file most
    // often shares.
    pathname last_parent;
    auto known = device_of.end();
    for (size_t i = 0; i < objects.size(); ++i) {
        const std::vector<carried_path>& paths = facts.paths[i];
        cm_object* o = objects[i].object;
        if (paths.empty() || paths[0].role != path_role::destination)
            continue;
        pathname parent = paths[0].path.get_parent();
        if (known != device_of.end() && parent == last_parent) {
            need[known->second] += static_cast<unsigned long long>(o->get_declared_size());
            continue;
        }
        const std::string& dir = ancestors.of(parent);
        last_parent = std::move(parent);
        known = device_of.find(dir);
        if (known == device_of.end()) {
            struct statvfs fs;
            if (env::current()->statvfs(dir.c_str(), &fs) != 0)
                continue;  // nothing to compare with: the writes will tell
            known = device_of.emplace(dir, fs.f_fsid).first;
            where.emplace(fs.f_fsid, dir);
        }
        need[known->second] += static_cast<unsigned long long>(o->get_declared_size());
    }
    for (const auto& [fsid, bytes] : need) {
        struct statvfs fs;
        if (env::current()->statvfs(where[fsid].c_str(), &fs) != 0)
            continue;
        const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) *
                                        static_cast<unsigned long long>(fs.f_frsize);
        if (bytes > room) {
            error = "not enough room for the package on the file system of " + where[fsid] +
                    ": it declares " + std::to_string(bytes) + " bytes, " + std::to_string(room) +
                    " are free";
            return false;
        }
    }
    return true;
}

bool package_run::report_refusals(std::ostream& out) {
    if (!_confined)
        return false;
    const auto refused = _confined->refusals();
    for (const confined_env::refusal& r : refused)
        out << "refused (" << r.call << "): " << r.path << ": " << r.why << "\n";
    return !refused.empty();
}

bool package_run::read_package_entry(std::string& error) {
    std::string data;
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        zip_entry* entry = reader->get_next_entry();
        data.clear();
        if (entry != nullptr) {
            if (entry->get_name() != ustring(package_entry_name)) {
                error = "the package does not start with its package entry \"" +
                        std::string(package_entry_name) + "\"";
                return false;
            }
            // Read straight into the string, sized at once to what the
            // entry declares (within the limit, one byte over so that the
            // read that finds the end needs no room of its own) rather than
            // grown to it step by step; doubled when the declaration was
            // short or missing.
            constexpr long long limit = max_package_entry_size + 1;
            const long long declared = entry->get_size();
            if (declared > 0 && declared < limit)
                decoder::make_room_for(static_cast<size_t>(declared));
            data.resize(static_cast<size_t>(declared > 0 ? std::min(declared + 1, limit) : 65536));
            size_t used = 0;
            for (;;) {
                if (used == data.size())
                    data.resize(std::min(data.size() * 2, static_cast<size_t>(limit)));
                const int n =
                    reader->read(reinterpret_cast<unsigned char*>(data.data() + used),
                                 static_cast<int>(std::min(data.size() - used, size_t{1} << 30)));
                if (n <= 0)
                    break;
                used += static_cast<size_t>(n);
                if (static_cast<long>(used) > max_package_entry_size) {
                    error = "the package entry is too large";
                    return false;
                }
            }
            data.resize(used);
        }
        int code = reader->get_error();
        if (code == 0 && entry != nullptr)
            break;
        if (code == CHANNEL_NETWORK_ERROR && attempt < _options.max_attempts &&
            package_driver(_package, {}, _source, std::cout).restart_stream_at(0)) {
            ++_reconnects;
            continue;
        }
        error = entry == nullptr && code == 0
                    ? "the package is empty"
                    : std::string("cannot read the package entry: ") + channel_error_text(code);
        return false;
    }
    return decode_package_entry(data, pathname(_options.target).make_absolute(), _package, error);
}

std::vector<package_run::object_report> package_run::parse_reports(const std::string& text) const {
    // A run without lines (the usual one) needs no index of the names.
    if (text.empty())
        return {};
    std::map<std::string, size_t> index_of;
    const std::vector<cm_object*> objects = object_pointers();
    for (size_t i = 0; i < objects.size(); ++i)
        index_of.emplace(objects[i]->get_name().to_mbcs(), i);
    std::vector<object_report> reports;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        object_report r;
        r.line = text.substr(from, end - from);
        from = end + 1;
        // "failed (PHASE, code N): OBJECT[: CALL PATH: REASON]"
        const size_t head = r.line.find("): ");
        if ((r.line.rfind("failed (", 0) == 0 || r.line.rfind("refused (", 0) == 0) &&
            head != std::string::npos) {
            const std::string rest = r.line.substr(head + 3);
            // The longest object name the rest starts with.
            size_t name_size = 0;
            for (size_t at = rest.find(": ");; at = rest.find(": ", at + 1)) {
                const std::string name = rest.substr(0, at);
                if (auto it = index_of.find(name); it != index_of.end()) {
                    r.object = it->second;
                    name_size = name.size();
                }
                if (at == std::string::npos)
                    break;
            }
            if (r.object != object_report::none) {
                std::string call, reason;
                if (name_size + 2 < rest.size()) {
                    const std::string tail = rest.substr(name_size + 2);
                    call = tail.substr(0, tail.find(' '));
                    const size_t last = tail.rfind(": ");
                    reason = last == std::string::npos ? std::string() : tail.substr(last + 2);
                }
                r.cause = r.line.substr(0, head) + "|" + call + "|" + reason;
            }
        }
        reports.push_back(std::move(r));
    }
    return reports;
}

size_t package_run::failed_objects(const std::vector<object_report>& reports, int failures) const {
    std::set<size_t> failed;
    int named = 0;
    for (const object_report& r : reports) {
        if (r.object != object_report::none) {
            failed.insert(r.object);
            ++named;
        }
    }
    // The driver prints one line per failure; when some named no object,
    // count each failure as one object.
    if (named == failures)
        return failed.size();
    return std::min(static_cast<size_t>(failures), object_count());
}

bool package_run::all_failed_alike(const std::vector<object_report>& reports) const {
    // Fewer than two reports never are all of two or more files: the
    // objects need not be listed for that.
    if (reports.size() < 2)
        return false;
    const std::vector<package_object>& objects = package_objects();
    const size_t files = file_count();
    if (files < 2 || reports.size() < files)
        return false;
    std::set<size_t> failed;
    size_t failed_files = 0;
    for (const object_report& r : reports) {
        if (r.object == object_report::none || r.cause != reports[0].cause ||
            !failed.insert(r.object).second)
            return false;
        failed_files += objects[r.object].directory ? 0 : 1;
    }
    return failed_files == files;
}

void package_run::print_reports(const std::vector<object_report>& reports, std::ostream& out,
                                bool stopped) const {
    if (_options.verbosity < 2 && all_failed_alike(reports)) {
        out << reports[0].line << " (the same for all "
            << count_failures(reports, reports.size()).text() << ")\n";
        return;
    }
    // A run stopped because its first objects all failed alike: one line.
    if (_options.verbosity < 2 && stopped && reports.size() >= 2 &&
        std::all_of(reports.begin(), reports.end(), [&](const object_report& r) {
            return r.object != object_report::none && r.cause == reports[0].cause;
        })) {
        out << reports[0].line << " (the same for the first "
            << count_failures(reports, reports.size()).text() << ")\n";
        return;
    }
    for (const object_report& r : reports)
        out << r.line << "\n";
}

void package_run::print_header(std::ostream& out) const {
    if (_options.verbosity < 2)
        return;
    const size_t files = file_count();
    out << "package " << _package.get_name().to_mbcs() << " " << _package.get_version().to_mbcs()
        << ": " << counted(files, "file", "files") << " and "
        << counted(object_count() - files, "directory", "directories") << ", from "
        << _source->shown_name() << "\n";
    if (_options.transactional)
        for (const std::string& area : _staging_areas)
            out << "staging area " << area << "\n";
}

int package_run::install(std::ostream& out, std::ostream& err) {
    if (_options.before_changes) {
        std::string error;
        if (!_options.before_changes(_package, _confined.get(), error)) {
            err << "error: " << error << "\nnothing was installed\n";
            return exit_status::failed;
        }
    }
    scoped_env confine(_confined.get());
    const std::vector<cm_object*> objects = this->objects();
    print_header(out);
    std::ostringstream lines;
    package_driver driver(_package, _source, lines);
    driver.set_max_attempts(_options.max_attempts);
    // Files are written (or staged) on worker threads while the package
    // is read on.
    driver.set_write_behind_threads(write_behind::threads_for_run());
    // How far the run is, on standard error when it is a terminal.
    progress_line progress(2, _options.verbosity > 0, _source->size());
    if (progress.active())
        driver.set_progress([&progress](int phase, size_t done, size_t total, long bytes) {
            progress.update(phase == PHASE_PREPARE ? "staging" : "installing", done, total, bytes);
        });
    if (_observer != nullptr)
        driver.set_state_hook([&](run_state s) { _observer->state_changed(s, objects); });
    const package_driver::outcome result =
        _options.transactional ? driver.install_transactional() : driver.install_direct();
    progress.clear();
    _reconnects += driver.reconnects();
    // Directories may have added commands while the run went on.
    _objects.reset();
    // Only a transactional run that failed before its commit leaves the
    // target as it was.
    _target_touched = !result.refused_before_changes &&
                      !(_options.transactional && !result.ok() &&
                        (result.phase == PHASE_PREPARE || !result.archive_error.empty()));
    if (result.refused_before_changes && _observer != nullptr)
        _observer->refused_before_changes();
    if (_options.after_changes)
        _options.after_changes(_target_touched);
    if (may_start_again())
        return exit_status::failed;  // the caller starts again with the new package
    if (!_source->failure().empty())
        err << "error: " << _source->failure() << "\n";
    const std::vector<object_report> reports = parse_reports(lines.str());
    const bool stopped = result.stopped_after != 0;
    _stopped_early = stopped;
    print_reports(reports, out, stopped);
    const bool refused = report_refusals(out);
    if (!result.archive_error.empty())
        out << "error: " << result.archive_error << "\n";
    const size_t failed = failed_objects(reports, result.failures);
    const failure_counts failures = count_failures(reports, failed);
    print_messages(err, failures.files == file_count() || stopped ? &failures : nullptr);
    // What a run that stopped early did not come to.
    failure_counts untried;
    if (stopped) {
        const std::vector<package_object>& objects = package_objects();
        for (size_t i = static_cast<size_t>(result.stopped_after); i < objects.size(); ++i)
            if (!objects[i].removal)
                ++(objects[i].directory ? untried.directories : untried.files);
        out << "stopped after " << failures.text() << " failed the same way: " << untried.text()
            << " not tried\n";
    }
    const bool ok = result.ok() && !refused;

    // A transactional run that failed before its commit changed no
    // destination.
    const bool before_commit = _options.transactional && !result.ok() &&
                               (result.phase == PHASE_PREPARE || !result.archive_error.empty());
    if (before_commit) {
        out << (result.archive_error.empty() ? "staging failed" : "the package is damaged")
            << ": nothing was installed\n";
        return exit_status::failed;
    }
    if (result.refused_before_changes) {
        out << failures.text() << " refused the install before any change: nothing was installed\n";
        return exit_status::failed;
    }
    if (ok && _options.verbosity == 0)
        return exit_status::ok;
    const size_t files = file_count(), dirs = object_count() - files;
    out << "installed "
        << of_both(files - std::min(files, failures.files + untried.files), files,
                   dirs - std::min(dirs, failures.directories + untried.directories), dirs)
        << " into " << _options.target << (_options.transactional ? " (transactional" : " (direct");
    if (const int again = _reconnects + _source->own_reconnections(); again != 0) {
        out << ", " << again << " reconnections";
        if (_source->is_url())
            out << ", " << _source->bytes_fetched_twice() << " bytes fetched twice";
    }
    out << ")";
    if (failed != 0)
        out << "; " << failures.text() << " failed"
            << (_options.transactional ? " after staging" : "");
    if (!result.archive_error.empty())
        out << "; from a damaged package: check them with verify";
    else if (refused)
        out << "; file operations were refused";
    out << "\n";
    return ok ? exit_status::ok : exit_status::failed;
}

int package_run::verify(std::ostream& out, std::ostream& err) {
    scoped_env confine(_confined.get());
    print_header(out);
    size_t missing[2] = {0, 0}, differ[2] = {0, 0};
    env::current()->forget_resolutions();
    const std::vector<package_object>& objects = package_objects();
    // A directory that removes what the package does not name never
    // counts as being there; verifying removes nothing, so it is looked at
    // as a plain directory.
    for (const package_object& p : objects)
        if (p.directory && !p.removal)
            p.object->set_definition(ustring("remove_extraneous"), ustring("n"));
    // The files and directories compared ahead on several threads; what
    // they do not find identical is asked again below, in order.  A refusal
    // met ahead would be reported out of order: then every object is asked
    // again, as if none had been compared ahead.
    std::vector<cm_object*> compared;
    const bool none_refused = !_confined || _confined->refusals().empty();
    for (const package_object& p : objects)
        compared.push_back(p.removal || !none_refused ? nullptr : p.object);
    verify_ahead ahead(compared);
    if (none_refused && _confined && !_confined->refusals().empty()) {
        _confined->clear_refusals();
        ahead = verify_ahead(std::vector<cm_object*>());
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        const package_object& p = objects[i];
        if (p.removal)
            continue;
        cm_object* o = p.object;
        const char* state = "ok";
        std::string what;
        if (ahead.identical(i)) {
            // Found identical on its copy, without a message.
        } else if (!p.directory) {
            // A file or link is identical only when it exists, so one
            // comparison answers the common case.  Something else may stand
            // in its place (a file where a link should be, a copy where a
            // hard link was): its comparison names it, and that differs
            // rather than misses; only a difference that may be the
            // object's absence needs the second look.
            if (!o->is_identical(PHASE_EXECUTE)) {
                what = o->get_difference().to_mbcs();
                if ((what.empty() || what == "missing") && !o->is_existing(PHASE_EXECUTE)) {
                    what.clear();
                    state = "missing";
                    ++missing[0];
                } else {
                    state = "differs";
                    ++differ[0];
                }
            }
        } else if (!o->is_existing(PHASE_EXECUTE)) {
            state = "missing";
            ++missing[1];
        } else if (!o->is_identical(PHASE_EXECUTE)) {
            state = "differs";
            ++differ[1];
            what = o->get_difference().to_mbcs();
        }
        // Only what differs, unless more is asked for; nothing when quiet.
        if (_options.verbosity >= 2 || (_options.verbosity == 1 && state[0] != 'o')) {
            out << std::left << std::setw(9) << state << o->get_name().to_mbcs();
            if (!what.empty())
                out << ": " << what;
            out << "\n";
        }
    }
    const bool refused = report_refusals(out);
    print_messages(err, nullptr);
    const size_t files = file_count(), dirs = object_count() - files;
    const size_t bad = missing[0] + missing[1] + differ[0] + differ[1];
    if (_options.verbosity > 0 || refused) {
        out << of_both(files - missing[0] - differ[0], files, dirs - missing[1] - differ[1], dirs)
            << " verified";
        if (bad != 0)
            out << ": " << missing[0] + missing[1] << " missing, " << differ[0] + differ[1]
                << " different";
        if (refused)
            out << "; file operations were refused";
        out << "\n";
    }
    if (refused)
        return exit_status::failed;
    return bad == 0 ? exit_status::ok : exit_status::differences;
}

int package_run::remove(std::ostream& out, std::ostream& err) {
    scoped_env confine(_confined.get());
    print_header(out);
    env::current()->forget_resolutions();
    // The target itself stays: its directory object is passed over.  What
    // each object was before, to tell what the removal did.
    const pathname target = pathname(_options.target).make_absolute();
    const std::vector<package_object>& objects = package_objects();
    std::vector<bool> there(objects.size());
    std::set<std::string> destinations;
    for (size_t i = 0; i < objects.size(); ++i) {
        const pathname d = destination_of(*objects[i].object);
        destinations.insert(d.to_mbcs());
        if (objects[i].directory && pathname(d.make_absolute()) == target)
            objects[i].command->set_is_effective(0);
        there[i] = objects[i].object->is_existing(PHASE_EXECUTE) != 0;
    }
    std::ostringstream lines;
    const package_driver::outcome result = package_driver(_package, _source, lines).remove_direct();
    const std::vector<object_report> reports = parse_reports(lines.str());
    print_reports(reports, out);
    const bool refused = report_refusals(out);

    // Removed, not there to begin with, and kept, by kind.
    size_t all[2] = {0, 0}, removed[2] = {0, 0}, absent[2] = {0, 0};
    env::current()->forget_resolutions();
    for (size_t i = 0; i < objects.size(); ++i) {
        const package_object& p = objects[i];
        if (p.removal || !p.command->get_is_effective())
            continue;
        ++all[p.directory];
        const bool still = p.object->is_existing(PHASE_EXECUTE) != 0;
        if (!there[i])
            ++absent[p.directory];
        else if (!still)
            ++removed[p.directory];
        else if (p.directory)
            report_kept(destination_of(*p.object), destinations, out);
    }
    const size_t failed = failed_objects(reports, result.failures);
    const failure_counts failures = count_failures(reports, failed);
    print_messages(err, failures.files == file_count() ? &failures : nullptr, message_not_empty);
    const bool ok = result.ok() && !refused;
    if (ok && _options.verbosity == 0)
        return exit_status::ok;
    out << "removed " << of_both(removed[0], all[0], removed[1], all[1]) << " from "
        << _options.target;
    const size_t nothing = absent[0] + absent[1];
    if (removed[0] + removed[1] == 0 && failed == 0 && nothing == all[0] + all[1])
        out << ": the package is not installed there";
    else if (nothing != 0)
        out << " (" << nothing << (nothing == 1 ? " was" : " were") << " not there)";
    if (refused)
        out << "; file operations were refused";
    out << "\n";
    return ok ? exit_status::ok : exit_status::failed;
}

void package_run::report_kept(const pathname& dir, const std::set<std::string>& destinations,
                              std::ostream& out) const {
    // Only a directory that holds something the package does not own is
    // named; its parents stay because they hold it.
    std::vector<pathname> names;
    if (file(dir).list(names, ustring("*")) <= 0)
        return;
    for (const pathname& n : names) {
        if (destinations.count(dir.join(n).to_mbcs()) == 0) {
            out << "kept " << dir.to_mbcs() << ": it holds files the package does not own\n";
            return;
        }
    }
}

package_run::failure_counts package_run::count_failures(const std::vector<object_report>& reports,
                                                        size_t failed) const {
    const std::vector<package_object>& objects = package_objects();
    failure_counts counts;
    std::set<size_t> seen;
    size_t named = 0;
    for (const object_report& r : reports) {
        if (r.object == object_report::none || !seen.insert(r.object).second)
            continue;
        ++named;
        ++(objects[r.object].directory ? counts.directories : counts.files);
    }
    // Failures of commands the package did not start with (those a
    // directory added) count as files.
    if (failed > named)
        counts.files += failed - named;
    return counts;
}

std::string package_run::failure_counts::text() const {
    if (directories == 0)
        return counted(files, "file", "files");
    if (files == 0)
        return counted(directories, "directory", "directories");
    return counted(files, "file", "files") + " and " +
           counted(directories, "directory", "directories");
}

std::string package_run::staging_area_of(const std::string& path) const {
    for (const std::string& area : _staging_areas)
        if (path == area || path.rfind(area + "/", 0) == 0)
            return area;
    return std::string();
}

void package_run::print_messages(std::ostream& err, const failure_counts* every_file_failed,
                                 int hidden_number) const {
    std::vector<message_entry> entries;
    for (const message_entry& m : _package.get_messages().entries())
        if (m.number != hidden_number)
            entries.push_back(m);
    // The same message for every object, but for the path it names.
    auto same_cause = [](const message_entry& a, const message_entry& b) {
        return a.number == b.number && a.args.size() == b.args.size() &&
               std::equal(a.args.begin() + (a.args.empty() ? 0 : 1), a.args.end(),
                          b.args.begin() + (b.args.empty() ? 0 : 1));
    };
    const bool alike = every_file_failed != nullptr && entries.size() >= 2 &&
                       std::all_of(entries.begin(), entries.end(), [&](const message_entry& m) {
                           return same_cause(m, entries[0]);
                       });
    if (alike && _options.verbosity < 2) {
        const size_t failed = every_file_failed->files + every_file_failed->directories;
        err << "error " << spmessage::format(entries[0])
            << (_stopped_early ? " (the same for the first " : " (the same for all ")
            << (entries.size() == failed ? "" : std::to_string(entries.size()) + " of ")
            << every_file_failed->text() << ")\n";
    } else {
        for (const message_entry& m : entries)
            err << "error " << spmessage::format(m) << "\n";
    }
    // The service area itself, or temporary names in it, cannot be made.
    const int number = alike ? entries[0].number : 0;
    if ((number == 25 || number == 33) && !entries[0].args.empty()) {
        const std::string area = staging_area_of(entries[0].args[0]);
        if (!area.empty())
            err << "hint: the staging area " << area
                << " cannot be used; choose another with --staging-dir DIR (a directory below "
                   "each volume's root)\n";
    }
}
