// Files written behind on worker threads: an install (direct or staged)
// that leaves the writing of its files to workers ends exactly as one that
// writes each file in its command (the model): the same files, the same report lines and
// messages in the same order, the same failures and the same early stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/files/env.h"
#include "engine/files/run_roots.h"
#include "engine/run/cm_package.h"
#include "engine/run/message.h"
#include "engine/run/package_driver.h"
#include "engine/run/write_behind.h"
#include "file/cm_file.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/service_sandbox.h"
#include "tests/support/transaction_driver.h"

namespace {

// ---------------------------------------------------------------- the pool

// A piece that records the order it finished in and fails one call of the
// environment when asked.
class counting_work : public deferred_work {
  public:
    counting_work(int id, bool fail, std::vector<int>& finished)
        : _id(id), _fail(fail), _finished(finished) {}
    void run() override {
        ran = true;
        if (_fail) {
            struct stat st;
            env::current()->lstat("/nonexistent/piece", &st);
        }
    }
    int finish() override {
        _finished.push_back(_id);
        return _fail ? 1 : 0;
    }
    bool ran = false;

  private:
    int _id;
    bool _fail;
    std::vector<int>& _finished;
};

TEST(write_behind, pieces_come_back_in_posting_order_with_their_own_failures) {
    fault_env faults;
    const scoped_env use(&faults);
    faults.fail_calls_of("lstat", EACCES);
    std::vector<int> finished;
    {
        write_behind behind(3, 4, 1 << 20);
        int posted = 0;
        for (int round = 0; round < 50; ++round) {
            for (; !behind.full(); ++posted)
                behind.post(std::make_unique<counting_work>(posted, posted % 7 == 3, finished));
            const std::unique_ptr<deferred_work> w = behind.take_oldest();
            ASSERT_NE(w, nullptr);
            const int rc = w->finish();
            // The failed call is the piece's own, not the environment's.
            EXPECT_EQ(!w->failed().call.empty(), rc != 0);
            if (rc != 0) {
                EXPECT_EQ(w->failed().call, "lstat");
            }
        }
        EXPECT_TRUE(faults.last_failed_call().call.empty());
        while (behind.unfinished() != 0)
            behind.take_oldest()->finish();
        EXPECT_EQ(behind.take_oldest(), nullptr);
    }
    for (size_t i = 1; i < finished.size(); ++i)
        EXPECT_LT(finished[i - 1], finished[i]);
}

TEST(write_behind, pieces_never_taken_back_are_released_with_the_pool) {
    std::vector<int> finished;
    {
        write_behind behind(2, 16, 1 << 20);
        for (int i = 0; i < 16; ++i)
            behind.post(std::make_unique<counting_work>(i, false, finished));
    }
    // Destroyed without finish(): nothing was reported, nothing leaked.
    EXPECT_TRUE(finished.empty());
}

// ------------------------------------------------------- installs, compared

constexpr int file_count = 40;

struct install_case {
    const char* what;
    const char* failing_call;  // every call of it fails (null: none)
    int failing_errno;
    int blocked_every;         // every Nth file has a directory at its name (0: none)
    int limit;                 // the same-cause limit
    int escaping_every = 0;    // every Nth file lies outside the target
    int locked_every = 0;      // every Nth file stands and is locked by another holder
    int deep_every = 0;        // every Nth file goes two missing directories down
    int below_file_every = 0;  // every Nth file goes below a file that stands in the way
};

// Whether file i of case c stands locked (a blocked one is a directory).
bool locked_in(const install_case& c, int i) {
    const bool blocked = c.blocked_every != 0 && i % c.blocked_every == c.blocked_every - 1;
    return c.locked_every != 0 && i % c.locked_every == 2 && !blocked;
}

// Whether file i of case c goes below a file that stands in the way.
bool below_file_in(const install_case& c, int i) {
    return c.below_file_every != 0 && i % c.below_file_every == 3 &&
           !(c.escaping_every != 0 && i % c.escaping_every == 1) &&
           !(c.deep_every != 0 && i % c.deep_every == 0);
}

// Locks on files held while it lives: open file description locks, which
// the lock probe sees as another holder's.
class held_locks {
  public:
    held_locks() = default;
    held_locks(const held_locks&) = delete;
    held_locks& operator=(const held_locks&) = delete;
    ~held_locks() {
        for (int fd : _fds)
            ::close(fd);
    }
    void lock(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        _fds.push_back(fd);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << path;
    }

  private:
    std::vector<int> _fds;
};

// What an install left and said.
struct install_result {
    int failures = 0;
    int stopped_after = 0;
    int rc = 0;
    size_t index = 0;
    std::string lines;
    std::vector<std::string> messages;
    std::vector<std::string> files;     // each destination's content, or "-"
    std::vector<std::string> refusals;  // what the confinement refused, in order
    bool operator==(const install_result&) const = default;
};

std::string content_of(int i) {
    // Sizes from empty to past the most a worker takes (1 MiB) and past
    // one copy piece.
    const size_t sizes[] = {0, 1, 100, 4096, 65537, 200000, (1u << 20) + 1};
    std::string text(sizes[i % 7], 'a' + static_cast<char>(i % 26));
    if (!text.empty())
        text[0] = static_cast<char>('0' + i % 10);
    return text;
}

install_result install(const install_case& c, unsigned threads, bool transactional) {
    // A working directory and a service area of the run's own.
    service_sandbox sandbox;
    const std::string root = sandbox.root().to_mbcs();
    auto path = [&root](const std::string& relative) { return root + "/" + relative; };
    archive_package pkg("p", "1");
    scratch_dir::make_dir(path("t"));
    // Some destinations lie outside the run's roots.
    scratch_dir::make_dir(path("elsewhere"));
    auto destination = [&](int i) {
        const std::string n = std::to_string(i);
        if (c.escaping_every != 0 && i % c.escaping_every == 1)
            return path("elsewhere/f" + n);
        if (c.deep_every != 0 && i % c.deep_every == 0)
            return path("t/d" + n + "/e/f" + n);
        if (below_file_in(c, i))
            return path("t/p" + n + "/f" + n);
        return path("t/f" + n);
    };
    held_locks locks;
    for (int i = 0; i < file_count; ++i) {
        const std::string dest = destination(i);
        if (c.blocked_every != 0 && i % c.blocked_every == c.blocked_every - 1) {
            scratch_dir::make_dir(dest);
            scratch_dir::write(dest + "/keep", "keep\n");
        }
        if (below_file_in(c, i))
            scratch_dir::write(path("t/p" + std::to_string(i)), "a file\n");
        if (locked_in(c, i)) {
            scratch_dir::write(dest, "in use\n");
            locks.lock(dest);
        }
        pkg.add(pathname(dest.c_str()), content_of(i));
    }
    pkg.open(pathname(path("p.zip").c_str()));
    std::vector<cm_object*> objects;
    for (const auto& f : pkg.files())
        objects.push_back(f.get());

    install_result r;
    std::ostringstream lines;
    {
        // The run may write its target and its working and staging places
        // only, as fsdeploy runs it.
        run_roots roots;
        roots.add(path("t"), root_kind::target);
        roots.add(sandbox.work().to_mbcs(), root_kind::working);
        roots.add(sandbox.area().to_mbcs(), root_kind::staging);
        roots.allow_read(path("p.zip"));
        confined_env confined(roots);
        fault_env faults(&confined);
        const scoped_env use(&faults);
        if (c.failing_call != nullptr)
            faults.fail_calls_of(c.failing_call, c.failing_errno);
        package_driver driver(pkg.package(), objects, nullptr, lines);
        driver.set_same_cause_limit(c.limit);
        driver.set_write_behind_threads(threads);
        const package_driver::outcome o =
            transactional ? driver.install_transactional() : driver.install_direct();
        r.failures = o.failures;
        r.stopped_after = o.stopped_after;
        r.rc = o.rc;
        r.index = o.index;
        for (const confined_env::refusal& f : confined.refusals())
            r.refusals.push_back(f.call + " " + f.path + ": " + f.why);
    }
    // The run's root, and the service directory's name of its own, differ
    // between the runs.
    auto relative = [&root](std::string text) {
        for (size_t at; (at = text.find(root)) != std::string::npos;)
            text.replace(at, root.size(), "ROOT");
        const std::string area = "ROOT/area/SP";
        for (size_t at = text.find(area); at != std::string::npos; at = text.find(area, at + 1))
            text.replace(at + area.size(), std::min<size_t>(6, text.size() - at - area.size()),
                         "XXXXXX");
        return text;
    };
    r.lines = relative(lines.str());
    for (std::string& f : r.refusals)
        f = relative(f);
    for (const message_entry& m : pkg.package().get_messages().entries())
        r.messages.push_back(relative(spmessage::format(m)));
    for (int i = 0; i < file_count; ++i) {
        const std::string dest = destination(i);
        r.files.push_back(scratch_dir::present(dest) && !scratch_dir::present(dest + "/keep")
                              ? scratch_dir::read(dest)
                              : "-");
    }
    // What staging left behind (nothing, after a commit or a dropped one).
    for (const std::string& p : service_sandbox::tree(sandbox.area()))
        r.files.push_back("area: " + p);
    return r;
}

TEST(write_behind, an_install_written_behind_ends_as_one_written_in_order) {
    const install_case cases[] = {
        {"every file installs", nullptr, 0, 0, 10},
        {"every write fails: the run stops after ten", "write", ENOSPC, 0, 10},
        {"every write fails, a low limit", "write", ENOSPC, 0, 2},
        {"every write fails, never stop", "write", ENOSPC, 0, 0},
        {"the read-back fails", "pread", EIO, 0, 0},
        {"the times cannot be set", "futimens", EPERM, 0, 0},
        {"some files are blocked in their command", nullptr, 0, 3, 10},
        {"blocked files and failing writes", "write", ENOSPC, 4, 0},
        {"some files lead out of the target", nullptr, 0, 0, 0, 5},
        {"files lead out, others are blocked", nullptr, 0, 3, 0, 4},
        {"some destinations are locked: refused, left as they are", nullptr, 0, 0, 0, 0, 3},
        {"locked ones and failing writes: the run stops", "write", ENOSPC, 0, 10, 0, 4},
        {"locked, blocked and outside the target", nullptr, 0, 5, 0, 7, 3},
        {"missing parents are made", nullptr, 0, 0, 0, 0, 0, 3},
        {"a file stands where a parent should be", nullptr, 0, 0, 0, 0, 0, 5, 4},
        {"missing parents, writes failing", "write", ENOSPC, 0, 0, 0, 0, 2},
        {"parents cannot be made", "mkdir", EACCES, 0, 10, 0, 0, 3},
    };
    for (const bool transactional : {false, true}) {
        for (const install_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (transactional ? ", transactional" : ", direct"));
            const install_result model = install(c, 0, transactional);
            const install_result behind = install(c, 3, transactional);
            EXPECT_EQ(behind.lines, model.lines);
            EXPECT_EQ(behind.messages, model.messages);
            EXPECT_EQ(behind.failures, model.failures);
            EXPECT_EQ(behind.stopped_after, model.stopped_after);
            EXPECT_EQ(behind.rc, model.rc);
            EXPECT_EQ(behind.index, model.index);
            EXPECT_EQ(behind.files, model.files);
            EXPECT_EQ(behind.refusals, model.refusals);
            // A file that fails leaves the next one its own entry: no other
            // file meets a read error for it.
            if (c.failing_call == nullptr) {
                for (const std::string& m : model.messages)
                    EXPECT_NE(m.rfind("233:", 0), 0u) << m;
            }
            // What installed is what the package holds.
            // A file in the way of a parent is named by the failure.
            for (int i = 0; i < file_count; ++i) {
                if (!below_file_in(c, i))
                    continue;
                const std::string parent = "ROOT/t/p" + std::to_string(i);
                EXPECT_TRUE(std::any_of(model.messages.begin(), model.messages.end(),
                                        [&](const std::string& m) {
                                            return m.find(parent) != std::string::npos &&
                                                   m.find(parent + "/f") == std::string::npos;
                                        }))
                    << i;
            }
            // A direct install leaves a locked destination as it was (a
            // commit renames the staged copy over it).
            for (int i = 0; i < file_count && !transactional; ++i) {
                if (locked_in(c, i)) {
                    EXPECT_TRUE(behind.files[static_cast<size_t>(i)] == "in use\n") << i;
                }
            }
            if (model.failures != 0)
                continue;
            for (int i = 0; i < file_count; ++i) {
                const bool escapes = c.escaping_every != 0 && i % c.escaping_every == 1;
                if (!escapes &&
                    (c.blocked_every == 0 || i % c.blocked_every != c.blocked_every - 1)) {
                    EXPECT_EQ(behind.files[static_cast<size_t>(i)], content_of(i)) << i;
                }
            }
        }
    }
}

}  // namespace
