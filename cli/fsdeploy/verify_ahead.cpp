#include "cli/fsdeploy/verify_ahead.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/codec/codable.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "engine/run/trace.h"

namespace {

// Below this many files the threads cost more than they spare.
constexpr size_t fewest_files = 256;
// Threads at most: beyond this, waiting for the locks of the environment
// and of the file system takes more than the threads spare (measured on a
// tree of 8,000 files: 8 threads cost half again the CPU of 4 for about the
// same time).
constexpr unsigned most_threads = 4;
// Objects a worker takes at once.
constexpr size_t batch = 32;

constexpr const char* file_class = "com.varnok.dq.cmObjects.CmFile";

bool is_plain_file(const cm_object* o) {
    const char* id = o != nullptr ? o->codable_name() : nullptr;
    return id != nullptr && std::strcmp(id, file_class) == 0;
}

// The processors this process may run on.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Compares objects[i] for the indices it claims, each on a copy that logs
// into `own` (a package of this worker's alone).
void compare_some(const std::vector<cm_object*>& objects, const std::vector<size_t>& files,
                  std::atomic<size_t>& next, std::vector<char>& identical) noexcept {
    try {
        cm_package own;
        for (;;) {
            const size_t first = next.fetch_add(batch);
            if (first >= files.size())
                return;
            const size_t last = std::min(files.size(), first + batch);
            for (size_t k = first; k < last; ++k) {
                const size_t i = files[k];
                std::unique_ptr<codable> made(objects[i]->clone());
                auto* copy = dynamic_cast<cm_object*>(made.get());
                if (copy == nullptr)
                    continue;
                copy->set_package(&own);
                own.get_messages().clear();
                const bool same = copy->is_identical(PHASE_EXECUTE) != 0;
                identical[i] = same && own.get_messages().count() == 0 ? 1 : 0;
            }
        }
    } catch (...) {
        // What was not compared is compared by verify itself.
    }
}

}  // namespace

verify_ahead::verify_ahead(const std::vector<cm_object*>& objects) : _identical(objects.size(), 0) {
    std::vector<size_t> files;
    for (size_t i = 0; i < objects.size(); ++i)
        if (is_plain_file(objects[i]))
            files.push_back(i);
    const unsigned processors = std::min(usable_processors(), most_threads);
    if (trace::level() != 0 || processors < 2 || files.size() < fewest_files)
        return;
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    try {
        for (unsigned t = 1; t < processors; ++t)
            workers.emplace_back(compare_some, std::cref(objects), std::cref(files), std::ref(next),
                                 std::ref(_identical));
    } catch (...) {
        // Fewer threads than asked for: those that started do the work.
    }
    _threads = static_cast<unsigned>(workers.size()) + 1;
    compare_some(objects, files, next, _identical);
    for (std::thread& w : workers)
        w.join();
}
