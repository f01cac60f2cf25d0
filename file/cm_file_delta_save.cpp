// cm_file in a delta package: which files may be shipped as deltas, and
// delta_save, which writes one file's entry of a delta package (the delta
// against the base package's version of the file, or the whole file).
#include <memory>
#include <optional>
#include <string>

#include "engine/archive/crc.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/delta/delta_algo.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "engine/run/variable_list.h"
#include "engine/strings/util.h"
#include "file/cm_file.h"

namespace {

// Entry names are paths without their leading "/", compared normalised.
bool names_path(const ustring& entry_name, const pathname& path) {
    return pathname(pathname(entry_name).make_relative()).normalized() ==
           pathname(path.make_relative()).normalized();
}

// A working file of delta_save ("bf", "vf", "df" in the working
// directory), deleted when the call ends.
class working_file {
  public:
    working_file() = default;
    working_file(const working_file&) = delete;
    working_file& operator=(const working_file&) = delete;
    ~working_file() { discard(); }
    pathname& path() { return _path; }
    bool made() const { return !_path.is_empty(); }
    void discard() {
        if (!_path.is_empty())
            file(_path).remove(0);
        _path.clear();
    }

  private:
    pathname _path;
};

}  // namespace

bool below_system_path(const pathname& destination) {
    // Made once, for the life of the process, in the order they are tried.
    static const pathname paths[] = {
        pathname("$(common_files)"), pathname("$(system_root)"), pathname("$(system_dir)"),
        pathname("$(system16_dir)"), pathname("$(WINDIR)"),      pathname("$(SYSTEMROOT)"),
    };
    for (const pathname& p : paths) {
        if (destination.is_subpath_of(p))
            return true;
    }
    return false;
}

zip_entry* find_path_occurence(unzipping_channel* reader, pathname& path) {
    if (reader == nullptr)
        return nullptr;
    while (zip_entry* entry = reader->get_next_entry()) {
        if (names_path(entry->get_name(), path))
            return entry;
    }
    return nullptr;
}

int cm_file::is_executable() {
    TRACE_SCOPE("cm_file::is_executable");
    for (const char* pattern : {"*.exe", "*.dll", "*.nlm"}) {
        if (_destination.matches_pattern(ustring(pattern), 1))
            return TRACE_RETURN(1);
    }
    return TRACE_RETURN((_unix_file_attributes & 0x02210000u) != 0 ? 1 : 0);
}

int cm_file::is_delta_compressible() {
    TRACE_SCOPE("cm_file::is_delta_compressible");
    // A translated file is installed through the text translation, which
    // would change the delta's bytes: it is always stored whole.
    if (_translate != 0)
        return TRACE_RETURN(0);
    if (_delta_compressible == YND_YES)
        return TRACE_RETURN(1);
    if (_delta_compressible == YND_NO)
        return TRACE_RETURN(0);
    if (_remote != 0 || _temporary != 0 || get_shared() != 0 || _substitute_variables != 0)
        return TRACE_RETURN(0);
    if (below_system_path(_destination))
        return TRACE_RETURN(0);
    return TRACE_RETURN(is_executable());
}

int cm_file::delta_save(pathname* base_in, unzipping_channel* vers_in, zipping_channel* to) {
    TRACE_SCOPE("cm_file::delta_save");
    if (_remote != 0) {
        TRACE_I("the remote option is set to true");
        TRACE_I("nothing to do for file %s ", _source.mbcs_str());
        return TRACE_RETURN(RC_OK);
    }
    pathname version = source_path();
    const int compress = _compression_method == 8 ? 1 : 0;
    file_system_object* base = nullptr;
    if (_package != nullptr && _package->get_is_delta() != 0 && is_delta_compressible() == 1)
        base = base_package_lookup();
    if (base != nullptr && base_in == nullptr && vers_in == nullptr &&
        _package->get_variables().substitute_variables(base->get_source()) == version) {
        TRACE_W("base and version paths match: skipping BLD");
        _do_not_delta = 1;
        base = nullptr;
    }

    // Stored whole.
    if (base == nullptr) {
        if (vers_in == nullptr)
            return TRACE_RETURN(save(to));
        TRACE_I("finding path '%s' from vers_in in non delta case", version.mbcs_str());
        zip_entry* entry = find_path_occurence(vers_in, version);
        if (entry == nullptr) {
            TRACE_E("SP file '%s' is empty", version.mbcs_str());
            log_message(301, version);
            return TRACE_RETURN(RC_FAILED);
        }
        return TRACE_RETURN(put_entry(entry, vers_in, to, compress));
    }

    // One side of the delta: extracted from its package when the package
    // holds it, else the file itself; it must have a size and not be
    // locked.  Its size, or -1 after the failure's message.
    struct side {
        const char* role;  // "Base" or "Version", as the traces name it
        const char* name;  // "base" or "version"
        const char* from;  // "base_in" or "vers_in"
        const char* prefix;
    };
    auto take = [&](const side& s, unzipping_channel* reader, const pathname& path,
                    working_file& copy, pathname& out) -> long long {
        out = path;
        if (reader != nullptr) {
            TRACE_I("finding path '%s' from %s", path.mbcs_str(), s.from);
            pathname wanted = path;
            if (find_path_occurence(reader, wanted) == nullptr) {
                TRACE_I("path '%s' from %s NOT FOUND", path.mbcs_str(), s.from);
            } else {
                if (get_temp_file(copy.path(), ustring(s.prefix)) == 0)
                    return -1;
                if (reader->copy_file(copy.path()) == 0) {
                    TRACE_E("%s SP file '%s' cannot be extracted", s.role, path.mbcs_str());
                    log_message(301, path);
                    return -1;
                }
                out = copy.path();
            }
        }
        const long long size = file(out).get_size();
        if (size < 0) {
            TRACE_E("%s SP file '%s' is empty", s.role, out.mbcs_str());
            log_message(301, out);
            return -1;
        }
        if (file(out).is_locked(0) != 0) {
            TRACE_E("%s SP file '%s' is locked", s.role, out.mbcs_str());
            log_message(430, out);
            return -1;
        }
        TRACE_I("%s file is '%s'", s.name, path.mbcs_str());
        TRACE_I("('%s')", out.mbcs_str());
        TRACE_I("size=%d", static_cast<int>(size));
        return size;
    };

    const pathname base_source = _package->get_variables().substitute_variables(base->get_source());
    working_file base_copy, version_copy, delta;
    pathname base_file, version_file;
    long long base_size = -1;
    if (base_in != nullptr) {
        unzipping_channel reader(new file_input_channel(*base_in));
        base_size =
            take({"Base", "base", "base_in", "bf"}, &reader, base_source, base_copy, base_file);
    } else {
        base_size =
            take({"Base", "base", "base_in", "bf"}, nullptr, base_source, base_copy, base_file);
    }
    if (base_size < 0)
        return TRACE_RETURN(RC_FAILED);
    const long long version_size =
        take({"Version", "version", "vers_in", "vf"}, vers_in, version, version_copy, version_file);
    if (version_size < 0)
        return TRACE_RETURN(RC_FAILED);

    if (get_temp_file(delta.path(), ustring("df")) == 0)
        return TRACE_RETURN(RC_FAILED);
    // The package records the CRC-32 of the complete file for the entry.
    const uint32_t full_crc = static_cast<uint32_t>(perform_crc(version_file));
    long r = 0;
    std::string text;
    if (base_size == 0) {
        // An empty base has the CRC 0: the target installs the entry as an
        // ordinary file, so the entry is the file itself.
        TRACE_I("Base file null, just copying...");
        file from(version_file);
        file into(delta.path());
        if (from.copy(into, 0) == 0) {
            TRACE_E("error copying '%s'", version_file.mbcs_str());
            log_message(125, delta.path());
            return TRACE_RETURN(RC_FAILED);
        }
    } else {
        // An empty version is a delta too (it rebuilds the empty file), so
        // that the target never takes an empty entry for a delta.
        TRACE_I("Performing delta compression...");
        HPCPDeltaAlgo algo;
        r = algo.delta_compression(base_file, version_file, delta.path());
        if (r != 0)
            algo.get_error(text);
        algo.deinit();
    }
    version_copy.discard();
    base_copy.discard();

    if (r != 0) {
        TRACE_E("Unable to perform delta compression algorithm err=%ld.", r);
        TRACE_E("(%s)", text.c_str());
        log_message(423, dec(static_cast<int>(r)));
        return TRACE_RETURN(RC_FAILED);
    }
    TRACE_I("Delta compression done. size=%d", static_cast<int>(file(delta.path()).get_size()));
    if (to == nullptr ||
        to->add(delta.path(), compress, ustring(version.make_relative()), 1, full_crc) == 0) {
        if (to != nullptr)
            log_writer_failure(to, version);
        return TRACE_RETURN(RC_FAILED);
    }
    if (zip_entry* entry = to->get_current_entry())
        _crc = entry->get_crc();
    return TRACE_RETURN(RC_OK);
}
