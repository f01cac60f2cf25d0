// The path each phase works on, for files, directories and links.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "objects/file_system_object.h"
#include "objects/phase_path.h"
#include "objects/phases.h"

namespace {

using P = phase_place;

TEST(phase_path, each_kind_chooses_its_place_per_phase) {
    const struct {
        int phase;
        P file, directory, link;
    } rows[] = {
        {PHASE_EXECUTE, P::destination, P::destination, P::destination},
        {PHASE_PREPARE, P::service, P::destination, P::destination},
        {PHASE_COMMIT, P::destination, P::destination, P::destination},
        {PHASE_BEFORE_REBOOT, P::destination, P::destination, P::destination},
        {PHASE_AFTER_REBOOT, P::destination, P::destination, P::destination},
        {6, P::none, P::none, P::none},
        {PHASE_EXECUTE_END, P::destination, P::destination, P::destination},
        {PHASE_PREPARE_END, P::service, P::service, P::destination},
        {PHASE_COMMIT_END, P::destination, P::destination, P::destination},
        {10, P::none, P::none, P::none},
        {PHASE_BACKUP, P::backup, P::none, P::none},
        {0, P::none, P::none, P::none},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("phase " + std::to_string(r.phase));
        EXPECT_EQ(place_of_phase(r.phase, phase_rule::file), r.file);
        EXPECT_EQ(place_of_phase(r.phase, phase_rule::directory), r.directory);
        EXPECT_EQ(place_of_phase(r.phase, phase_rule::link), r.link);
    }
}

TEST(phase_path, paths_of_a_file) {
    file_system_object o(pathname("/opt/app/lib/*.so"));
    o.set_service_path(pathname("/staging/SP1/opt/app/lib/x.so"));

    EXPECT_EQ(phase_path(o, PHASE_COMMIT), std::optional(pathname("/opt/app/lib/*.so")));
    // The checks look at the directory that holds the pattern.
    EXPECT_EQ(phase_path(o, PHASE_COMMIT, {.parent_of_pattern = true}),
              std::optional(pathname("/opt/app/lib")));
    EXPECT_EQ(phase_path(o, PHASE_PREPARE, {.parent_of_pattern = true}),
              std::optional(pathname("/staging/SP1/opt/app/lib/x.so")));
    EXPECT_EQ(phase_path(o, 6), std::nullopt);

    // The undo copy keeps the destination's place below the backup
    // directory; without that directory the backup phase has no path.
    o.set_destination(pathname("/opt/app/bin/tool"));
    const pathname backup_dir("/staging/bk1");
    EXPECT_EQ(phase_path(o, PHASE_BACKUP, {.backup_dir = &backup_dir}),
              std::optional(backup_dir.join(pathname("/opt/app/bin/tool").get_dir())));
    EXPECT_EQ(phase_path(o, PHASE_BACKUP), std::nullopt);
    EXPECT_EQ(phase_path(o, PHASE_BACKUP, {.rule = phase_rule::link, .backup_dir = &backup_dir}),
              std::nullopt);

    // An object that is not staged has an empty service path.
    file_system_object fresh(pathname("/opt/app/a"));
    EXPECT_EQ(phase_path(fresh, PHASE_PREPARE_END), std::optional(pathname()));
}

}  // namespace
