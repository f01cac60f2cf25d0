#include "cli/fsdeploy/verify_ahead.h"

#include <cstring>
#include <memory>
#include <typeinfo>

#include "cli/fsdeploy/parallel_for.h"
#include "engine/codec/codable.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "engine/run/trace.h"

namespace {

// Files a thread must have to pay for itself: a package needs 128 files
// for two threads, 256 for four (the most parallel_for uses; beyond that,
// waiting for the locks of the environment and of the file system takes
// more than the threads spare: on a tree of 8,000 files 8 threads cost half
// again the CPU of 4 for about the same time).
constexpr size_t files_per_thread = 64;

constexpr const char* file_class = "com.varnok.dq.cmObjects.CmFile";
constexpr const char* directory_class = "com.varnok.dq.cmObjects.CmDirectory";

// A file or a directory: the objects compared ahead.
bool is_compared(const cm_object* o) {
    const char* id = o != nullptr ? o->codable_name() : nullptr;
    return id != nullptr &&
           (std::strcmp(id, file_class) == 0 || std::strcmp(id, directory_class) == 0);
}

}  // namespace

verify_ahead::verify_ahead(const std::vector<cm_object*>& objects) : _identical(objects.size(), 0) {
    std::vector<size_t> files;
    for (size_t i = 0; i < objects.size(); ++i)
        if (is_compared(objects[i]))
            files.push_back(i);
    if (trace::level() != 0 || parallel_threads_for(files.size(), files_per_thread) < 2)
        return;
    // Each thread's copies log into a package of its own.
    std::unique_ptr<cm_package> own[parallel_for_threads];
    try {
        _threads = parallel_for(files.size(), files_per_thread, [&](size_t k, unsigned slot) {
            if (!own[slot])
                own[slot] = std::make_unique<cm_package>();
            cm_package& package = *own[slot];
            const size_t i = files[k];
            std::unique_ptr<codable> made(objects[i]->clone());
            // A copy is of the class of its original (a cm_object): telling
            // that by the type is cheaper than a cast that searches for it.
            if (!made || typeid(*made) != typeid(*objects[i]))
                return;
            auto* copy = static_cast<cm_object*>(made.get());
            copy->set_package(&package);
            package.get_messages().clear();
            // Only what exists is identical: for a file and a directory
            // alike, one question answers both.
            const bool same = copy->is_identical(PHASE_EXECUTE) != 0;
            _identical[i] = same && package.get_messages().count() == 0 ? 1 : 0;
        });
    } catch (...) {
        // What was not compared is compared by verify itself.
    }
}
