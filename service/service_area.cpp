// Staging in the service area: the package's service directory, its line in
// the service control file and the object's staging path.
#include <atomic>
#include <cerrno>
#include <string>

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/trace.h"
#include "engine/run/variable_list.h"
#include "engine/strings/util.h"
#include "objects/file_system_object.h"
#include "service/check_file.h"
#include "service/directory_sync.h"
#include "service/package_key.h"
#include "service/staging_path.h"

namespace {

// The service area that prepare made (or found) last, and in which
// resolution epoch (the driver starts one before every phase): the objects
// of one phase share a few areas, and each is made once per phase instead
// of being looked at again for every object.
struct made_area {
    unsigned long epoch = 0;
    bool valid = false;
    std::string path;
};

made_area& last_made_area() {
    static made_area a;
    return a;
}

int make_service_area(file& area) {
    made_area& known = last_made_area();
    const unsigned long now = env::resolution_epoch();
    std::string path = area.get_path().to_mbcs();
    if (known.valid && known.epoch == now && known.path == path)
        return 1;
    if (!area.mk_tree())
        return 0;
    known = {now, true, std::move(path)};
    return 1;
}

}  // namespace

pathname& file_system_object::init_service_path() {
    if (_service_path.is_empty())
        _service_path = service_area_of(volume_of(_destination));
    return _service_path;
}

int file_system_object::prepare() {
    TRACE_SCOPE("file_system_object::prepare");
    pathname volume;
    int volume_error = 0;
    if (!find_volume(_destination, volume, volume_error)) {
        // Without its volume the object has no service area.
        TRACE_F("error saving changes in the service control file");
        log_system_error(25, _destination, volume_error);
        return TRACE_RETURN(0);
    }
    const pathname area = service_area_of(volume);
    _service_path = area;

    file area_dir(area);
    if (!make_service_area(area_dir)) {
        TRACE_F("error saving changes in the service control file");
        log_system_error(25, area, area_dir.get_error());
        return TRACE_RETURN(0);
    }
    // Data is about to be staged here: a commit must sync it again.
    note_staged_write(area);

    const ustring key = service_package_key(_package, volume, _container);
    // The package's line: read from the service control file (and added
    // when it has none), unless it was read already during this phase.
    auto read_line = [&](pathname& found) -> int {
        text_file control(service_control_path());
        TRACE_I("Looking for '%s' in service control file '%s'", key.mbcs_str(),
                control.get_path().mbcs_str());
        if (control.get_error() != 0) {
            // An unreadable file cannot tell whether the package has a line:
            // adding one could give the package a second service directory.
            TRACE_F("error saving changes in the service control file");
            log_message(125, control.get_path());
            return 0;
        }
        int line = find_service_line(control, key);
        if (line < 0) {
            TRACE_I("Software Package '%s' not found in service control file. Adding...",
                    key.mbcs_str());
            std::optional<pathname> dir = file::get_temp_name(area, "SP", 0);
            if (!dir) {
                TRACE_F("Error getting temporary file name in area '%s'", area.mbcs_str());
                log_message(33, area);
                return 0;
            }
            ustring text = key;
            text += *dir;
            // Until its line is written nothing refers to the new directory:
            // a failure removes it again (it is still empty).
            if (!control.add_line(text, 1, ustring())) {
                TRACE_F("Error attempting to insert in '%s' the string '%s'",
                        control.get_path().mbcs_str(), text.mbcs_str());
                log_message(125, control.get_path());
                file(*dir).remove(0);
                return 0;
            }
            if (!control.commit_changes()) {
                TRACE_F("error saving changes in the service control file");
                log_message(125, control.get_path());
                file(*dir).remove(0);
                return 0;
            }
            line = 0;
        }
        found = pathname(control[line].substr(key.length()));
        return 1;
    };
    pathname service_dir;
    if (!known_service_line(key, service_dir) || service_dir.is_empty()) {
        if (!read_line(service_dir))
            return TRACE_RETURN(0);
        remember_service_line(key, service_dir);
    }
    TRACE_I("service directory is '%s'", service_dir.mbcs_str());
    if (!is_below_service_area(service_dir, area)) {
        // The line comes from a file any package may write: data is never
        // staged outside this volume's service area (nor into the area
        // itself, which cleanup would refuse to delete).
        TRACE_F("service directory '%s' is not below the service area '%s'", service_dir.mbcs_str(),
                area.mbcs_str());
        log_message(125, service_control_path());
        return TRACE_RETURN(0);
    }
    _service_path = service_dir.join(path_below_volume(_destination, volume));
    TRACE_I("service directory + target name  = %s", _service_path.mbcs_str());

    // A directory keeps its staging path whatever is there (its staging
    // makes or reuses the directory and reports what stands in the way);
    // a file whose caller creates the staged file exclusively needs no look
    // either.
    if (is_object_directory() || staging_path_check_deferred::active())
        return TRACE_RETURN(1);
    file staged(_service_path);
    const bool occupied = staged.exists() != 0;
    if (!occupied && staged.get_error() != ENOENT && staged.get_error() != ENOTDIR) {
        // Whether another staging owns the path cannot be told.
        TRACE_F("error saving changes in the service control file");
        log_system_error(25, _service_path, staged.get_error());
        return TRACE_RETURN(0);
    }
    if (occupied && !is_object_directory()) {
        pathname failed_dir;
        if (!settle_taken_staging_path(_service_path, failed_dir)) {
            TRACE_E("error getting temporary file name");
            log_message(33, failed_dir);
            return TRACE_RETURN(0);
        }
    }
    return TRACE_RETURN(1);
}

namespace {
// Staging runs on the driver's thread only, so one count serves the process
// (a thread-local one would live in the dynamic TLS of this dlopen'ed
// library, which the sanitizer build's leak checker fails to walk).
std::atomic<int> deferred_checks{0};
}  // namespace

staging_path_check_deferred::staging_path_check_deferred() {
    ++deferred_checks;
}

staging_path_check_deferred::~staging_path_check_deferred() {
    --deferred_checks;
}

bool staging_path_check_deferred::active() {
    return deferred_checks > 0;
}

int settle_taken_staging_path(pathname& path, pathname& failed_dir) {
    // Its traces belong to the staging of the object.
    const struct {
        const char* function() const { return "file_system_object::prepare"; }
    } trace_scope_{};
    if (check_file::exists_for(path)) {
        // An earlier copy to this path was interrupted: its data is
        // worthless and the path can be reused.
        TRACE_I("checkpoint file already exists");
        TRACE_I("service_file=%s is to be replaced", path.mbcs_str());
        file(path).remove(0);
        return 1;
    }
    // Another staging owns the file: take a fresh name beside it.
    const pathname parent = path.get_parent();
    std::optional<pathname> unique = file::get_temp_name(parent, "", 1);
    if (!unique) {
        failed_dir = parent;
        return 0;
    }
    path = *unique;
    return 1;
}

void file_system_object::set_data_source(const ustring& data_root, int apply_attributes) {
    TRACE_SCOPE("file_system_object::set_data_source");
    pathname relative(_source);
    if (_package != nullptr)
        relative = _package->get_variables().substitute_variables(_source);
    _source = pathname(data_root).join(relative.make_relative());
    if (apply_attributes == 0)
        return;
    file source(_source);
    if (!source.is_directory())
        source.set_time_stamps(_last_access_time, _last_write_time);
    if (_unix_file_attributes != 0)
        source.set_attributes(_unix_file_attributes);
}
