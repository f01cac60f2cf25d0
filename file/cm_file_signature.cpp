// cm_file and the inventory of a package being built: which files may be
// signature files, and the record each file gives the collector.
#include "engine/inventory/file_data.h"
#include "engine/inventory/kmv_inv_data.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"

// Gives 1 only for a file that is not temporary, shared or subject to variable substitution, and
// whose destination is not below a system path.
int cm_file::is_allowed_signature() {
    TRACE_SCOPE("cm_file::is_allowed_signature");
    if (_temporary != 0 || get_shared() != 0 || _substitute_variables != 0)
        return TRACE_RETURN(0);
    if (below_system_path(_destination))
        return TRACE_RETURN(0);
    return TRACE_RETURN(1);
}

void cm_file::handle_signature(long size) {
    TRACE_SCOPE("cm_file::handle_signature");
    kmv_inv_data* inventory = _package != nullptr ? _package->get_inventory() : nullptr;
    // Without an inventory the package only gets a warning flag; the next test then returns with
    // _inventory_reported still false, so report_inventory() tries again.
    if (_is_signature == YND_YES && inventory == nullptr && _package != nullptr) {
        TRACE_I("setting warning");
        _package->set_signature_warning(1);
    }
    if (inventory == nullptr || _is_signature == YND_NO)
        return;
    // Only YND_YES is checked here: a value that is neither YND_YES nor YND_NO goes on and is
    // recorded with '0'.
    if (_is_signature == YND_YES && is_allowed_signature() == 0) {
        TRACE_I("destination file %s not allowed as signature", _destination.mbcs_str());
        inventory->add_skipped(_destination);
        _inventory_reported = true;
        return;
    }
    const ustring name = _destination.get_file();
    TRACE_I("adding %s to file_data vector", name.mbcs_str());
    long bytes = size;
    // A negative size, such as the -1 from load(), means unknown and get_size() is asked; 0 is
    // taken as a real size.
    if (size >= 0) {
        TRACE_I("file size from zip=%ld", size);
    } else {
        bytes = get_size();
        TRACE_I("file size from file system=%ld", bytes);
    }
    inventory->add(new file_data(name, bytes, _is_signature == YND_YES ? '1' : '0',
                                 _inventory_description, _inventory_version));
    // Set for skipped files too, so that report_inventory() does not record a file twice.
    _inventory_reported = true;
}

void cm_file::report_inventory() {
    if (!_inventory_reported)
        handle_signature(-1);
}
