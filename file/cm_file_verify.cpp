// Checks and queries of cm_file: whether an add or a remove can go ahead,
// and whether the file on disk exists, is identical or is newer.
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <typeinfo>

#include "engine/archive/crc.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/files/file.h"
#include "engine/run/trace.h"
#include "engine/run/variable_list.h"
#include "file/cm_file.h"
#include "objects/disk_attributes.h"
#include "objects/phase_path.h"
#include "service/check_file.h"
#include "service/package_key.h"

namespace {

// Outcomes of check_base_file_crc as a check result, with their messages.
// 0 when the base file is usable.
template <typename Log>
int base_file_result(int crc_check, Log&& log) {
    switch (crc_check) {
        case 1:
        case 3:
            log(434);
            return RC_FAILED;
        case 2:
            log(430);
            return RC_LOCKED;
        default:
            return RC_OK;
    }
}

// A directory at the destination stops an add or a remove around a reboot
// (message 21).  Traced under the caller's scope.
template <typename Log>
bool directory_in_active_area(const pathname& destination, const trace_scope& trace_scope_,
                              Log&& log) {
    if (!file(destination).is_directory())
        return false;
    TRACE_W("a directory '%s' exists in active area", destination.mbcs_str());
    log(21);
    return true;
}

// "YYYY-MM-DD hh:mm:ss" of a time in seconds, local time.
std::string time_stamp_text(long seconds) {
    char buffer[60] = {0};
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts = {};
    if (localtime_r(&t, &parts) != nullptr) {
        strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    }
    return buffer;
}

// The largest piece read at once when the content of a file is checked.
constexpr size_t largest_piece = size_t{1} << 20;

// The CRC-32 of the file at `path`, read through one descriptor in pieces
// as large as the file (`size_hint` bytes are expected; at most
// largest_piece at once): a small file takes one read.  A read that gives
// fewer bytes than asked for and brings the count to the size expected has
// met the file's end (a regular file gives less only there), so no read is
// made to find it; a file of another size is read until a read gives
// nothing.  Like perform_crc, the CRC of what could be read: of nothing
// when the file cannot be opened.
uint32_t content_crc(const pathname& path, long long size_hint) {
    uint32_t crc = crc32_initial;
    fd_guard fd(
        env::current()->open(path.mbcs_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.get() < 0)
        return crc;
    const size_t piece = static_cast<size_t>(
        std::clamp<long long>(size_hint + 1, 4096, static_cast<long long>(largest_piece)));
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(piece);
    long long total = 0;
    for (;;) {
        const ssize_t n = env::current()->read(fd.get(), buffer.get(), piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        crc = crc32_update(crc, buffer.get(), static_cast<size_t>(n));
        total += n;
        if (static_cast<size_t>(n) < piece && total == size_hint)
            break;
    }
    return crc;
}

// Whether `path` is a regular file (links followed) that no interrupted
// write left behind: a check file beside it says that the last write of
// the path never ended.  `target` (a file of `path`) keeps the status read.
bool regular_file_at(const pathname& path, file& target) {
    if (path.is_empty() || !target.hold_status() || !target.is_file())
        return false;
    return check_file::exists_for(path) == 0;
}

// The times, size, mode and owner of the file whose status `target` holds,
// as the snapshot of the file (get_object) would describe them.
void read_disk_facts(file& target, const file_system_object& defined, file_system_object& facts) {
    facts.set_modification_time(static_cast<int32_t>(target.last_write_time()));
    facts.set_file_size(static_cast<int32_t>(target.get_size()));
    read_disk_attributes(target, defined, facts);
}

}  // namespace

bool cm_file::refuse_if_locked() {
    if (file(_destination).is_locked(0) == 0)
        return false;
    log_message(116, _destination);
    return true;
}

int cm_file::check_add(int phase) {
    TRACE_SCOPE("cm_file::check_add");
    TRACE_I("checking if _destination is valid...");
    if (!_destination.is_valid()) {
        TRACE_W("_destination is invalid");
        log_message(254, _destination);
        return TRACE_RETURN(RC_FAILED);
    }
    auto log_destination = [this](int number) { log_message(number, _destination); };
    switch (phase) {
        case PHASE_EXECUTE: {
            const int base = base_file_result(check_base_file_crc(), log_destination);
            if (base != RC_OK)
                return TRACE_RETURN(base);
            if (!_rename_if_locked && writes_behind()) {
                // The worker that writes the file looks for locks before it
                // opens the destination, and refuses it as this check would.
                _lock_probe_left = true;
                return TRACE_RETURN(RC_OK);
            }
            file dest(_destination);
            if (dest.is_locked(0)) {
                TRACE_I("File is locked");
                if (!_rename_if_locked) {
                    log_message(116, _destination);
                    return TRACE_RETURN(RC_LOCKED);
                }
                TRACE_I("rename_if_locked is set. File will be renamed during the execute phase");
                if (!dest.can_rename()) {
                    TRACE_E("The file cannot be renamed/overridden");
                    log_message(309, _destination);
                    return TRACE_RETURN(RC_LOCKED);
                }
            }
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_PREPARE: {
            // The staged file goes below the service area of the
            // destination's volume, into the package's service directory
            // that prepare() finds or makes; it is created there as a new
            // file, and a name another staging holds is settled then.  So
            // nothing stands where it will be staged that a look now could
            // find locked: the place is checked as a path only.  A delta's
            // base file stays at the destination and is checked there.
            const int base = base_file_result(check_base_file_crc(), log_destination);
            if (base != RC_OK)
                return TRACE_RETURN(base);
            const pathname staged =
                init_service_path().join(path_below_volume(_destination, volume_of(_destination)));
            if (!staged.is_valid()) {
                TRACE_W("the staging path is invalid");
                log_message(254, staged);
                return TRACE_RETURN(RC_FAILED);
            }
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_COMMIT:
            return TRACE_RETURN(RC_OK);
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT: {
            if (!file(_destination.get_volume()).exists()) {
                TRACE_W("Target directory '%s' cannot be created", _destination.mbcs_str());
                log_message(225, _destination);
                return TRACE_RETURN(RC_FAILED);
            }
            if (directory_in_active_area(_destination, trace_scope_, log_destination))
                return TRACE_RETURN(RC_FAILED);
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
        case PHASE_COMMIT_END:
            return TRACE_RETURN(RC_OK);
        default:
            return TRACE_RETURN(RC_BAD_PHASE);
    }
}

int cm_file::check_remove(int phase) {
    TRACE_SCOPE("cm_file::check_remove");
    auto log_destination = [this](int number) { log_message(number, _destination); };
    switch (phase) {
        case PHASE_EXECUTE:
            if (file(_destination).is_locked(0)) {
                TRACE_W("File is locked");
                if (_rename_if_locked) {
                    TRACE_I(
                        "rename_if_locked is set. File will be renamed during the execute phase");
                    return TRACE_RETURN(RC_OK);
                }
                if (_package == nullptr || !_package->any_lock_deferral()) {
                    log_message(116, _destination);
                } else {
                    TRACE_W("the file should be locked and will be moved later !!!");
                }
                return TRACE_RETURN(RC_LOCKED);
            }
            return TRACE_RETURN(RC_OK);
        case PHASE_PREPARE:
        case PHASE_COMMIT:
            return TRACE_RETURN(RC_OK);
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT:
            if (directory_in_active_area(_destination, trace_scope_, log_destination))
                return TRACE_RETURN(RC_FAILED);
            return TRACE_RETURN(RC_OK);
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
        case PHASE_COMMIT_END:
            return TRACE_RETURN(RC_OK);
        default:
            return TRACE_RETURN(RC_BAD_PHASE);
    }
}

int cm_file::is_existing(int phase) {
    TRACE_SCOPE("cm_file::is_existing");
    const std::optional<pathname> chosen = phase_path(*this, phase);
    if (!chosen) {
        TRACE_F("Wrong phase %d", phase);
        return TRACE_RETURN(0);
    }
    file target(*chosen);
    return TRACE_RETURN(regular_file_at(*chosen, target) ? 1 : 0);
}

int cm_file::is_identical(int phase) {
    TRACE_SCOPE("cm_file::is_identical");
    const std::optional<pathname> path = phase_path(*this, phase);
    if (!path) {
        TRACE_F("Illegal phase found %d", phase);
        return TRACE_RETURN(0);
    }
    _difference.clear();
    if (place_of_phase(phase) == phase_place::service) {
        // The staged file is compared, as if it were the destination.
        cm_file copy(*this);
        copy.set_destination(*path);
        const int same = copy.is_identical(PHASE_EXECUTE);
        _difference = copy._difference;
        return TRACE_RETURN(same);
    }
    // A plain file is looked at once: the status that tells it exists also
    // gives the times, size and mode it is compared by.  A link that is
    // followed answers both questions its own way.
    const bool plain = typeid(*this) == typeid(cm_file);
    file target(*path);
    if (plain ? !regular_file_at(*path, target) : !is_existing(phase)) {
        TRACE_I("file  %s is not existing", _destination.mbcs_str());
        _difference = ustring("missing");
        return TRACE_RETURN(0);
    }
    file_system_object facts;
    std::unique_ptr<cm_object> snapshot;
    const file_system_object* disk = &facts;
    if (plain) {
        read_disk_facts(target, *this, facts);
    } else {
        snapshot.reset(get_object());
        disk = dynamic_cast<file_system_object*>(snapshot.get());
    }
    if (disk == nullptr) {
        TRACE_F("Failure to get target file while it exists");
        return TRACE_RETURN(0);
    }
    time_values disk_times;
    disk->get_time(disk_times);
    TRACE_I("_last_write_time = %d; target_file->_last_write_time = %d", _last_write_time,
            disk_times.last_write_time);
    const int64_t difference =
        static_cast<int64_t>(_last_write_time) - static_cast<int64_t>(disk_times.last_write_time);
    if (difference >= 2 || difference <= -2) {
        _difference = ustring("modification time " + std::to_string(disk_times.last_write_time) +
                              ", the package has " + std::to_string(_last_write_time));
        return TRACE_RETURN(0);
    }
    if (_file_size != disk->get_file_size()) {
        TRACE_I("not equal attributes || not same size");
        _difference = ustring("size " + std::to_string(disk->get_file_size()) +
                              " bytes, the package has " + std::to_string(_file_size));
        return TRACE_RETURN(0);
    }
    if (!equal_attributes(*disk)) {
        TRACE_I("not equal attributes || not same size");
        _difference = ustring("mode or owner");
        return TRACE_RETURN(0);
    }
    if (_verify_crc && content_crc(_destination, _file_size) != _crc) {
        _difference = ustring("content (its CRC-32 is not the package's)");
        return TRACE_RETURN(0);
    }
    return TRACE_RETURN(1);
}

int cm_file::is_newer() {
    TRACE_SCOPE("cm_file::is_newer");
    ustring version = _file_version;
    if (_remote)
        version = file(_source).get_version();
    if (version.is_empty()) {
        TRACE_I("File Version not supported. Compare modification times...");
        return TRACE_RETURN(file_system_object::is_newer());
    }
    const ustring on_disk = file(_destination).get_version();
    TRACE_I("Source File Version is: '%s', Destination File Version is: '%s'", version.mbcs_str(),
            on_disk.mbcs_str());
    return TRACE_RETURN(on_disk.compare(version) > 0 ? 1 : 0);
}

int cm_file::check_base_file_crc() {
    TRACE_SCOPE("cm_file::check_base_file_crc");
    if (_base_crc == 0)
        return TRACE_RETURN(0);
    if (!file(_destination).exists()) {
        TRACE_I("file '%s' not found", _destination.mbcs_str());
        return TRACE_RETURN(1);
    }
    TRACE_I("checking CRC value for target file '%s'", _destination.mbcs_str());
    const uint32_t crc = static_cast<uint32_t>(perform_crc(_destination));
    if (crc == 0) {
        TRACE_I("unable to compute CRC for file '%s' (it maybe locked in reading)",
                _destination.mbcs_str());
        return TRACE_RETURN(2);
    }
    if (crc != _base_crc) {
        TRACE_E("Invalid crc value for file '%s' calculated=%d, expected=%d",
                _destination.mbcs_str(), static_cast<int>(crc), static_cast<int>(_base_crc));
        return TRACE_RETURN(3);
    }
    return TRACE_RETURN(0);
}

long cm_file::get_size() {
    TRACE_SCOPE("cm_file::get_size");
    const long long size = file(_source).get_size();
    if (size < 1) {
        TRACE_W("get_size() returned %d for file %s", static_cast<int>(size), _source.mbcs_str());
        return 0;
    }
    return static_cast<long>(size);
}

long cm_file::load_modification_time() const {
    TRACE_SCOPE("cm_file::load_modification_time");
    pathname source(_source);
    if (_package != nullptr)
        source = _package->get_variables().substitute_variables(_source);
    TRACE_I("on file %s ", _source.mbcs_str());
    return file(source).last_write_time();
}

ustring cm_file::get_name() {
    const bool preparing =
        _package != nullptr && _package->get_operation_name() == ustring("prepare");
    ustring name("file ");
    name += preparing ? _service_path : _destination;
    if (get_detail()) {
        char detail[120];
        snprintf(detail, sizeof detail, " [%s][%ld]", time_stamp_text(_last_write_time).c_str(),
                 static_cast<long>(_file_size));
        name += ustring(detail);
    }
    return name;
}

ustring cm_file::get_log(int) {
    return get_name();
}
