#include "cli/fsdeploy/directory_looks.h"

#include <fcntl.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "cli/fsdeploy/parallel_for.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"

namespace {

// Directories a thread must have to pay for itself: one holds a few paths
// as a rule, each looked at in a few microseconds.
constexpr size_t runs_per_thread = 32;

// The indices whose paths lie in one directory, in the order given;
// `directory` is empty for an index left to the caller.
struct directory_run {
    std::string directory;
    std::vector<size_t> indices;
};

// Where the last component of `path` starts, when `path` is absolute, has
// a directory other than "/" and a last component that names an entry of
// it (not "", "." nor ".."); 0 otherwise.
size_t name_at(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return 0;
    const size_t slash = path.rfind('/');
    if (slash == 0 || slash + 1 >= path.size())
        return 0;
    const char* name = path.c_str() + slash + 1;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    return slash + 1;
}

std::vector<directory_run> runs_of(const std::vector<const std::string*>& paths) {
    std::vector<directory_run> runs;
    std::unordered_map<std::string_view, size_t> run_of;  // directory -> its run
    for (size_t i = 0; i < paths.size(); ++i) {
        const size_t at = paths[i] != nullptr ? name_at(*paths[i]) : 0;
        if (at == 0) {
            runs.push_back({std::string(), {i}});
            continue;
        }
        const std::string_view directory = std::string_view(*paths[i]).substr(0, at - 1);
        const auto [it, added] = run_of.try_emplace(directory, runs.size());
        if (added)
            runs.push_back({std::string(directory), {}});
        runs[it->second].indices.push_back(i);
    }
    return runs;
}

// The directory `run` names, opened for looks at its entries, or -1.
int open_directory(env* e, const directory_run& run) {
    if (run.directory.empty() || e->is_boundary(run.directory.c_str()) != 0)
        return -1;
    struct stat st {};
    if (e->lstat(run.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return e->open(run.directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

}  // namespace

void look_in_directories(const std::vector<const std::string*>& paths,
                         const std::function<void(size_t, const struct stat*, unsigned)>& take) {
    const std::vector<directory_run> runs = runs_of(paths);
    parallel_for(runs.size(), runs_per_thread, [&](size_t r, unsigned slot) {
        const directory_run& run = runs[r];
        env* e = env::current();
        const fd_guard directory(open_directory(e, run));
        for (const size_t i : run.indices) {
            struct stat st {};
            if (directory.get() >= 0 &&
                e->fstatat(directory.get(), paths[i]->c_str() + run.directory.size() + 1, &st,
                           AT_SYMLINK_NOFOLLOW) == 0)
                take(i, &st, slot);
            else
                take(i, nullptr, slot);
        }
    });
}
