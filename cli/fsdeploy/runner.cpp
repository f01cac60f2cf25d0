#include "cli/fsdeploy/runner.h"

#include <sys/statvfs.h>

#include <map>

#include "cli/fsdeploy/package_source.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/configuration.h"
#include "objects/phases.h"

namespace {

// The manifest is small; anything larger is not a manifest.
constexpr long max_manifest_size = 64L << 20;

const char* phase_name(int phase) {
    switch (phase) {
        case PHASE_EXECUTE:
            return "execute";
        case PHASE_PREPARE:
            return "prepare";
        case PHASE_COMMIT:
            return "commit";
        case PHASE_EXECUTE_END:
            return "execute end";
        case PHASE_PREPARE_END:
            return "prepare end";
        case PHASE_COMMIT_END:
            return "commit end";
        default:
            return "phase";
    }
}

}  // namespace

package_run::package_run(run_options options) : _options(std::move(options)) {}

package_run::~package_run() {
    // Objects may refer to the package's readers; drop them first.
    _manifest.objects.clear();
}

bool package_run::restart_stream_at(long offset) {
    if (!_source->reconnect(offset))
        return false;
    ++_reconnects;
    auto reader = std::make_unique<unzipping_channel>(_source);
    reader->set_bytes_read(offset);
    _package.set_reader(std::move(reader));
    _package.set_connected(1);
    return true;
}

bool package_run::open(std::string& error) {
    std::string why;
    if (!factory_registry::instance().load_library(_options.plugin, &why)) {
        error = "cannot load the plug-in " + _options.plugin + ": " + why;
        return false;
    }
    auto source = std::make_unique<package_source>(pathname(_options.package));
    if (!source->is_open()) {
        error = "cannot open the package " + _options.package;
        return false;
    }
    source->set_break_points(_options.breaks);
    _source = source.get();
    _package.set_raw_stream(std::move(source));
    _package.set_archive_path(pathname(_options.package));
    _package.set_reader(std::make_unique<unzipping_channel>(_source));
    _package.set_connected(1);
    if (!read_manifest(error))
        return false;
    _package.set_name(_manifest.name);
    _package.set_version(_manifest.version);

    for (auto& o : _manifest.objects)
        o->set_package(&_package);
    return build_roots(error) && check_carried_paths(error) && check_room(error);
}

namespace {

// The nearest existing directory at or above `path`.
pathname existing_ancestor(pathname path) {
    while (!path.is_root() && !path.is_empty() && !file(path).is_directory())
        --path;
    return path;
}

}  // namespace

bool package_run::build_roots(std::string& error) {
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
    _roots.allow_read(pathname(_options.package).make_absolute().to_mbcs());

    // The staging area of every volume that holds a destination.  A
    // destination's volume is that of its nearest existing directory.
    const ustring staging = base_configuration::get_var("staging_dir");
    std::map<std::string, bool> dirs, volumes;
    for (auto& o : _manifest.objects) {
        std::vector<carried_path> paths;
        o->get_carried_paths(paths);
        for (const carried_path& p : paths) {
            if (p.role != path_role::destination)
                continue;
            const std::string dir = p.path.get_parent().to_mbcs();
            if (!dirs.emplace(dir, true).second)
                continue;
            const pathname volume = existing_ancestor(pathname(dir)).get_volume();
            if (!volume.is_empty())
                volumes.emplace(volume.to_mbcs(), true);
        }
    }
    if (volumes.empty()) {
        const pathname volume = existing_ancestor(target).get_volume();
        if (!volume.is_empty())
            volumes.emplace(volume.to_mbcs(), true);
    }
    for (const auto& [volume, unused] : volumes) {
        (void)unused;
        const pathname area = pathname(volume).join(staging);
        if (!_roots.add(area.to_mbcs(), root_kind::staging)) {
            error = "the staging area " + area.to_mbcs() + " must not go up with \"..\"";
            return false;
        }
    }
    _confined = std::make_unique<confined_env>(_roots);
    return true;
}

bool package_run::check_carried_paths(std::string& error) {
    std::vector<cm_object*> objects;
    for (auto& o : _manifest.objects)
        objects.push_back(o.get());
    int count = 0;
    std::string problems = _roots.check_objects(objects, count);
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

bool package_run::check_room(std::string& error) {
    if (_options.command != run_command::install)
        return true;
    // Declared bytes per file system, found through the target and the
    // nearest existing directory of each destination.
    std::map<unsigned long, unsigned long long> need;
    std::map<unsigned long, std::string> where;
    std::map<std::string, unsigned long> device_of;
    for (auto& o : _manifest.objects) {
        std::vector<carried_path> paths;
        o->get_carried_paths(paths);
        if (paths.empty() || paths[0].role != path_role::destination)
            continue;
        const std::string dir = existing_ancestor(paths[0].path.get_parent()).to_mbcs();
        auto known = device_of.find(dir);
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

std::string package_run::check_archive_end() {
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        zip_entry* entry = reader->get_next_entry();
        const int code = reader->get_error();
        if (entry == nullptr && code == 0)
            return std::string();
        if (entry != nullptr)
            return "the package holds data after its last object (entry \"" +
                   entry->get_name().to_mbcs() + "\")";
        if (code == CHANNEL_NETWORK_ERROR && attempt < _options.max_attempts &&
            restart_stream_at(reader->get_bytes_read()))
            continue;
        return "the package's central directory is missing or damaged (error " +
               std::to_string(code) + "): the package stream is truncated or corrupt";
    }
}

bool package_run::report_refusals(std::ostream& out) {
    if (!_confined)
        return false;
    const auto refused = _confined->refusals();
    for (const confined_env::refusal& r : refused)
        out << "refused (" << r.call << "): " << r.path << ": " << r.why << "\n";
    return !refused.empty();
}

bool package_run::read_manifest(std::string& error) {
    std::string data;
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        zip_entry* entry = reader->get_next_entry();
        data.clear();
        if (entry != nullptr) {
            if (entry->get_name() != ustring(manifest_entry_name)) {
                error = "the package does not start with its manifest \"" +
                        std::string(manifest_entry_name) + "\"";
                return false;
            }
            unsigned char buffer[4096];
            int n;
            while ((n = reader->read(buffer, sizeof buffer)) > 0) {
                data.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
                if (static_cast<long>(data.size()) > max_manifest_size) {
                    error = "the package manifest is too large";
                    return false;
                }
            }
        }
        int code = reader->get_error();
        if (code == 0 && entry != nullptr)
            break;
        if (code == CHANNEL_NETWORK_ERROR && attempt < _options.max_attempts &&
            restart_stream_at(0)) {
            continue;
        }
        error = entry == nullptr && code == 0
                    ? "the package is empty"
                    : "cannot read the package manifest (error " + std::to_string(code) + ")";
        return false;
    }
    return decode_manifest(data, pathname(_options.target).make_absolute(), _manifest, error);
}

int package_run::add_with_resume(cm_object& o, int phase) {
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        // Where the object's entry header starts, unless it reads a new one.
        long header_start = reader->get_bytes_read();
        const zip_entry* before = reader->get_current_entry();
        long before_offset = before != nullptr ? before->get_header_offset() : -1;
        int rc = o.add(phase);
        if (rc != RC_NETWORK_ERROR || attempt >= _options.max_attempts)
            return rc;

        if (o.is_during_a_restart()) {
            // The object kept what arrived; the stream continues after it.
            if (!_source->reconnect(_package.get_current_offset()))
                return rc;
            ++_reconnects;
            _package.set_connected(1);
            continue;
        }
        if (_package.get_skipping()) {
            // The entry was passed over; the next one starts at the offset.
            _package.set_skipping(0);
            if (!restart_stream_at(_package.get_current_offset()))
                return rc;
            return rc;
        }
        const zip_entry* now = _package.get_reader()->get_current_entry();
        if (now != nullptr && now != before && now->get_header_offset() > before_offset) {
            header_start = now->get_header_offset();
        }
        if (!restart_stream_at(header_start))
            return rc;
    }
}

int package_run::run_phase(int phase, bool check, std::ostream& out) {
    int failures = 0;
    // Each phase resolves its paths afresh.
    env::current()->forget_resolutions();
    for (auto& o : _manifest.objects) {
        if (check) {
            int rc = o->check_add(phase);
            if (rc != RC_OK) {
                out << "refused (" << phase_name(phase) << ", code " << rc
                    << "): " << o->get_name().to_mbcs() << "\n";
                // Keep the stream in step for the objects that follow.
                if (phase == PHASE_EXECUTE || phase == PHASE_PREPARE)
                    o->skip_data();
                ++failures;
                continue;
            }
        }
        int rc = (phase == PHASE_EXECUTE || phase == PHASE_PREPARE) ? add_with_resume(*o, phase)
                                                                    : o->add(phase);
        if (rc != RC_OK) {
            out << "failed (" << phase_name(phase) << ", code " << rc
                << "): " << o->get_name().to_mbcs() << "\n";
            ++failures;
        }
    }
    return failures;
}

int package_run::install(std::ostream& out) {
    scoped_env confine(_confined.get());
    if (!_options.transactional) {
        int failures = run_phase(PHASE_EXECUTE, true, out);
        const std::string end = check_archive_end();
        failures += run_phase(PHASE_EXECUTE_END, false, out);
        const bool refused = report_refusals(out);
        if (!end.empty())
            out << "error: " << end << "\n";
        out << "installed " << object_count() - static_cast<size_t>(failures) << " of "
            << object_count() << " files into " << _options.target << " (direct";
        if (_reconnects)
            out << ", " << _reconnects << " reconnections";
        out << ")";
        if (!end.empty())
            out << ", from a damaged package: check them with verify";
        out << "\n";
        return failures == 0 && end.empty() && !refused ? 0 : 1;
    }
    int failures = run_phase(PHASE_PREPARE, true, out);
    // Nothing reaches a destination before the whole package arrived intact.
    const std::string end = failures == 0 ? check_archive_end() : std::string();
    if (!end.empty())
        out << "error: " << end << "\n";
    if (failures != 0 || !end.empty()) {
        // Nothing has reached the destinations: drop what was staged.
        env::current()->forget_resolutions();
        for (auto& o : _manifest.objects)
            o->remove(PHASE_PREPARE);
        report_refusals(out);
        out << "staging failed: nothing was installed\n";
        return 1;
    }
    failures += run_phase(PHASE_PREPARE_END, false, out);
    failures += run_phase(PHASE_COMMIT, true, out);
    failures += run_phase(PHASE_COMMIT_END, false, out);
    const bool refused = report_refusals(out);
    out << "installed " << object_count() << " files into " << _options.target << " (transactional";
    if (_reconnects)
        out << ", " << _reconnects << " reconnections";
    out << ")" << (failures || refused ? ", with failures" : "") << "\n";
    return failures == 0 && !refused ? 0 : 1;
}

int package_run::verify(std::ostream& out) {
    scoped_env confine(_confined.get());
    int bad = 0;
    env::current()->forget_resolutions();
    for (auto& o : _manifest.objects) {
        const char* state = !o->is_existing(PHASE_EXECUTE)    ? "missing"
                            : !o->is_identical(PHASE_EXECUTE) ? "differs"
                                                              : "ok";
        if (state[0] != 'o')
            ++bad;
        out << state << "  " << o->get_name().to_mbcs() << "\n";
    }
    const bool refused = report_refusals(out);
    out << object_count() - static_cast<size_t>(bad) << " of " << object_count()
        << " files verified\n";
    return bad == 0 && !refused ? 0 : 1;
}

int package_run::remove(std::ostream& out) {
    scoped_env confine(_confined.get());
    int failures = 0;
    env::current()->forget_resolutions();
    for (auto& o : _manifest.objects) {
        int rc = o->remove(PHASE_EXECUTE);
        if (rc != RC_OK && rc != RC_NOT_REMOVED) {
            out << "failed (remove, code " << rc << "): " << o->get_name().to_mbcs() << "\n";
            ++failures;
        }
    }
    const bool refused = report_refusals(out);
    out << "removed " << object_count() - static_cast<size_t>(failures) << " of " << object_count()
        << " files\n";
    return failures == 0 && !refused ? 0 : 1;
}

void package_run::print_messages(std::ostream& err) const {
    for (const message_entry& m : _package.get_messages().entries()) {
        err << "error " << spmessage::format(m) << "\n";
    }
}
