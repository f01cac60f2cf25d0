/*
 * Turns a phase number into a path in two steps: place_of_phase picks the kind of place from the
 * phase and the rule, and phase_path then reads the matching path from the object. No state is
 * kept between calls.
 */
#include "objects/phase_path.h"

#include "objects/file_system_object.h"
#include "objects/phases.h"

phase_place place_of_phase(int phase, phase_rule rule) {
    switch (phase) {
        case PHASE_EXECUTE:
        case PHASE_COMMIT:
        case PHASE_BEFORE_REBOOT:
        case PHASE_AFTER_REBOOT:
        case PHASE_EXECUTE_END:
        case PHASE_COMMIT_END:
            return phase_place::destination;
        case PHASE_PREPARE:
            return rule == phase_rule::file ? phase_place::service : phase_place::destination;
        case PHASE_PREPARE_END:
            return rule == phase_rule::link ? phase_place::destination : phase_place::service;
        case PHASE_BACKUP:
            // Directories and links get no place here, so phase_path returns nothing for them even
            // when backup_dir is set.
            return rule == phase_rule::file ? phase_place::backup : phase_place::none;
        default:
            return phase_place::none;
    }
}

std::optional<pathname> phase_path(const file_system_object& object, int phase,
                                   const phase_path_options& options) {
    switch (place_of_phase(phase, options.rule)) {
        case phase_place::destination:
            // The option affects this case only; the backup path below is built from the unreduced
            // destination.
            return options.parent_of_pattern ? checked_destination(object.get_destination())
                                             : object.get_destination();
        case phase_place::service:
            return object.get_service_path();
        case phase_place::backup:
            if (options.backup_dir == nullptr)
                return std::nullopt;
            return options.backup_dir->join(object.get_destination().get_dir());
        case phase_place::none:
            break;
    }
    return std::nullopt;
}

pathname checked_destination(const pathname& destination) {
    // One level is removed and the parent is not tested again.
    return destination.contains_wildcards() ? destination.get_parent() : destination;
}
