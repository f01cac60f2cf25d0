// cm_link: what a link puts into a package and skips of it, how it compares
// itself with the disk, its undo snapshot and its name in logs.
#include <sys/stat.h>

#include <memory>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "link/cm_link.h"
#include "link/link_trace.h"
#include "objects/phase_path.h"

// Only a followed link carries file content, so the other modes answer RC_OK without touching the
// channel. In followed mode take_follow_links_source() runs ahead of the cm_file call, and the
// sibling operations below keep the same order.
int cm_link::save(zipping_channel* to) {
    TRACE_SCOPE("cm_link::save");
    if (get_mode() != mode::followed)
        return LINK_RETURN(RC_OK);
    take_follow_links_source();
    return LINK_RETURN(cm_file::save(to));
}

int cm_link::save(unzipping_channel* from, zipping_channel* to) {
    TRACE_SCOPE("cm_link::save");
    if (get_mode() != mode::followed)
        return LINK_RETURN(RC_OK);
    take_follow_links_source();
    return LINK_RETURN(cm_file::save(from, to));
}

int cm_link::delta_save(pathname* base_in, unzipping_channel* vers_in, zipping_channel* to) {
    TRACE_SCOPE("cm_link::delta_save");
    if (get_mode() != mode::followed)
        return LINK_RETURN(RC_OK);
    take_follow_links_source();
    return LINK_RETURN(cm_file::delta_save(base_in, vers_in, to));
}

// The mode test has to match the one in save(): a link that is not followed put nothing into the
// package, so there is nothing to skip, and passing over data here would consume bytes of whatever
// follows. The result is traced with all its bits, since LINK_RETURN would show only the low 16.
int cm_link::skip_data() {
    TRACE_SCOPE("cm_link::skip_data");
    if (get_mode() != mode::followed)
        return LINK_RETURN_X(RC_OK);
    take_follow_links_source();
    return LINK_RETURN_X(cm_file::skip_data());
}

// Words the reason is_identical() gives when the link is not in place. It uses lstat, so a
// symbolic link is judged itself: a dangling one reads as "a symbolic link", not as "missing".
ustring cm_link::describe_destination() const {
    struct stat st {};
    if (env::current()->lstat(_destination.mbcs_str(), &st) != 0)
        return ustring("missing");
    const char* kind = S_ISREG(st.st_mode)   ? "a regular file"
                       : S_ISDIR(st.st_mode) ? "a directory"
                       : S_ISLNK(st.st_mode) ? "a symbolic link"
                                             : "a special file";
    // A regular file is what a hard link looks like on disk, so its kind explains nothing. The
    // reason is then either that the source is gone or that the two names lead to different files.
    if (get_mode() == mode::hard) {
        if (S_ISREG(st.st_mode)) {
            const pathname source = hard_link_source();
            if (!file(source).exists())
                return ustring("its file " + source.to_mbcs() + " is missing");
            return ustring("not the same file as " + source.to_mbcs());
        }
        return ustring(std::string(kind) + " stands where the hard link should be");
    }
    return ustring(std::string(kind) + " stands where the symbolic link should be");
}

// Answers 1 for identical and 0 for different. It also decides where get_difference() looks:
// followed mode leaves the reason to cm_file, the other modes keep it in _link_difference.
int cm_link::is_identical(int phase) {
    TRACE_SCOPE("cm_link::is_identical");
    if (get_mode() == mode::followed) {
        _link_difference_set = false;
        take_follow_links_source();
        return LINK_RETURN(cm_file::is_identical(phase));
    }
    // Set and cleared before the first early return, so that no exit below can leave the reason of
    // an earlier call in place. An empty text means that no reason is known.
    _link_difference_set = true;
    _link_difference.clear();
    if (place_of_phase(phase, phase_rule::link) == phase_place::none)
        return LINK_RETURN(0);
    if (is_existing(phase) == 0) {
        TRACE_I("link  %s is not existing", _source.mbcs_str());
        if (get_mode() != mode::invalid)
            _link_difference = describe_destination();
        return LINK_RETURN(0);
    }
    // get_object() hands over a new object, which the unique_ptr frees on each return. The cast
    // also gives null for a null snapshot, as when the link goes away after the check above.
    std::unique_ptr<cm_object> snapshot(get_object());
    const auto* disk = dynamic_cast<const cm_link*>(snapshot.get());
    if (disk == nullptr)
        return LINK_RETURN(0);
    if (disk->_destination.compare(_destination) != 0 || disk->_hard_link != _hard_link)
        return LINK_RETURN(0);
    // The link holds the text it was given; a text that names the same
    // place in its absolute form (the link's directory taken for a relative
    // one) counts as the same link too.  The object's own text is left as
    // it is: making it absolute would change the link a later install makes.
    const pathname& held = disk->_source;
    if (held.compare(_source) == 0)
        return LINK_RETURN(1);
    if (get_mode() == mode::symbolic) {
        // With destination /opt/app/current and text "v2", the relative text is joined to
        // /opt/app, so a link on disk holding /opt/app/v2 matches. The empty test comes first
        // because _source[0] needs a character to read.
        const pathname absolute = _source.is_empty() || _source[0] == u'/'
                                      ? _source.make_absolute()
                                      : _destination.get_parent().join(_source).make_absolute();
        if (held.compare(absolute) == 0)
            return LINK_RETURN(1);
        _link_difference = ustring("the link holds \"" + held.to_mbcs() + "\", the package has \"" +
                                   _source.to_mbcs() + "\"");
    }
    return LINK_RETURN(0);
}

// Meaningful after is_identical(), which sets the flag and the text.
ustring cm_link::get_difference() const {
    return _link_difference_set ? _link_difference : cm_file::get_difference();
}

int cm_link::is_newer() {
    TRACE_SCOPE("cm_link::is_newer()");
    if (get_mode() != mode::followed)
        return LINK_RETURN(1);
    take_follow_links_source();
    return LINK_RETURN(cm_file::is_newer());
}

// Returns a new object that the caller owns and that describes what is on disk now, or null when a
// symbolic or hard link is not found there.
cm_object* cm_link::get_object() {
    TRACE_SCOPE("cm_link::get_object");
    TRACE_I("follow_links: %d, _hard_link: %d", _follow_links, _hard_link);
    switch (get_mode()) {
        case mode::followed: {
            auto backup = std::make_unique<cm_link>();
            TRACE_I("Creating backup link ");
            // Destination, source and followed source all name the installed path, so the snapshot
            // describes the file on the target instead of the package's source.
            backup->set_destination(_destination);
            TRACE_I("Set source, target, and follow_links_source  to %s", _destination.mbcs_str());
            backup->set_source(_destination);
            backup->set_follow_links_source(_destination);
            backup->set_follow_links(1);
            backup->set_package(_package);
            backup->load();
            return backup.release();
        }
        case mode::symbolic: {
            TRACE_I("Creating new link with information contained in link on disk");
            symblink handle(_source, _destination);
            // The copy takes the text read from the disk in place of this object's own, so
            // restoring it brings back the link that was there, even where the package holds
            // another text.
            pathname held;
            if (handle.exists() != 0 && handle.read_link_info(held) != 0) {
                auto copy = std::make_unique<cm_link>(*this);
                copy->_source = held;
                return copy.release();
            }
            TRACE_I("Symb link %s not found on disk!", _destination.mbcs_str());
            return nullptr;
        }
        case mode::hard:
        case mode::invalid:
            break;
    }
    // Hard and invalid modes both arrive here. The copy then reads its attributes from the
    // destination, past any explicit settings it took over.
    if (hardlink(hard_link_source(), _destination).exists() != 0) {
        auto copy = std::make_unique<cm_link>(*this);
        copy->load_target_attributes();
        return copy.release();
    }
    TRACE_I("Hard link %s not found on disk!", _destination.mbcs_str());
    return nullptr;
}

ustring cm_link::get_name() {
    // During "prepare" a staged link goes by its service path; in other operations, or without a
    // package, the destination names it.
    const bool preparing =
        _package != nullptr && _package->get_operation_name() == ustring("prepare");
    ustring name(get_mode() == mode::followed ? "file " : "symblink ");
    // Links other than followed ones are never staged: their service path
    // stays empty, and the destination names them then.
    name += preparing && !_service_path.is_empty() ? _service_path : _destination;
    return name;
}

ustring cm_link::get_log(int) {
    return get_name();
}
