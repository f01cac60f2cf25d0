// cm_directory::add in every phase, skip_data, and the attributes a
// directory gets again once its contents are in place.
#include <fcntl.h>

#include "directory/cm_directory.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/channels/channel.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "engine/strings/util.h"
#include "objects/attributes.h"

namespace {

// The phases of add and their steps trace as add itself.
struct add_trace {
    const char* function() const { return "cm_directory::add"; }
};

// What a directory needs so that entries can be made in it.
constexpr uint32_t owner_write_search = UNIX_OWNER_WRITE | UNIX_OWNER_EXECUTE;

}  // namespace

int cm_directory::add(int phase) {
    TRACE_SCOPE("cm_directory::add");
    int rc = RC_OK;
    switch (phase) {
        case PHASE_EXECUTE:
            rc = add_execute();
            break;
        case PHASE_PREPARE: {
            cm_directory copy(*this);
            rc = add_prepare(copy);
            break;
        }
        case PHASE_COMMIT: {
            cm_directory copy(*this);
            rc = add_commit(copy);
            break;
        }
        case PHASE_BEFORE_REBOOT:
            rc = before_reboot_action(0) != 0 ? RC_OK : RC_FAILED;
            break;
        case PHASE_AFTER_REBOOT: {
            // The commit runs on a copy that keeps the service path, so the
            // object itself does not change.
            cm_directory copy(*this);
            copy._service_path = _service_path;
            rc = copy.add(PHASE_COMMIT);
            break;
        }
        case PHASE_EXECUTE_END:
            rc = add_execute_end();
            break;
        case PHASE_PREPARE_END:
        case PHASE_BACKUP:
            break;
        case PHASE_COMMIT_END:
            rc = add_commit_end();
            break;
        default:
            TRACE_W("failure , bad phase");
            rc = RC_FAILED;
            break;
    }
    return TRACE_RETURN(rc);
}

int cm_directory::create_parent_dirs() {
    const add_trace trace_scope_{};
    TRACE_I("_create_dirs flag is set");
    const pathname parent = _destination.get_parent();
    if (parent.is_empty())
        return 1;
    file dir(parent);
    if (dir.mk_tree() != 0)
        return 1;
    const int err = dir.get_error();
    TRACE_E("error creating '%s'. errno = %d", parent.mbcs_str(), err);
    log_message(25, parent, dec(err));
    return 0;
}

int cm_directory::make_unpacked_destination() {
    // Most directories of a package are new, and their parents were made
    // by the entries before them: no look first.
    env* e = env::current();
    bool made = e->mkdir(_destination.mbcs_str(), 0777) == 0;
    if (!made && errno == ENOENT && _create_dirs != 0) {
        if (create_parent_dirs() == 0)
            return 0;
        made = e->mkdir(_destination.mbcs_str(), 0777) == 0;
    }
    if (!made)
        file(_destination).reset_attributes();
    return make_destination(made);
}

int cm_directory::make_destination(bool made) {
    const add_trace trace_scope_{};
    file dest(_destination);
    if (!made && dest.mk_dir() == 0) {
        const int err = dest.get_error();
        TRACE_E("error creating '%s'. errno = %d", _destination.mbcs_str(), err);
        log_message(25, _destination, dec(err));
        return 0;
    }
    if (_destination.is_root()) {
        TRACE_I("Attempting to set attributes on the root drive. Just reload attributes...");
        load_target_attributes();
        return 1;
    }
    return write_attributes_for_contents();
}

int cm_directory::write_attributes_for_contents() {
    // The directory is opened once (a final link not followed) and given
    // its attributes through the descriptor, which leaves alone an owner,
    // a group or a mode it has already; one that cannot be opened so gets
    // them by its path.
    fd_guard dir(env::current()->open(
        _destination.mbcs_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0));
    file target(_destination, dir.get());
    if (write_attributes_to(target) == 0)
        return 0;
    // The directory's own mode may not let its contents be written (0555):
    // until the end phase gives it that mode for good, its owner may write
    // and search it.
    if ((_unix_file_attributes & owner_write_search) != owner_write_search &&
        target.set_attributes(_unix_file_attributes | owner_write_search) == 0)
        return 0;
    return 1;
}

int cm_directory::finish_attributes() {
    const add_trace trace_scope_{};
    if (_destination.is_root() || _destination.contains_wildcards())
        return 1;
    file dest(_destination);
    // One look answers whether it is a directory and what mode it has.
    if (dest.hold_status() == 0 || dest.is_directory() == 0)
        return 1;  // nothing was made here (a commit with nothing staged)
    if (_unix_file_attributes != 0 && dest.set_attributes(_unix_file_attributes) == 0) {
        TRACE_E("Cannot set attributes on '%s'", _destination.mbcs_str());
        return 0;
    }
    // Times the definition does not give are left as the disk has them.
    if ((_last_access_time != 0 || _last_write_time != 0) &&
        dest.set_time_stamps(_last_access_time, _last_write_time) == 0) {
        TRACE_E("Cannot set the times of '%s'", _destination.mbcs_str());
        return 0;
    }
    return 1;
}

int cm_directory::add_execute() {
    const add_trace trace_scope_{};
    // A directory from the package makes its parents only when they are
    // missing (make_unpacked_destination).
    if (_remote != 0 && _create_dirs != 0 && create_parent_dirs() == 0) {
        skip_data();
        return RC_FAILED;
    }
    if (_remote != 0) {
        // A tree (or a pattern) first puts a command for each entry of its
        // source after its own; the directory itself is then installed
        // like a single remote directory.  The entries are made from the
        // definition as it is, before the attributes read below become
        // part of it.
        if (is_remote_tree() && expand_remote() != RC_OK)
            return RC_FAILED;
        if (load_attributes(_source) == 0) {
            TRACE_E("error getting source file attrs on file %s,rc=%d", _source.mbcs_str(), 0);
            skip_data();
            return RC_FAILED;
        }
        if (make_destination() == 0) {
            skip_data();
            return RC_FAILED;
        }
    } else {
        TRACE_I("unzipping directory is %s", _destination.mbcs_str());
        unzipping_channel* reader = _package != nullptr ? _package->get_reader() : nullptr;
        if (reader == nullptr) {
            TRACE_E("no package archive to read the directory entry of '%s' from",
                    _destination.mbcs_str());
            return RC_FAILED;
        }
        if (reader->get_next_directory_entry() != nullptr && make_unpacked_destination() == 0)
            return RC_FAILED;
        const int err = reader->get_error();
        if (err != 0) {
            TRACE_I("\n error reading nex_entry, error=%d", err);
            if (err == CHANNEL_NETWORK_ERROR) {
                TRACE_I("\n network error");
                return RC_NETWORK_ERROR;
            }
            return RC_FAILED;
        }
    }
    // Staging left by an earlier PHASE_PREPARE is not needed any more.
    if (!_service_path.is_empty() && commit_cleanup() != 0)
        _service_path.clear();
    return RC_OK;
}

int cm_directory::add_prepare(cm_directory& copy) {
    const add_trace trace_scope_{};
    if (prepare() == 0) {
        TRACE_E("error preparing the add for cm_directory object");
        return RC_FAILED;
    }
    copy._destination = _service_path;
    if (_remote != 0) {
        if (is_remote_tree()) {
            // The commands for the entries are this object's; the copy
            // stages the source directory itself.
            if (expand_remote() != RC_OK)
                return RC_FAILED;
            copy._source = _source;
        }
        // The commit and the end phase give the destination what the
        // source has.
        if (load_attributes(_source) == 0) {
            TRACE_E("error getting source file attrs on file %s,rc=%d", _source.mbcs_str(), 0);
            return RC_FAILED;
        }
    }
    copy.set_unix_attributes(_unix_file_attributes);
    copy._descend_dirs = 0;
    return copy.add(PHASE_EXECUTE);
}

bool cm_directory::in_commit_or_verify_container() const {
    if (_container == nullptr)
        return false;
    const ustring& name = _container->get_name();
    return name == ustring("commit") || name == ustring("verify");
}

int cm_directory::add_commit(cm_directory& copy) {
    const add_trace trace_scope_{};
    TRACE_I("commit phase");
    if (_create_dirs != 0) {
        TRACE_I("attempting to create intermediate directories");
        if (create_parent_dirs() == 0)
            return RC_FAILED;
    }
    file staged(_service_path);
    if (_service_path.is_empty() || staged.exists() == 0) {
        TRACE_W("Service file '%s' does not exist", _service_path.mbcs_str());
        return RC_OK;
    }
    file dest(_destination);
    if (dest.exists() != 0) {
        TRACE_I("Target directory '%s' already exists. Only set the attributes...",
                _destination.mbcs_str());
        if (_destination.is_root()) {
            TRACE_I("Attempting to set attributes on the root drive. Just reload attributes...");
            load_target_attributes();
            return RC_OK;
        }
        if (write_attributes_for_contents() == 0) {
            TRACE_E("Cannot set attributes on '%s'", _destination.mbcs_str());
            return RC_FAILED;
        }
        return RC_OK;
    }
    if (in_commit_or_verify_container()) {
        file target(_destination);
        if (staged.copy(target, 1) != 0)
            return RC_OK;
        TRACE_W(
            "Cannot rename service directory '%s' to destination directory '%s'. This can happen "
            "if the directories are on different FileSystems. Try to copy",
            _service_path.mbcs_str(), _destination.mbcs_str());
        copy._source = _service_path;
        copy._remote = 1;
        copy._service_path.clear();
        return copy.add(PHASE_EXECUTE);
    }
    if (dest.mk_dir() == 0) {
        TRACE_E("Cannot create destination directory '%s'", _destination.mbcs_str());
        return RC_FAILED;
    }
    if (write_attributes_for_contents() == 0) {
        TRACE_E("Cannot set attributes on '%s'", _destination.mbcs_str());
        return RC_FAILED;
    }
    return RC_OK;
}

int cm_directory::add_execute_end() {
    if (_temporary != 0) {
        remove(PHASE_EXECUTE);
        return RC_OK;
    }
    return finish_attributes() != 0 ? RC_OK : RC_FAILED;
}

int cm_directory::add_commit_end() {
    const add_trace trace_scope_{};
    if (_temporary != 0) {
        const int rc = remove(PHASE_EXECUTE);
        if (rc != RC_OK)
            return rc;
    }
    if (commit_cleanup() == 0) {
        TRACE_E("failure  commit_cleanup for cm_directory object");
        return RC_FAILED;
    }
    if (clean_restart_file() == 0) {
        TRACE_E("failure  deleting the restart statement in the restart  file ");
        return RC_FAILED;
    }
    if (_temporary == 0 && finish_attributes() == 0)
        return RC_FAILED;
    return RC_OK;
}

int cm_directory::skip_data() {
    TRACE_SCOPE("cm_directory::skip_data");
    if (_remote != 0) {
        TRACE_E("the file is remote ; so no skip to perform");
        return TRACE_RETURN(RC_OK);
    }
    unzipping_channel* reader = _package != nullptr ? _package->get_reader() : nullptr;
    if (reader == nullptr)
        return TRACE_RETURN(RC_FAILED);
    if (reader->get_next_directory_entry() != nullptr)
        return TRACE_RETURN(RC_OK);
    const int err = reader->get_error();
    TRACE_I("\n error reading nex_entry, error=%d", err);
    if (err == CHANNEL_NETWORK_ERROR) {
        TRACE_I("\n network error");
        return TRACE_RETURN(RC_NETWORK_ERROR);
    }
    return TRACE_RETURN(RC_FAILED);
}
