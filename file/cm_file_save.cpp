// cm_file on the preparation host: loading the source's attributes and
// writing the file's data into a package archive, from the file system or
// from the archive of a package built earlier.
#include <sys/stat.h>

#include <optional>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"

namespace {

constexpr int copy_block = 4096;

// The messages about the writer trace as the save that met them.
struct save_trace {
    const char* function() const { return "cm_file::save"; }
};

// A temporary file that is deleted when it goes out of scope, unless it
// was never made.
class temporary_file {
  public:
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (!_path.is_empty())
            file(_path).remove(0);
    }
    pathname& path() { return _path; }

  private:
    pathname _path;
};

// Entry names are the normalised path without a leading "/" (the archive
// writer's own rule for names it derives from paths): "./a//b" is "a/b".
// They are compared the same way.
ustring entry_name_of(const pathname& path) {
    return zipping_channel::normal_path(path).make_relative();
}

bool same_entry_name(const ustring& entry_name, const pathname& path) {
    return pathname(pathname(entry_name).make_relative()).normalized() ==
           pathname(entry_name_of(path)).normalized();
}

}  // namespace

pathname cm_file::source_path() const {
    if (_package == nullptr)
        return _source;
    return _package->get_variables().substitute_variables(_source);
}

int cm_file::set_definition(const ustring& key, const ustring& text) {
    const int found = field_table::set_from_text(*this, file_fields(), key, text);
    return found > 0 ? 1 : file_system_object::set_definition(key, text);
}

int cm_file::load() {
    TRACE_SCOPE("cm_file::load");
    if (_remote != 0)
        return TRACE_RETURN(RC_OK);
    if (load_source_attributes() == 0)
        return TRACE_RETURN(RC_FAILED);
    set_default_platform_specific_attributes();
    // The inventory, when the package collects one: the size from the
    // file system.
    handle_signature(-1);
    return TRACE_RETURN(RC_OK);
}

int cm_file::save(zipping_channel* to) {
    TRACE_SCOPE("cm_file::save");
    if (_remote != 0) {
        TRACE_I("the remote option is set to true");
        TRACE_I("nothing to do for file %s ", _source.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    const pathname source = source_path();
    auto missing = [&] {
        if (file(source).exists())
            return false;
        TRACE_E("file %s  does not exist", source.mbcs_str());
        log_message(20, source);
        return true;
    };
    // A file added as it is needs no look of its own: a missing one fails
    // the writer before it writes anything, and is then told apart.
    if ((to == nullptr || _translate != 0) && missing())
        return TRACE_RETURN(RC_FAILED);
    if (to == nullptr)
        return TRACE_RETURN(RC_FAILED);

    // The data is the source itself, or its UTF-8 conversion in a
    // temporary file that goes again whatever happens.
    temporary_file converted;
    pathname data = source;
    if (_translate != 0) {
        if (get_temp_file(converted.path(), ustring("tmp")) == 0)
            return TRACE_RETURN(RC_FAILED);
        if (file(source).translate_to_utf8(converted.path()) == 0) {
            TRACE_E("Error converting file to UTF8");
            log_message(20, source);
            return TRACE_RETURN(RC_FAILED);
        }
        data = converted.path();
    }

    if (to->add(data, _compression_method == 8 ? 1 : 0, entry_name_of(source)) == 0) {
        if (_translate == 0 && to->get_error() == CHANNEL_OPEN_ERROR && missing())
            return TRACE_RETURN(RC_FAILED);
        log_writer_failure(to, source);
        return TRACE_RETURN(RC_FAILED);
    }
    if (zip_entry* entry = to->get_current_entry())
        _crc = entry->get_crc();
    return TRACE_RETURN(RC_OK);
}

int cm_file::save(unzipping_channel* from, zipping_channel* to) {
    TRACE_SCOPE("cm_file::save");
    if (_remote != 0) {
        TRACE_I("the remote option is set to true");
        TRACE_I("nothing to do for file %s ", _source.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    const pathname source = source_path();
    // The old package's entries are read in order; the reader is left at
    // the end of the file's entry, so that the objects that follow in
    // package order find theirs next.  (The reader is not closed: it is
    // its creator's, and the next objects read on from it.)
    zip_entry* found = nullptr;
    if (from != nullptr) {
        while (zip_entry* entry = from->get_next_entry()) {
            if (same_entry_name(entry->get_name(), source)) {
                found = entry;
                break;
            }
        }
    }
    if (found == nullptr) {
        TRACE_E("file %s  not found in source spb", source.mbcs_str());
        log_message(20, source);
        return TRACE_RETURN(RC_FAILED);
    }
    if (to == nullptr) {
        TRACE_I("zipping_channel = null: Skipping to next item...");
        // An entry written with a data descriptor has its CRC-32 only at
        // its end: the data is read through (and checked) to get there.
        unsigned char buffer[copy_block];
        while (from->read(buffer, copy_block) >= 0) {
        }
        if (from->get_error() != 0) {
            TRACE_E("error saving the file %s  in the package", source.mbcs_str());
            log_message(125, source);
            return TRACE_RETURN(RC_FAILED);
        }
        _crc = from->get_current_entry() != nullptr ? from->get_current_entry()->get_crc()
                                                    : found->get_crc();
        return TRACE_RETURN(RC_OK);
    }
    const int rc = put_entry(found, from, to, _compression_method == 8 ? 1 : 0);
    if (rc != RC_OK)
        return TRACE_RETURN(rc);
    if (zip_entry* entry = to->get_current_entry())
        _crc = entry->get_crc();
    return TRACE_RETURN(RC_OK);
}

int cm_file::put_entry(zip_entry* old_entry, unzipping_channel* from, zipping_channel* to,
                       int deflate) {
    TRACE_SCOPE("cm_file::put_entry");
    const pathname source = source_path();
    if (old_entry == nullptr || from == nullptr || to == nullptr) {
        TRACE_E("memory error creating new object ");
        log_message(27);
        return TRACE_RETURN(RC_FAILED);
    }
    to->close_entry();

    // The copy keeps the old entry's size and time stamp, so that a package
    // rebuilt from its own archive comes out byte for byte the same.
    zip_entry entry(entry_name_of(source));
    entry.set_method(deflate != 0 ? 8 : 0);
    entry.set_extra(std::string());
    entry.set_second_method(8);
    entry.set_size(old_entry->get_size());
    entry.set_dos_time(old_entry->get_dos_time());
    // The mode the writer recorded when it added the file from disk.
    if (_unix_file_attributes != 0)
        entry.set_mode(S_IFREG | file::mask_to_mode(_unix_file_attributes));
    if (to->put_next_entry(entry) == 0) {
        TRACE_E("error returned by put_next_entry()");
        log_writer_failure(to, source);
        return TRACE_RETURN(RC_FAILED);
    }

    unsigned char buffer[copy_block];
    int n;
    while ((n = from->read(buffer, copy_block)) >= 0 && to->get_error() == 0) {
        if (n > 0)
            to->write(buffer, n);
    }
    if (from->get_error() != 0) {
        TRACE_I("error returned by file_handle::read()");
        TRACE_E("error saving the file %s  in the package", source.mbcs_str());
        log_message(125, source);
        return TRACE_RETURN(RC_FAILED);
    }
    // The entry is finished here so that its CRC-32 is final when the
    // caller takes it.
    if (to->get_error() != 0 || to->close_entry() == 0) {
        log_writer_failure(to, source);
        return TRACE_RETURN(RC_FAILED);
    }
    return TRACE_RETURN(RC_OK);
}

int cm_file::get_temp_file(pathname& name, const ustring& prefix) {
    TRACE_SCOPE("cm_file::get_temp_file");
    const pathname dir(base_configuration::get_var("working_dir"));
    std::optional<pathname> made = file::get_temp_name(dir, prefix, 1);
    if (!made) {
        TRACE_F("Error getting temporary file name in area '%s'", dir.mbcs_str());
        log_message(33, dir);
        return TRACE_RETURN(0);
    }
    name = *made;
    return TRACE_RETURN(1);
}

void cm_file::log_writer_failure(zipping_channel* to, const pathname& source) const {
    const save_trace trace_scope_{};
    if (to->get_error() == CHANNEL_ARCHIVE_TOO_LARGE) {
        TRACE_E("error saving the directory %s : over 2GByte", source.mbcs_str());
        log_message(356);
    } else {
        TRACE_E("error saving the file %s in the package", source.mbcs_str());
        log_message(282, source);
    }
}
