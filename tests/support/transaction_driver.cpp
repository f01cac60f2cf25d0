/*
 * Runs file objects through chosen phases in one driver call and hands back what the driver
 * reported, and builds packages whose files are read from an archive. In archive_package, add()
 * collects objects and contents in two vectors kept in step by index. open() then writes them to
 * the archive and attaches it to the package. So the order is add() for each file, then open(),
 * then run_phases() on files().
 */
#include "tests/support/transaction_driver.h"

#include <sstream>
#include "engine/channels/package_stream.h"

#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/package_driver.h"
#include "objects/phases.h"
#include "tests/support/install_fixture.h"

const std::vector<int> transactional_phases = {PHASE_PREPARE, PHASE_PREPARE_END, PHASE_COMMIT,
                                               PHASE_COMMIT_END};
const std::vector<int> staging_phases = {PHASE_PREPARE, PHASE_PREPARE_END};
const std::vector<int> commit_phases = {PHASE_COMMIT, PHASE_COMMIT_END};

run_result run_phases(const std::vector<std::unique_ptr<cm_file>>& files,
                      const std::vector<int>& phases) {
    run_result result;
    // The package is taken from the first file, so an empty list returns the default result
    // without a driver.
    if (files.empty())
        return result;
    std::vector<cm_object*> objects;
    // The driver gets plain pointers; the caller's list keeps ownership and has to outlive the
    // call.
    for (const auto& f : files)
        objects.push_back(f.get());
    std::ostringstream lines;
    package_driver driver(*files[0]->get_package(), objects, nullptr, lines);
    driver.set_stop_at_first_failure(true);
    const package_driver::outcome o = driver.run_phases(phases, true);
    result.rc = o.rc;
    result.phase = o.phase;
    result.index = o.index;
    result.in_check = o.in_check;
    result.lines = lines.str();
    return result;
}

archive_package::archive_package(const std::string& name, const std::string& version) {
    _package.set_name(name);
    _package.set_version(version);
}

void archive_package::add(const pathname& destination, const std::string& content) {
    auto f = std::make_unique<cm_file>();
    f->set_destination(destination);
    f->set_package(&_package);
    f->set_unix_attributes(file::mode_to_mask(0644));
    time_values times;
    times.last_access_time = 1700000000;
    times.last_write_time = 1700000000;
    f->set_time(times);
    f->set_file_size(static_cast<int32_t>(content.size()));
    _files.push_back(std::move(f));
    _contents.push_back(content);
}

void archive_package::open(const pathname& archive) {
    std::vector<archive_member> members;
    // Entry i belongs to _files[i], so the first two files are stored as "f0" and "f1", whatever
    // their destinations are called.
    for (size_t i = 0; i < _files.size(); ++i) {
        std::string name = "f";
        name += std::to_string(i);
        members.push_back({name, _contents[i], 0});
    }
    write_archive(archive, members);
    _package.set_raw_stream(std::make_unique<file_package_stream>(archive));
    start_reader(_package);
}
