// Checks and queries of cm_directory: whether an add or a remove can go
// ahead (and the commands they schedule), whether the directory on disk
// exists or is identical, and the small queries on the source.
#include <memory>
#include <typeinfo>

#include "directory/cm_directory.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "engine/run/variable_list.h"
#include "objects/disk_attributes.h"
#include "objects/phase_path.h"
#include "service/package_key.h"

namespace {

// A directory at `path`; false for anything else or nothing.
bool is_directory_at(const pathname& path) {
    return !path.is_empty() && file(path).is_directory() != 0;
}

}  // namespace

pathname cm_directory::substituted_source() const {
    if (_package == nullptr)
        return _source;
    return _package->get_variables().substitute_variables(_source);
}

ustring cm_directory::get_name() {
    const bool preparing =
        _package != nullptr && _package->get_operation_name() == ustring("prepare");
    ustring name("directory ");
    name += _source;
    name += ustring(" ");
    name += preparing ? _service_path : _destination;
    return name;
}

int cm_directory::check_if_directory() {
    TRACE_SCOPE("cm_directory::check_if_directory");
    return TRACE_RETURN(file(substituted_source()).is_directory() != 0 ? 1 : 0);
}

long cm_directory::load_modification_time() const {
    TRACE_SCOPE("cm_directory::load_modification_time");
    const pathname source = substituted_source();
    TRACE_I("on dir %s ", _source.mbcs_str());
    return file(source).last_write_time();
}

int cm_directory::check_add(int phase) {
    TRACE_SCOPE("cm_directory::check_add");
    TRACE_I("checking if _destination is valid...");
    if (!_destination.is_valid()) {
        TRACE_W("_destination is invalid");
        log_message(254, _destination);
        return TRACE_RETURN(RC_FAILED);
    }
    switch (phase) {
        case PHASE_EXECUTE:
        case PHASE_COMMIT:
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT: {
            // The volume look-up is shared with staging and remembered for
            // the phase: the directories of a package share few parents.
            const pathname volume = volume_of(_destination);
            if (file(_destination).is_file() != 0 || volume.is_empty() ||
                file(volume).exists() == 0) {
                TRACE_W("Target directory '%s' cannot be created", _destination.mbcs_str());
                log_message(225, _destination);
                return TRACE_RETURN(RC_FAILED);
            }
            if (_remove_extraneous != 0)
                return TRACE_RETURN(schedule_extraneous_removals());
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_PREPARE: {
            file staged(_service_path);
            if (!_service_path.is_empty() && staged.exists() != 0 && staged.is_file() != 0) {
                TRACE_W("a file %s exists in service area", _service_path.mbcs_str());
                log_message(126, _service_path);
                return TRACE_RETURN(RC_FAILED);
            }
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
        case PHASE_COMMIT_END:
            return TRACE_RETURN(RC_OK);
        default:
            return TRACE_RETURN(RC_FAILED);
    }
}

int cm_directory::is_existing(int phase) {
    TRACE_SCOPE("cm_directory::is_existing");
    switch (place_of_phase(phase, phase_rule::directory)) {
        case phase_place::destination: {
            if (_destination.contains_wildcards())
                return TRACE_RETURN(is_directory_at(_destination.get_parent()) ? 1 : 0);
            // A remote tree and a directory that removes what the package
            // does not name never count as being there already.
            if (_remove_extraneous != 0 || is_remote_tree())
                return TRACE_RETURN(0);
            return TRACE_RETURN(is_directory_at(_destination) ? 1 : 0);
        }
        case phase_place::service:
            return TRACE_RETURN(is_directory_at(_service_path) ? 1 : 0);
        default:
            return TRACE_RETURN(0);
    }
}

int cm_directory::is_identical(int phase) {
    TRACE_SCOPE("cm_directory::is_identical");
    const phase_place place = place_of_phase(phase, phase_rule::directory);
    if (place == phase_place::none)
        return TRACE_RETURN(0);
    // The staging phases compare the staged directory, as if it were the
    // destination (PHASE_PREPARE looks at the destination only for its
    // existence).
    if (phase == PHASE_PREPARE || place == phase_place::service) {
        cm_directory copy(*this);
        copy.set_destination(_service_path);
        return TRACE_RETURN(copy.is_identical(PHASE_EXECUTE));
    }
    // A plain directory that is looked for at its destination is looked at
    // once: the status that tells it is a directory also gives the mode and
    // owner it is compared by.
    if (typeid(*this) == typeid(cm_directory) && place == phase_place::destination &&
        !_destination.contains_wildcards() && _remove_extraneous == 0 && !is_remote_tree()) {
        file target(_destination);
        if (_destination.is_empty() || !target.hold_status() || !target.is_directory()) {
            TRACE_I("file  %s is not existing", _source.mbcs_str());
            return TRACE_RETURN(0);
        }
        file_system_object facts;
        read_disk_attributes(target, *this, facts);
        return TRACE_RETURN(equal_attributes(facts) != 0 ? 1 : 0);
    }
    if (is_existing(phase) == 0) {
        TRACE_I("file  %s is not existing", _source.mbcs_str());
        return TRACE_RETURN(0);
    }
    std::unique_ptr<cm_object> snapshot(get_object());
    auto* disk = dynamic_cast<file_system_object*>(snapshot.get());
    if (disk == nullptr)
        return TRACE_RETURN(0);
    const bool same = is_existing(phase) != 0 && equal_attributes(*disk) != 0;
    return TRACE_RETURN(same ? 1 : 0);
}

int compare_ustrings(const void* a, const void* b) {
    const ustring* left = *static_cast<const ustring* const*>(a);
    const ustring* right = *static_cast<const ustring* const*>(b);
    return left->compare(*right, 0);
}
