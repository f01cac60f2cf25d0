// Delta reconstruction of cm_file: a file shipped as a delta is rebuilt on
// the target from the base file the delta was made against, and the base
// CRC recorded when the package is built.
//
// A file whose _base_crc is 0 is an ordinary file: every hook then has
// nothing to do.
//
// When an installation fails after the base (the destination itself) was
// moved to its "bf" name, the base goes back to the destination, so that
// the previous version stays in place and a resumed transfer finds its
// base again; only a successful reconstruction deletes it.
#include <optional>

#include "engine/delta/reconstruct.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "engine/run/variable_list.h"
#include "file/cm_file.h"

int cm_file::check_before_changes(int phase) {
    TRACE_SCOPE("cm_file::check_before_changes");
    if (phase != PHASE_EXECUTE || _base_crc == 0)
        return TRACE_RETURN(RC_OK);
    switch (check_base_file_crc()) {
        case 1:
        case 3:
            log_message(434, _destination);
            return TRACE_RETURN(RC_FAILED);
        case 2:
            log_message(430, _destination);
            return TRACE_RETURN(RC_LOCKED);
        default:
            return TRACE_RETURN(RC_OK);
    }
}

int cm_file::prepare_delta_reconstruction() {
    TRACE_SCOPE("cm_file::prepare_delta_reconstruction");
    _base_moved = 0;
    if (_base_crc == 0)
        return TRACE_RETURN(0);
    if (_base_path.is_empty())
        _base_path = _destination;
    if (static_cast<uint32_t>(perform_crc(_base_path)) != _base_crc) {
        log_message(434, _base_path);
        return TRACE_RETURN(RC_FAILED);
    }
    const pathname dir = _destination.get_parent();
    std::optional<pathname> delta = file::get_temp_name(dir, ustring("df"), 1);
    if (!delta) {
        TRACE_E("Error getting delta temporary file name in area '%s'", dir.mbcs_str());
        return TRACE_RETURN(RC_FAILED);
    }
    _delta_file = *delta;
    // In the prepare phase the file is written into the service area and
    // the base stays at the final destination.
    if (_base_path != _destination)
        return TRACE_RETURN(0);

    // The base is the destination itself: it moves aside before the
    // destination is written.
    std::optional<pathname> moved = file::get_temp_name(dir, ustring("bf"), 1);
    if (!moved) {
        TRACE_E("Error getting base temporary file name in area '%s'", dir.mbcs_str());
        file(_delta_file).remove(0);
        return TRACE_RETURN(RC_FAILED);
    }
    _base_path = *moved;
    _base_moved = 1;
    file(_base_path).remove(0);
    file dest(_destination);
    if (dest.rename_to(_base_path, 0) == 0) {
        TRACE_E("Rename of base file failed!");
        file(_delta_file).remove(0);
        log_system_error(112, _destination, dest.get_error());
        // Nothing was moved: the base is still the destination.
        _base_path = _destination;
        _base_moved = 0;
        return TRACE_RETURN(RC_FAILED);
    }
    return TRACE_RETURN(0);
}

int cm_file::complete_delta_reconstruction() {
    TRACE_SCOPE("cm_file::complete_delta_reconstruction");
    _delta_error.clear();
    if (_base_crc == 0)
        return TRACE_RETURN(0);
    // The destination holds the delta as it came from the archive.
    file(_delta_file).remove(0);
    file dest(_destination);
    if (dest.rename_to(_delta_file, 0) == 0) {
        _delta_error = "the delta cannot be moved to '";
        _delta_error += _delta_file.mbcs_str();
        _delta_error += "'";
        TRACE_E("Error in delta reconstruction err=%ld", static_cast<long>(dest.get_error()));
        TRACE_E("(%s)", _delta_error.c_str());
        dest.remove(0);
        release_delta_files(false);
        return TRACE_RETURN(-1);
    }
    TRACE_I("Performing delta reconstruction...");
    Reconstruct rebuild;
    // The object declares the size of the file it installs: a delta that
    // would rebuild another size is refused before it writes.
    if (_file_size > 0)
        rebuild.set_expected_size(_file_size);
    const int r = rebuild.delta_reconstruction(_base_path, _destination, _delta_file);
    release_delta_files(r != -1);
    if (r == -1) {
        std::string text;
        const long code = rebuild.get_error(text);
        TRACE_E("Error in delta reconstruction err=%ld", code);
        TRACE_E("(%s)", text.c_str());
        _delta_error = text;
    } else {
        TRACE_I("Delta reconstruction done. size=%d", r);
    }
    rebuild.deinit();
    return TRACE_RETURN(r);
}

void cm_file::cleanup_delta_reconstruction() {
    TRACE_SCOPE("cm_file::cleanup_delta_reconstruction");
    release_delta_files(false);
}

void cm_file::release_delta_files(bool rebuilt) {
    const trace_scope trace_scope_("cm_file::cleanup_delta_reconstruction");
    if (_base_crc == 0)
        return;
    if (_base_moved != 0) {
        if (rebuilt) {
            file(_base_path).remove(0);
        } else {
            // Whatever was written at the destination gives way to the
            // previous version.
            file moved(_base_path);
            if (moved.rename_to(_destination, 0) != 0) {
                TRACE_I("base file '%s' is back in place", _destination.mbcs_str());
                _base_path = _destination;
                _base_moved = 0;
            } else {
                TRACE_E("base file stays at '%s'. errno = %d", _base_path.mbcs_str(),
                        moved.get_error());
            }
        }
    }
    if (!_delta_file.is_empty())
        file(_delta_file).remove(0);
}

file_system_object* cm_file::base_package_lookup() {
    TRACE_SCOPE("cm_file::base_package_lookup");
    if (_package == nullptr || _package->get_is_delta() == 0) {
        TRACE_W("cm_file::base_package_lookup called for non-delta package ");
        return nullptr;
    }
    cm_package* base = _package->get_base_package();
    if (base == nullptr) {
        TRACE_F("base package has not been set for delta package ");
        return nullptr;
    }
    ustring name("add file ");
    name += _destination;
    cm_command* command = base->find(name, 1);
    auto* object =
        command != nullptr ? dynamic_cast<file_system_object*>(command->get_object()) : nullptr;
    if (object == nullptr)
        TRACE_W("add file '%s' not found in base package", _destination.mbcs_str());
    return object;
}

int cm_file::set_base_crc_value() {
    TRACE_SCOPE("cm_file::set_base_crc_value");
    if (_do_not_delta != 0) {
        TRACE_I("_do_not_delta found to false");
        return TRACE_RETURN(1);
    }
    file_system_object* base = nullptr;
    if (_package != nullptr && _package->get_is_delta() != 0 && is_delta_compressible() == 1)
        base = base_package_lookup();
    if (base == nullptr)
        return TRACE_RETURN(1);
    TRACE_I("base file is %s", base->get_source().mbcs_str());
    const pathname source = _package->get_variables().substitute_variables(base->get_source());
    cm_package* base_package = _package->get_base_package();
    // delta_save stores a file whole when its base is the file itself; the
    // package entry may be written before the data, so the same rule holds
    // here already.
    if (_package->get_base_built() == 0 && source == source_path()) {
        TRACE_I("base and version paths match: no base CRC");
        return TRACE_RETURN(1);
    }
    if (_package->get_base_built() == 0) {
        TRACE_I("base package is not built... performing crc computation");
        _base_crc = static_cast<uint32_t>(perform_crc(source));
        return TRACE_RETURN(1);
    }
    TRACE_I("base package is built... extracting crc from CEN");
    // Entries are named by the source path as the archive writes names:
    // relative, without "." components.
    int found = 0;
    uint32_t crc = static_cast<uint32_t>(base_package->get_crc_from_CEN(source, &found));
    if (found == 0) {
        const pathname entry_name = pathname(source.make_relative()).normalized();
        crc = static_cast<uint32_t>(base_package->get_crc_from_CEN(entry_name, &found));
    }
    if (found == 0) {
        // delta_save then reads the base from the file system: so does the
        // CRC.
        TRACE_I("'%s' is not in the base package: crc of the file", source.mbcs_str());
        crc = static_cast<uint32_t>(perform_crc(source));
    }
    _base_crc = crc;
    _package->set_cen_mark(1);
    return TRACE_RETURN(1);
}
