/*
 * Exported factories returning newly allocated link commands with default settings.
 */
#include "commands/cm_link_commands.h"

FSD_EXPORT codable* make_CmAddLink() {
    return cm_add_link::build();
}

FSD_EXPORT codable* make_CmRemoveLink() {
    return cm_remove_link::build();
}
