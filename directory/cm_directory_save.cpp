// Packaging of a directory: its entry in the package archive (a directory
// entry without data), copied entries of a rebuilt package, and the
// attributes read from the source when the package's commands are loaded.
#include <sys/stat.h>

#include "directory/cm_directory.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zip_entry.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/channel.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/trace.h"

namespace {

// The name the archive writer gives the directory entry of `source`: the
// path without its leading "/", ending in "/".
ustring directory_entry_name(const pathname& source) {
    ustring name = source.make_relative();
    if (name.is_empty() || name[name.length() - 1] != u'/')
        name += u'/';
    return name;
}

// Entry names are compared as normalised relative paths, the way file
// entries are: "a//b/" and "/a/b" name the same directory.
bool same_entry_name(const ustring& entry_name, const pathname& source) {
    return pathname(pathname(entry_name).make_relative()).normalized() ==
           pathname(source.make_relative()).normalized();
}

}  // namespace

int cm_directory::save(zipping_channel* out) {
    TRACE_SCOPE("cm_directory::save");
    if (_remote != 0) {
        TRACE_I("the remote option is set to true");
        TRACE_I("nothing to do for file %s ", _source.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    const pathname source = substituted_source();
    // One look (links followed) tells a directory, and is what the writer
    // takes the entry's mode and time from; only when it fails is the path
    // looked at again, to tell a missing path from a dangling link.
    struct stat status {};
    const bool seen = env::current()->stat(source.mbcs_str(), &status) == 0;
    if (!seen && file(source).exists() == 0) {
        TRACE_E("file %s  does not exist", source.mbcs_str());
        log_message(20, source);
        return TRACE_RETURN(RC_FAILED);
    }
    // The writer would store a file's data under the directory's name; the
    // install side then finds no directory entry.
    if (!seen || !S_ISDIR(status.st_mode)) {
        TRACE_E("Source path '%s' does not exist or it is not a directory", source.mbcs_str());
        log_message(120, source);
        return TRACE_RETURN(RC_FAILED);
    }
    if (out != nullptr && out->add_directory(source, status) != 0)
        return TRACE_RETURN(RC_OK);
    const int code = out != nullptr ? out->get_error() : CHANNEL_WRITE_ERROR;
    if (code == CHANNEL_ARCHIVE_TOO_LARGE) {
        TRACE_E("error saving the directory %s : over 2GByte", source.mbcs_str());
        log_message(356);
    } else {
        TRACE_E("error saving the directory %s  in the package", source.mbcs_str());
    }
    return TRACE_RETURN(RC_FAILED);
}

int cm_directory::save(unzipping_channel* in, zipping_channel* out) {
    TRACE_SCOPE("cm_directory::save");
    if (_remote != 0) {
        TRACE_I("the remote option is set to true");
        TRACE_I("nothing to do for file %s ", _source.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    if (in == nullptr)
        return TRACE_RETURN(RC_FAILED);
    const pathname source = substituted_source();
    // The entry that save(out) wrote for this source.
    const ustring wanted = directory_entry_name(source);
    zip_entry* found = nullptr;
    while (zip_entry* entry = in->get_next_entry()) {
        const ustring& name = entry->get_name();
        if (same_entry_name(name, source)) {
            TRACE_I("Item %s found", name.mbcs_str());
            found = entry;
            break;
        }
    }
    if (found == nullptr)
        return TRACE_RETURN(RC_OK);
    if (out == nullptr) {
        TRACE_I("zipping_channel = null: Skipping to next item...");
        return TRACE_RETURN(RC_OK);
    }
    if (out->close_entry() == 0)
        TRACE_E("Error closing last entry in the output channel");
    zip_entry copy(wanted);
    TRACE_I("Setting method, extra and compression method...");
    copy.set_method(0);
    copy.set_extra(std::string());
    copy.set_second_method(8);
    copy.set_size(found->get_size() > 0 ? found->get_size() : 0);
    // The old entry's time, and the mode the writer recorded when it added
    // the directory from disk.
    copy.set_dos_time(found->get_dos_time());
    if (_unix_file_attributes != 0)
        copy.set_mode(S_IFDIR | file::mask_to_mode(_unix_file_attributes));
    TRACE_I("...setted");
    if (out->put_next_entry(copy) == 0 || out->close_entry() == 0) {
        TRACE_E("error returned by put_next_entry()");
        return TRACE_RETURN(RC_FAILED);
    }
    return TRACE_RETURN(RC_OK);
}

int cm_directory::delta_save(pathname*, unzipping_channel* in, zipping_channel* out) {
    TRACE_SCOPE("cm_directory::delta_save");
    if (in == nullptr)
        return TRACE_RETURN(save(out));
    return TRACE_RETURN(save(in, out));
}

int cm_directory::load() {
    TRACE_SCOPE("cm_directory::load");
    if (_remote != 0)
        return TRACE_RETURN(RC_OK);
    if (load_attributes(substituted_source()) == 0)
        return TRACE_RETURN(RC_FAILED);
    set_default_platform_specific_attributes();
    return TRACE_RETURN(RC_OK);
}
