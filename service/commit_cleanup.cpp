// End of a transactional run: removal of the package's service directory and
// control-file line, the reboot-time commit, and the restart-file hooks.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_command.h"
#include "engine/run/trace.h"
#include "engine/strings/util.h"
#include "file/durable_rename.h"
#include "objects/file_system_object.h"
#include "service/directory_sync.h"
#include "service/package_key.h"
#include "service/tree_removal.h"

namespace {

// Objects held by these containers verify or copy in place and never own
// staging data of their own.
bool is_copy_container(const cm_command* container) {
    if (container == nullptr)
        return false;
    const ustring& name = container->get_name();
    return name == ustring("commit") || name == ustring("verify");
}

// The service directories this process removed during the current
// resolution epoch (the driver starts one before every phase), with the
// package key of the line that named each.  Once the control file holds
// no line of that key any more, every object staged below one of them has
// had its staging data removed and its line dropped: its own cleanup has
// nothing left to do, and needs neither the volume of its destination nor
// another look at the service control file.
struct removed_dir {
    pathname dir;
    ustring prefix;  // the directory's text followed by "/"
    ustring key;
    bool settled = false;  // no line of `key` was left after a removal
};

struct removed_dirs {
    unsigned long epoch = 0;
    bool valid = false;
    std::vector<removed_dir> dirs;
};

std::vector<removed_dir>& removed_this_epoch() {
    static removed_dirs r;
    const unsigned long now = env::resolution_epoch();
    if (!r.valid || r.epoch != now) {
        r.dirs.clear();
        r.epoch = now;
        r.valid = true;
    }
    return r.dirs;
}

void note_removed(const pathname& dir, const ustring& key) {
    ustring prefix = dir;
    prefix += u'/';
    removed_this_epoch().push_back({dir, std::move(prefix), key});
}

void settle_removed(const ustring& key) {
    for (removed_dir& r : removed_this_epoch())
        if (r.key == key)
            r.settled = true;
}

// The key of the removed service directory that holds `staged`, or null.
// Staging paths are made by joining a normalized path onto the
// directory's text, so they start with it; a path written some other way
// (or with a ".." in it) is compared in its normal form.
const ustring* removed_with(const pathname& staged) {
    if (staged.is_empty())
        return nullptr;
    std::vector<removed_dir>& dirs = removed_this_epoch();
    const std::u16string& text = staged.text();
    if (text.find(u"..") == std::u16string::npos)
        for (const removed_dir& r : dirs)
            if (r.settled && staged.starts_with(r.prefix) && text.size() > r.prefix.length())
                return &r.key;
    for (const removed_dir& r : dirs)
        if (r.settled && staged.is_subpath_of(r.dir) && staged.normalized() != r.dir.normalized())
            return &r.key;
    return nullptr;
}

}  // namespace

int file_system_object::commit_cleanup() {
    TRACE_SCOPE("file_system_object::commit_cleanup");
    // A file that was moved aside because it was locked is no longer needed
    // once the run is over.
    const int backup_ok = cleanup_locked_file();
    // The commit is over: the directories its renames kept open go.
    close_commit_directories();
    // Renames whose directories are not synced yet must be durable before
    // the staged data goes away.
    int sync_error = 0;
    if (!sync_deferred_directories(sync_error)) {
        TRACE_E("failure syncing the committed directories. errno = %d", sync_error);
        return TRACE_RETURN(0);
    }
    if (is_copy_container(_container))
        return TRACE_RETURN(backup_ok);
    if (const ustring* removed = removed_with(_service_path)) {
        // Another object of the package has cleaned up already.
        TRACE_I("target driver = %s", _service_path.mbcs_str());
        TRACE_I("package and version name not found in %s", removed->mbcs_str());
        return TRACE_RETURN(backup_ok);
    }

    pathname volume;
    int volume_error = 0;
    if (!find_volume(_destination, volume, volume_error)) {
        // The key names the volume: without it the line cannot be found.
        TRACE_E("failure finding the volume of %s. errno = %d", _destination.mbcs_str(),
                volume_error);
        return TRACE_RETURN(0);
    }
    const ustring key = service_package_key(_package, volume, _container);
    TRACE_I("target driver = %s", _service_path.mbcs_str());
    pathname known;
    if (known_service_line(key, known) && known.is_empty()) {
        // Another object of the package has cleaned up already.
        TRACE_I("package and version name not found in %s", key.mbcs_str());
        return TRACE_RETURN(backup_ok);
    }
    text_file control(service_control_path());
    TRACE_I("service control file name = %s", control.get_path().mbcs_str());
    TRACE_I("service control file=%s", control.get_path().mbcs_str());
    if (control.get_error() != 0) {
        // Unread, the file cannot show that the package has no line left.
        TRACE_E("failure removing %s from %s", key.mbcs_str(), control.get_path().mbcs_str());
        log_message(125, control.get_path());
        return TRACE_RETURN(0);
    }

    const int line = find_service_line(control, key);
    if (line < 0) {
        TRACE_I("package and version name not found in %s", key.mbcs_str());
        remember_service_line(key, pathname());
        settle_removed(key);
        return TRACE_RETURN(backup_ok);
    }
    const ustring text = control[line];
    const pathname service_dir(text.substr(key.length()));
    TRACE_I("service directory = %s", service_dir.mbcs_str());

    // The line comes from a file any package may write: delete a tree only
    // when it lies below this volume's service area, never the area itself
    // or anything outside it.
    const pathname area = service_area_of(volume);
    if (!is_below_service_area(service_dir, area)) {
        TRACE_E("failure removing the service directory %s", text.mbcs_str());
        log_system_error(111, text, EINVAL);
        return TRACE_RETURN(0);
    }
    // A directory that is already gone (an earlier cleanup stopped before
    // it could drop the line) needs no removal.  After a commit it holds
    // empty directories as a rule.
    if (const int err = remove_emptied_tree(service_dir); err != 0 && err != ENOENT) {
        TRACE_E("failure removing the service directory %s", text.mbcs_str());
        log_system_error(111, text, err);
        return TRACE_RETURN(0);
    }
    if (!control.remove_line(text) || !control.commit_changes()) {
        TRACE_E("failure removing %s from %s", text.mbcs_str(), control.get_path().mbcs_str());
        log_message(125, control.get_path());
        return TRACE_RETURN(0);
    }
    // The package may have another line on this volume (one that was added
    // twice): only a read shows that there is none left, and only then are
    // the package's other objects done without a look of their own.
    note_removed(service_dir, key);
    if (find_service_line(control, key) < 0) {
        remember_service_line(key, pathname());
        settle_removed(key);
    }
    return TRACE_RETURN(backup_ok);
}

int file_system_object::before_reboot_action(int for_remove) {
    TRACE_SCOPE("file_system_object::before_reboot_action");
    int ok = 0;
    if (!file(_destination).is_locked(0)) {
        if (for_remove == 0) {
            ok = add(PHASE_COMMIT) == RC_OK;
        } else {
            const int rc = remove(PHASE_COMMIT);
            ok = rc == RC_OK || rc == RC_NOT_REMOVED;
        }
    } else {
        TRACE_I("the file %s is locked", _destination.mbcs_str());
        ok = prepare_move_file(for_remove);
    }
    return TRACE_RETURN(ok ? 1 : 0);
}

int file_system_object::prepare_move_file(int) {
    // Nothing can be scheduled for the next boot on this platform.
    TRACE_SCOPE("file_system_object::prepare_move_file");
    return TRACE_RETURN(1);
}

int file_system_object::prepare_restart_file() {
    // cm_file keeps its restart data itself.
    TRACE_SCOPE("file_system_object::prepare_restart_file");
    return TRACE_RETURN(1);
}

int file_system_object::clean_restart_file() {
    TRACE_SCOPE("file_system_object::clean_restart_file");
    return TRACE_RETURN(1);
}
