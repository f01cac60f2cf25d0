// The checks and the install step of cm_directory that put commands into
// the package: remote expansion, removal of extraneous entries and the
// expansion of a removal into one command per entry.
#include "directory/cm_directory.h"
#include "engine/run/trace.h"

int cm_directory::expand_remote() {
    TRACE_SCOPE("cm_directory::expand_remote");
    TRACE_E("Unable to find the current command '%s' into package", get_name().mbcs_str());
    return TRACE_RETURN(RC_FAILED);
}

int cm_directory::schedule_extraneous_removals() {
    TRACE_SCOPE("cm_directory::check_add");
    TRACE_E("Unable to find the current command '%s' into package", get_name().mbcs_str());
    return TRACE_RETURN(RC_FAILED);
}

int cm_directory::check_remove(int phase) {
    TRACE_SCOPE("cm_directory::check_remove");
    switch (phase) {
        case PHASE_EXECUTE:
        case PHASE_PREPARE:
        case PHASE_COMMIT:
            if (_descend_dirs != 0 || _destination.contains_wildcards()) {
                TRACE_E("Unable to find the current command '%s' into package",
                        get_name().mbcs_str());
                return TRACE_RETURN(RC_FAILED);
            }
            return TRACE_RETURN(RC_OK);
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT:
        case PHASE_EXECUTE_END:
        case PHASE_PREPARE_END:
        case PHASE_COMMIT_END:
            return TRACE_RETURN(RC_OK);
        default:
            return TRACE_RETURN(RC_BAD_PHASE);
    }
}
