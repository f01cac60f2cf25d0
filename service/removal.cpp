// Removal of files, directories and trees, locked destinations, and the
// shared checks on the destination (existence, readability, age).
#include <cerrno>
#include <optional>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/trace.h"
#include "engine/strings/util.h"
#include "objects/file_system_object.h"
#include "objects/phase_path.h"

// Deletes an object's destination, which may be a file, a link, a directory or the matches of a
// pattern, and answers whether it exists, can be read or is newer. remove() switches on the phase,
// and the commit and after-reboot phases call it again with PHASE_EXECUTE for the deletion itself.
// A locked destination is renamed in the commit by backup_locked_file, which keeps the new name in
// _locked_backup. cleanup_locked_file deletes that file in PHASE_COMMIT_END, so the field must
// still hold the name by then.
void remove_empty_directory(pathname& path) {
    for (;;) {
        // Stepping up comes first, so the path passed in is itself never removed, only directories
        // above it. After /a/b/c/f is deleted the walk tries /a/b/c, then /a/b, then /a.
        --path;
        // A confined run stops at its roots: the target and whatever lies
        // above or beside it are never the package's to remove.
        if (path.is_empty() || path.is_root() || env::current()->is_boundary(path.mbcs_str()))
            return;
        file parent(path);
        // The first directory that is absent or cannot be removed ends the walk, and the ones
        // above it are not tried. This is no error: the caller gets no result.
        if (!parent.exists() || !parent.remove(0))
            return;
    }
}

// RC_OK also covers a destination that was gone already. RC_NOT_REMOVED is kept for a directory
// that stays in place while _descend_dirs is off; other failed deletions give RC_FAILED, and an
// unknown phase gives RC_BAD_PHASE.
int file_system_object::remove(int phase) {
    TRACE_SCOPE("file_system_object::remove");
    switch (phase) {
        case PHASE_EXECUTE: {
            const bool wildcards = _destination.contains_wildcards();
            const pathname target = checked_destination(_destination);
            file dest(target);
            if (!dest.exists()) {
                // Gone already; but a failed look-up proves nothing.
                if (dest.get_error() == ENOENT || dest.get_error() == ENOTDIR) {
                    return TRACE_RETURN(RC_OK);
                }
                TRACE_E("error deleting the file/directory '%s' ", _destination.mbcs_str());
                log_system_error(111, _destination, dest.get_error());
                return TRACE_RETURN(RC_FAILED);
            }
            const bool is_link = dest.is_link() != 0;
            // A symbolic link is removed as itself, never through to the
            // directory it points to.
            const bool is_dir = !is_link && dest.is_directory();
            // Plain files and links, including links to directories, are handled here. A
            // destination with wildcards skips this branch and the next one and goes to the
            // pattern removal at the end, whatever kind of entry the target is.
            if (!is_dir && !wildcards) {
                if (_rename_if_locked && dest.is_locked(0)) {
                    remove_locked_file();
                    TRACE_E("Scheduled remove of locked file failed");
                    return TRACE_RETURN(RC_FAILED);
                }
                if (!dest.remove(1)) {
                    TRACE_E("error deleting the file/directory '%s' ", _destination.mbcs_str());
                    log_system_error(111, _destination, dest.get_error());
                    return TRACE_RETURN(RC_FAILED);
                }
                if (_remove_empty_dirs) {
                    // The walk changes the path it is given, so it works on a copy and
                    // _destination keeps its value for later phases.
                    pathname walk(_destination);
                    remove_empty_directory(walk);
                }
                if (!_service_path.is_empty())
                    commit_cleanup();
                return TRACE_RETURN(RC_OK);
            }
            // Without _descend_dirs a directory may go only when it is empty, so its entries are
            // counted first: 0 deletes it, a positive count leaves it with message 168, and a
            // negative one means the listing failed.
            if (!wildcards && !_descend_dirs) {
                std::vector<pathname> entries;
                const int n = dest.list(entries, "*");
                if (n == 0) {
                    if (!dest.remove(1)) {
                        log_system_error(111, _destination, dest.get_error());
                        return TRACE_RETURN(RC_NOT_REMOVED);
                    }
                    if (_remove_empty_dirs) {
                        pathname walk(_destination);
                        remove_empty_directory(walk);
                    }
                    return TRACE_RETURN(RC_OK);
                }
                if (n < 0) {
                    // An unreadable directory cannot be shown to be empty.
                    log_system_error(111, _destination, dest.get_error());
                    return TRACE_RETURN(RC_NOT_REMOVED);
                }
                TRACE_W("Not able to delete the directory '%s': it is not empty",
                        _destination.mbcs_str());
                log_message(168, _destination);
                return TRACE_RETURN(RC_NOT_REMOVED);
            }
            const ustring pattern = wildcards ? _destination.get_file() : ustring("*");
            if (!dest.remove(pattern, _descend_dirs)) {
                TRACE_E("Cannot remove the directory tree '%s'", _destination.mbcs_str());
                log_system_error(111, target, dest.get_error());
                return TRACE_RETURN(RC_FAILED);
            }
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_PREPARE:
            if (!_service_path.is_empty()) {
                if (!commit_cleanup()) {
                    TRACE_E("error removing service area data");
                    return TRACE_RETURN(RC_FAILED);
                }
                // The path is cleared only after the cleanup succeeded. PHASE_COMMIT_END then
                // finds it empty and looks for no staging file; after a failure the path is still
                // known.
                _service_path = pathname();
            }
            return TRACE_RETURN(RC_OK);
        // A destination that is not locked is deleted at once. A locked one is moved aside, which
        // frees its name now and leaves the deletion of the moved file to PHASE_COMMIT_END.
        case PHASE_COMMIT: {
            TRACE_I("Testing to see if file is locked");
            if (!file(_destination).is_locked(0))
                return TRACE_RETURN(remove(PHASE_EXECUTE));
            TRACE_I("File '%s' *IS* locked", _destination.mbcs_str());
            if (!backup_locked_file()) {
                TRACE_E("Backup of locked file *FAILED*");
                return TRACE_RETURN(RC_FAILED);
            }
            return TRACE_RETURN(RC_OK);
        }
        case PHASE_BEFORE_REBOOT:
            return TRACE_RETURN(before_reboot_action(1) ? RC_OK : RC_FAILED);
        case PHASE_AFTER_REBOOT:
            // Running the deletion again does no harm: if the commit already deleted the
            // destination or moved it aside, the look-up ends in ENOENT and the result is RC_OK.
            return TRACE_RETURN(remove(PHASE_EXECUTE));
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
            return TRACE_RETURN(RC_OK);
        // The staging file goes first. If it cannot be deleted the phase fails before the moved
        // destination is touched, and _locked_backup still names that file.
        case PHASE_COMMIT_END: {
            // A removal stages nothing, so there is usually no staging file:
            // only something that is there needs deleting.
            if (!_service_path.is_empty()) {
                file staged(_service_path);
                if (!staged.remove(1) && staged.get_error() != ENOENT) {
                    TRACE_E("error deleting service file '%s'", _service_path.mbcs_str());
                    log_system_error(111, _service_path, staged.get_error());
                    return TRACE_RETURN(RC_FAILED);
                }
            }
            // The locked destination moved aside in the commit is not
            // needed any more.
            if (!cleanup_locked_file())
                return TRACE_RETURN(RC_FAILED);
            return TRACE_RETURN(RC_OK);
        }
        default:
            TRACE_F("wrong phase %d", phase);
            return TRACE_RETURN(RC_BAD_PHASE);
    }
}

int file_system_object::backup_locked_file() {
    TRACE_SCOPE("file_system_object::backup_locked_file");
    TRACE_I("backing up file '%s'", _destination.mbcs_str());
    const pathname parent = _destination.get_parent();
    // The new name is taken in the destination's own directory because a rename cannot cross file
    // systems.
    std::optional<pathname> name = file::get_temp_name(parent, "BK", 1);
    if (!name) {
        TRACE_E("error getting temporary file name under '%s'", parent.mbcs_str());
        log_message(33, parent);
        return TRACE_RETURN(0);
    }
    TRACE_I("Moving locked file to: '%s'", name->mbcs_str());
    file dest(_destination);
    if (!dest.rename_to(*name, 0)) {
        TRACE_E("Rename of locked file failed!");
        log_system_error(112, _destination, dest.get_error());
        // The placeholder made for the name is of no use now.
        file(*name).remove(0);
        return TRACE_RETURN(0);
    }
    // Recorded only once the rename has succeeded, so a failed backup does not give
    // cleanup_locked_file a new name to delete.
    _locked_backup = *name;
    return TRACE_RETURN(1);
}

// Returns 1 when there is nothing to delete, either because no name was recorded or because the
// file is gone. The name is not cleared afterwards, so a repeated call relies on ENOENT counting
// as success.
int file_system_object::cleanup_locked_file() {
    TRACE_SCOPE("file_system_object::cleanup_locked_file");
    if (!_locked_backup.is_empty()) {
        TRACE_I("Locked backup file found: '%s'. Attempting to delete...",
                _locked_backup.mbcs_str());
        file backup(_locked_backup);
        if (!backup.remove(1) && backup.get_error() != ENOENT) {
            TRACE_E("Failure removing locked backup file");
            log_system_error(111, _locked_backup, backup.get_error());
            return TRACE_RETURN(0);
        }
    }
    return TRACE_RETURN(1);
}

int file_system_object::remove_locked_file() {
    TRACE_SCOPE("file_system_object::remove_locked_file");
    TRACE_E("Looks like you are running on a not supported platform !!!");
    TRACE_E("<><><><><> QUITTING");
    log_message(310, _destination);
    return TRACE_RETURN(0);
}

int file_system_object::is_existing(int phase) {
    TRACE_SCOPE("file_system_object::is_existing");
    TRACE_I(
        "Checking existence of:\n\tdestination = '%s'\n\tservice     = '%s'\n\tphase       = %d",
        _destination.mbcs_str(), _service_path.mbcs_str(), phase);
    // No value means the phase is not a valid one and is traced as an error; an empty path means
    // there is nothing to look at in this phase. Both answer 0.
    const std::optional<pathname> path = phase_path(*this, phase, {.parent_of_pattern = true});
    if (!path) {
        TRACE_F("Wrong phase %d", phase);
        return TRACE_RETURN(0);
    }
    if (path->is_empty())
        return TRACE_RETURN(0);
    return TRACE_RETURN(file(*path).exists());
}

// RC_LOCKED is the only failure result, so a caller cannot tell a locked path from one without
// read permission.
int file_system_object::can_read() {
    TRACE_SCOPE("file_system_object::can_read");
    if (!file(checked_destination(_destination)).can_read()) {
        TRACE_E("The path '%s' does not have read permission or it is locked",
                _destination.mbcs_str());
        log_message(115, _destination);
        return TRACE_RETURN(RC_LOCKED);
    }
    return TRACE_RETURN(RC_OK);
}

int file_system_object::is_newer() {
    TRACE_SCOPE("file_system_object::is_newer");
    const long on_disk = file(_destination).last_write_time();
    // A negative time means it could not be read. The answer is then 0, so 0 does not prove that
    // the destination is older.
    if (on_disk < 0)
        return TRACE_RETURN(0);
    // The stored time is the reference unless _remote is set; then the source's time is read
    // afresh from the file system.
    long reference = _last_write_time;
    if (_remote) {
        reference = file(_source).last_write_time();
        if (reference < 0)
            return TRACE_RETURN(0);
    }
    // Equal times do not count as newer: 1000 against 1000 gives 0, 1001 against 1000 gives 1.
    return TRACE_RETURN(on_disk > reference ? 1 : 0);
}
