#include "cli/fsdeploy/runner.h"

#include "cli/fsdeploy/package_source.h"
#include "engine/factory.h"
#include "engine/unzipping_channel.h"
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

    pathname root = pathname(_options.target).make_absolute();
    for (auto& o : _manifest.objects) {
        // A package installs below its target and nowhere else.
        // The display name of a file object is "file " and its destination.
        ustring name = o->get_name();
        size_t blank = name.find(u' ');
        pathname destination =
            pathname(blank == ustring::npos ? name : name.substr(blank + 1)).make_absolute();
        if (destination == root || !destination.is_subpath_of(root)) {
            error = "the package would write outside the target: " + o->get_name().to_mbcs();
            return false;
        }
        o->set_package(&_package);
    }
    return true;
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
    if (!_options.transactional) {
        int failures = run_phase(PHASE_EXECUTE, true, out);
        failures += run_phase(PHASE_EXECUTE_END, false, out);
        out << "installed " << object_count() - static_cast<size_t>(failures) << " of "
            << object_count() << " files into " << _options.target << " (direct";
        if (_reconnects)
            out << ", " << _reconnects << " reconnections";
        out << ")\n";
        return failures == 0 ? 0 : 1;
    }
    int failures = run_phase(PHASE_PREPARE, true, out);
    if (failures != 0) {
        // Nothing has reached the destinations: drop what was staged.
        for (auto& o : _manifest.objects)
            o->remove(PHASE_PREPARE);
        out << "staging failed: nothing was installed\n";
        return 1;
    }
    failures += run_phase(PHASE_PREPARE_END, false, out);
    failures += run_phase(PHASE_COMMIT, true, out);
    failures += run_phase(PHASE_COMMIT_END, false, out);
    out << "installed " << object_count() << " files into " << _options.target << " (transactional";
    if (_reconnects)
        out << ", " << _reconnects << " reconnections";
    out << ")" << (failures ? ", with failures" : "") << "\n";
    return failures == 0 ? 0 : 1;
}

int package_run::verify(std::ostream& out) {
    int bad = 0;
    for (auto& o : _manifest.objects) {
        const char* state = !o->is_existing(PHASE_EXECUTE)    ? "missing"
                            : !o->is_identical(PHASE_EXECUTE) ? "differs"
                                                              : "ok";
        if (state[0] != 'o')
            ++bad;
        out << state << "  " << o->get_name().to_mbcs() << "\n";
    }
    out << object_count() - static_cast<size_t>(bad) << " of " << object_count()
        << " files verified\n";
    return bad == 0 ? 0 : 1;
}

int package_run::remove(std::ostream& out) {
    int failures = 0;
    for (auto& o : _manifest.objects) {
        int rc = o->remove(PHASE_EXECUTE);
        if (rc != RC_OK && rc != RC_NOT_REMOVED) {
            out << "failed (remove, code " << rc << "): " << o->get_name().to_mbcs() << "\n";
            ++failures;
        }
    }
    out << "removed " << object_count() - static_cast<size_t>(failures) << " of " << object_count()
        << " files\n";
    return failures == 0 ? 0 : 1;
}

void package_run::print_messages(std::ostream& err) const {
    for (const message_entry& m : _package.get_messages().entries()) {
        err << "error " << spmessage::format(m) << "\n";
    }
}
