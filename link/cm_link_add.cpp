// cm_link on the target: the checks, installing and removing a link in
// every phase, whether it exists, and (build side) loading a followed link.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "link/cm_link.h"
#include "link/link_trace.h"
#include "objects/phase_path.h"

namespace {

// The phases a symbolic or hard link acts in or answers for: every known
// phase but PHASE_BACKUP (links keep no backup).
bool link_phase(int phase) {
    return place_of_phase(phase, phase_rule::link) != phase_place::none;
}

// The phases that make the link: those that act on the destination.
bool making_phase(int phase) {
    return phase == PHASE_EXECUTE || phase == PHASE_COMMIT || phase == PHASE_BEFORE_REBOOT ||
           phase == PHASE_AFTER_REBOOT;
}

// Runs `op` on a link handle: 1, or 0 with the handle's error number in
// `err`.
template <typename Handle>
int handle_call(Handle handle, int (Handle::*op)(), int& err) {
    // The handle is this call's own copy, so the error number has to be fetched from it here,
    // after the operation failed. On success err is left as it was.
    if ((handle.*op)() != 0)
        return 1;
    err = handle.get_error();
    return 0;
}

}  // namespace

void cm_link::refuse_invalid(const trace_scope& trace_scope_) const {
    TRACE_W("Follow links not valid with hard links!");
    log_message(178);
}

bool cm_link::own_kind_at_destination() const {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is seen as a link even when it dangles. A
    // path that cannot be examined counts as not being of the link's kind.
    if (env::current()->lstat(_destination.mbcs_str(), &st) != 0)
        return false;
    return get_mode() == mode::hard ? S_ISREG(st.st_mode) : S_ISLNK(st.st_mode);
}

// Only the return value tells success: a free path returns 1 although err then holds ENOENT. Any
// other lstat error, such as EACCES, returns 0, because it does not show that the path is free.
int cm_link::free_link_path(int& err) const {
    struct stat st {};
    if (env::current()->lstat(_destination.mbcs_str(), &st) != 0) {
        err = errno;
        return err == ENOENT ? 1 : 0;
    }
    if (get_mode() == mode::hard) {
        // A hard link replaces one name of a file (or a symbolic link, as
        // itself); a directory is never removed for it.
        if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
            return 0;
        }
        return handle_call(hardlink(hard_link_source(), _destination), &hardlink::remove, err);
    }
    // Removes a symbolic link as itself and refuses anything else.
    return handle_call(symblink(_source, _destination), &symblink::remove, err);
}

int cm_link::create_link_parents() {
    // With _create_dirs at 0 a missing parent is no error here; the steps after this one have to
    // deal with it.
    if (_create_dirs == 0)
        return 1;
    pathname parent = _destination.get_parent();
    if (parent.is_empty())
        return 1;
    file dir(parent);
    if (dir.mk_tree() != 0)
        return 1;
    log_system_error(25, parent, dir.get_error());
    return 0;
}

int cm_link::create_link(int& err) const {
    // Only a hard link's source is resolved. A symbolic link is given _source as it stands, so a
    // relative target stays relative.
    if (get_mode() == mode::hard)
        return handle_call(hardlink(hard_link_source(), _destination), &hardlink::create, err);
    return handle_call(symblink(_source, _destination), &symblink::create, err);
}

void cm_link::remove_link_parents() const {
    if (_remove_empty_dirs == 0)
        return;
    pathname walk(_destination);
    remove_empty_directory(walk);
}

int cm_link::check_add(int phase) {
    TRACE_SCOPE("cm_link::check_add");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            return LINK_RETURN_X(RC_FAILED);
        case mode::followed:
            // The file code works from _source, so the followed file's path has to be there before
            // cm_file checks it.
            take_follow_links_source();
            return LINK_RETURN_X(cm_file::check_add(phase));
        case mode::symbolic:
        case mode::hard:
            break;
    }
    // These phases pass before the disk is looked at, so whatever already stands at _destination
    // does not stop them.
    if (phase == PHASE_PREPARE || phase == PHASE_PREPARE_END)
        return LINK_RETURN_X(RC_OK);
    if (!link_phase(phase))
        return LINK_RETURN_X(RC_FAILED);
    // A missing source only warns and the check goes on, since a command that runs before this
    // link may still write that file.
    if (get_mode() == mode::hard && file(hard_link_source()).exists() == 0)
        TRACE_W("Source file for Hard Link not Present and flag to ignore not set");
    // A free path passes, and so does an object that installing may replace. A regular file at
    // _destination, for example, passes for a hard link but gives message 181 for a symbolic one.
    if (file(_destination).exists() != 0 && !own_kind_at_destination()) {
        TRACE_W("A File System Object (not a link) with name: %s already on disk.",
                _destination.mbcs_str());
        log_message(181);
        return LINK_RETURN_X(RC_FAILED);
    }
    return LINK_RETURN_X(RC_OK);
}

int cm_link::add(int phase) {
    TRACE_SCOPE("cm_link::add");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            return LINK_RETURN(RC_FAILED);
        case mode::followed:
            take_follow_links_source();
            TRACE_I("Remote is: %d", _remote);
            return LINK_RETURN(cm_file::add(phase));
        case mode::symbolic:
        case mode::hard:
            break;
    }
    // Known phases that do not act on the destination succeed without doing anything, and an
    // unknown phase fails. PHASE_BACKUP is named separately because link_phase leaves it out.
    if (!making_phase(phase))
        return LINK_RETURN(link_phase(phase) || phase == PHASE_BACKUP ? RC_OK : RC_FAILED);

    if (create_link_parents() == 0)
        return LINK_RETURN(RC_FAILED);
    int err = 0;
    // The old name has to go before create_link runs, since the system refuses to make a link
    // where a name already exists. The parents come earlier still, so that a failure to create
    // them leaves the old link untouched.
    if (free_link_path(err) == 0) {
        TRACE_E("Remove Failed -- returning error");
        log_message(127, _destination);
        if (_package != nullptr)
            _package->get_messages().set_last_reason(std::strerror(err));
        return LINK_RETURN(RC_FAILED);
    }
    const bool hard = get_mode() == mode::hard;
    // Resolved here for the trace and message 122 only; create_link works the path out again from
    // the same fields.
    const pathname source = hard ? hard_link_source() : _source;
    if (hard) {
        TRACE_I("Creating hardlink with source: %s", source.mbcs_str());
        TRACE_I("Creating hardlink with dest: %s", _destination.mbcs_str());
    } else {
        TRACE_I("Creating symblink with source: %s", source.mbcs_str());
        TRACE_I("Creating symblink with dest: %s", _destination.mbcs_str());
    }
    if (create_link(err) == 0) {
        TRACE_E("Failed creating the Link");
        log_message(122, _destination, source);
        if (_package != nullptr)
            _package->get_messages().set_last_reason(std::strerror(err));
        return LINK_RETURN(RC_FAILED);
    }
    return LINK_RETURN(RC_OK);
}

int cm_link::check_remove(int phase) {
    TRACE_SCOPE("cm_link::check_remove");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            return LINK_RETURN(RC_FAILED);
        case mode::followed:
            return LINK_RETURN(cm_file::check_remove(phase));
        case mode::symbolic:
        case mode::hard:
            break;
    }
    // Only the phase is judged. The disk is not consulted, because remove accepts a symbolic link
    // that is already gone. Unlike in add, PHASE_BACKUP fails here.
    return LINK_RETURN(link_phase(phase) ? RC_OK : RC_FAILED);
}

int cm_link::remove(int phase) {
    TRACE_SCOPE("cm_link::remove");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            return LINK_RETURN(RC_FAILED);
        case mode::hard:
        case mode::followed:
            return LINK_RETURN(file_system_object::remove(phase));
        case mode::symbolic:
            break;
    }
    if (!link_phase(phase))
        return LINK_RETURN(RC_FAILED);
    // Unknown phases have failed above, so what returns here is a known phase in which the link
    // must stay on disk, such as the preparing ones.
    if (!making_phase(phase))
        return LINK_RETURN(RC_OK);
    symblink handle(_source, _destination);
    // ENOTDIR counts as gone too: some parent in the path is not a directory, so no link can exist
    // below it. The parents are then left alone, as this call removed nothing.
    if (handle.remove() == 0) {
        // A link that is gone already leaves nothing to do.
        if (handle.get_error() == ENOENT || handle.get_error() == ENOTDIR)
            return LINK_RETURN(RC_OK);
        TRACE_E("error removing link %s", _destination.mbcs_str());
        log_message(127, _destination);
        if (_package != nullptr)
            _package->get_messages().set_last_reason(std::strerror(handle.get_error()));
        return LINK_RETURN(RC_FAILED);
    }
    // Runs only after the link itself has been removed, since its directory cannot be empty while
    // the link is still in it.
    remove_link_parents();
    return LINK_RETURN(RC_OK);
}

int cm_link::is_existing(int phase) {
    TRACE_SCOPE("cm_link::is_existing");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            // The answer is a yes or no and not a return code, so an invalid link, like an unknown
            // phase further down, reads as not existing.
            return LINK_RETURN(0);
        case mode::followed:
            take_follow_links_source();
            return LINK_RETURN(cm_file::is_existing(phase));
        case mode::symbolic:
            return LINK_RETURN(link_phase(phase) ? symblink(_source, _destination).exists() : 0);
        case mode::hard:
            break;
    }
    return LINK_RETURN(link_phase(phase) ? hardlink(hard_link_source(), _destination).exists() : 0);
}

int cm_link::can_read() {
    TRACE_SCOPE("cm_link::can_read");
    // Symbolic and hard links bring no file data to read, so the answer is 0; an invalid link gets
    // the same answer without message 178.
    if (get_mode() != mode::followed)
        return LINK_RETURN_X(0);
    take_follow_links_source();
    return LINK_RETURN_X(file_system_object::can_read());
}

int cm_link::load() {
    TRACE_SCOPE("cm_link::load");
    switch (get_mode()) {
        case mode::invalid:
            refuse_invalid(trace_scope_);
            return LINK_RETURN(RC_FAILED);
        case mode::symbolic:
        case mode::hard:
            return LINK_RETURN(RC_OK);
        case mode::followed:
            break;
    }
    TRACE_I("Dynamically setting link source");
    // A source that is already known must be kept. After one load _source names the file and no
    // longer the link, so reading the link again would normally find none there and fail with
    // message 180.
    if (_follow_links_source.is_empty()) {
        TRACE_I("Determined follow_link_source to be empty!");
        if (setup_follow_links_source() == 0)
            return LINK_RETURN(RC_FAILED);
    } else {
        TRACE_I("Determined follow_link_source already be set");
    }
    // The attributes are those of the file that is packaged: what the link
    // leads to, which must be a file (a dangling link leads to nothing).
    take_follow_links_source();
    // The file is tested on this host only when _remote is 0; otherwise a missing file is not
    // noticed at this point.
    if (_remote == 0 && file(_source).is_file() == 0) {
        TRACE_E("the link leads to no file: %s", _source.mbcs_str());
        log_message(20, _source);
        return LINK_RETURN(RC_FAILED);
    }
    return LINK_RETURN(cm_file::load());
}

int cm_link::setup_follow_links_source() {
    TRACE_SCOPE("cm_link::setup_follow_links_source");
    if (get_mode() != mode::followed)
        return TRACE_RETURN(0);
    // The link's path is the second argument. The first, its target, is left empty because that is
    // what read_link_info is about to find out.
    symblink handle(pathname(), _source);
    pathname text;
    // The text is read only if the link exists; either failure ends in message 180 and leaves
    // _follow_links_source unchanged.
    if (handle.exists() == 0 || handle.read_link_info(text) == 0) {
        TRACE_W("The link on the disk does not exist!! _follow_links failed!");
        log_message(180);
        return TRACE_RETURN(0);
    }
    TRACE_I("This link does exist.");
    // The text of a relative link counts from the link's own directory.
    if (!text.is_empty() && text[0] != u'/')
        text = _source.get_parent().join(text).make_absolute();
    // For a link /usr/lib/libx.so holding libx.so.1 this stores /usr/lib/libx.so.1. Whether a file
    // stands there is not tested here; load does that next.
    _follow_links_source = text;
    TRACE_I("Set follow_links_source to: %s", _follow_links_source.mbcs_str());
    return TRACE_RETURN(1);
}
