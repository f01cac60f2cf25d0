// Delta reconstruction hooks of cm_file.
//
// A file whose _base_crc is 0 is an ordinary file: every hook has nothing to
// do.  Rebuilding a file from a delta is not available in this build, so a
// delta file cannot be prepared: its installation fails (RC_FAILED) before
// anything is written, instead of installing the delta bytes as the file.
#include "engine/run/trace.h"
#include "file/cm_file.h"

int cm_file::prepare_delta_reconstruction() {
    TRACE_SCOPE("cm_file::prepare_delta_reconstruction");
    _base_moved = 0;
    if (_base_crc == 0)
        return TRACE_RETURN(0);
    TRACE_E("delta reconstruction is not available for '%s'", _destination.mbcs_str());
    return TRACE_RETURN(RC_FAILED);
}

int cm_file::complete_delta_reconstruction() {
    TRACE_SCOPE("cm_file::complete_delta_reconstruction");
    if (_base_crc == 0)
        return TRACE_RETURN(0);
    return TRACE_RETURN(-1);
}

void cm_file::cleanup_delta_reconstruction() {
    TRACE_SCOPE("cm_file::cleanup_delta_reconstruction");
}

int cm_file::set_base_crc_value() {
    TRACE_SCOPE("cm_file::set_base_crc_value");
    return TRACE_RETURN(1);
}
