// The undo snapshot of a file: a description of what is on disk now at the
// object's destination.
#include <memory>

#include "file/cm_file.h"

cm_object* cm_file::get_object() {
    auto snapshot = std::make_unique<cm_file>(*this);
    // A missing destination still gives a snapshot, with the definition's
    // values where the disk had nothing to say.
    snapshot->load_target_attributes();
    snapshot->_compression_method = 8;
    snapshot->_source = _destination;
    snapshot->_base_crc = 0;
    snapshot->_remote = 0;
    return snapshot.release();
}
