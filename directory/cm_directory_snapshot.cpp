// The undo snapshot of a directory: a description of what is at the
// object's destination now.
#include <memory>

#include "directory/cm_directory.h"
#include "engine/run/trace.h"

cm_object* cm_directory::get_object() {
    TRACE_SCOPE("cm_directory::get_object");
    // The copy has no service path; its file list and translation flag are
    // this object's.
    auto snapshot = std::make_unique<cm_directory>(*this);
    // A destination that cannot be read leaves the definition's values.
    snapshot->load_target_attributes();
    snapshot->_source = snapshot->_destination;
    snapshot->_remote = 0;
    return snapshot.release();
}
