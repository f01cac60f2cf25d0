/*
 * Passes shared-file control to the engine's default and exports one factory per file command.
 */
#include "commands/cm_file_commands.h"

int cm_add_file::do_sharing_control(int phase, int removing) {
    return do_default_sharing_control(phase, removing);
}

FSD_EXPORT codable* make_CmAddFile() {
    return cm_add_file::build();
}

FSD_EXPORT codable* make_CmRemoveFile() {
    return cm_remove_file::build();
}
