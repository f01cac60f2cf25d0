#include "engine/archive/read_ahead.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/crc.h"
#include "engine/channels/channel.h"
#include "engine/files/env.h"

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// The deflate window: the bytes before a block that its matches may reach.
constexpr size_t window_size = 32768;

// Collects what a compressing channel writes.
struct memory_sink : output_channel {
    byte_buffer* out = nullptr;
    void write(int byte) override { out->push_back(static_cast<unsigned char>(byte)); }
    void write(unsigned char* buffer, int count) override {
        if (count > 0)
            out->insert(out->end(), buffer, buffer + count);
    }
    void flush() override {}
    void close() override {}
    int get_error() override { return 0; }
};

// Closes a descriptor of `e` when the scope ends.
class descriptor {
  public:
    descriptor(env* e, int fd) : _e(e), _fd(fd) {}
    ~descriptor() {
        if (_fd >= 0)
            _e->close(_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return _fd; }

  private:
    env* _e;
    int _fd;
};

}  // namespace

struct read_ahead::state {
    // A block's life as its readers see it.  Whoever reads a block claims
    // it first (`pending` to `running`): a worker that takes its task, or
    // the writer that needs it before any worker took it.  The one that
    // made it moves it in and turns `running` into `done`; the writer that
    // gives up a block it no longer wants turns `pending` or `running` into
    // `abandoned`.  Whoever loses that race frees what was made: the
    // writer a block that is done, the worker one that was abandoned.  So
    // the writer reads a block without the lock once it is done, and a
    // worker hands one over without it.
    enum step : int { pending, running, done, abandoned };
    struct block_slot {
        block b;
        std::atomic<int> at{pending};
        // The writer's own (only it admits and releases blocks).
        bool admitted = false;
        bool released = false;
    };
    struct file_slot {
        planned_file plan;
        facts f;  // written by the reader of block 0 before it is done
        std::vector<block_slot> blocks;
    };
    struct task {
        size_t file;
        size_t block;
    };

    env* e = nullptr;
    size_t block_size = default_block_size;
    size_t max_bytes = 0;
    size_t max_blocks = 0;
    std::vector<file_slot> files;
    // The first and the last file of the plan under each path, and for
    // each file the next one under its path (SIZE_MAX: none).
    std::unordered_map<std::string, std::pair<size_t, size_t>> by_path;
    std::vector<size_t> next_same;

    std::mutex mutex;
    std::condition_variable work;   // tasks queued, or stop
    std::condition_variable ready;  // the block the writer waits for is done
    int idle = 0;                   // workers waiting for a task (under the lock)
    std::deque<task> queue;         // under the lock
    bool stop = false;              // under the lock
    // The block the writer waits for, or null: a worker that makes it done
    // wakes the writer (under the lock) only then.
    std::atomic<block_slot*> awaited{nullptr};
    // The writer's own: the window, the next block to admit, its next file.
    size_t cursor_file = 0, cursor_block = 0;
    size_t front = 0;
    size_t bytes_in_flight = 0, blocks_in_flight = 0;
    bool disabled = false;  // no worker could be started
    block given_up;         // what wait_block() gives of a block given up
    // The writer's compressor, made when it first deflates a block itself.
    std::unique_ptr<compressor> writer_engine;
    // Set by the writer when it had to wait for a stored block a worker was
    // reading: the next worker then leaves the next `skip` tasks to the
    // writer and goes on beyond them.  A writer that keeps up with the
    // workers would otherwise wait at every file, a hand-over each, with
    // the worker one file ahead of it.  (Deflated blocks cost more than
    // a hand-over: they are left to the workers.)
    std::atomic<bool> caught{false};
    static constexpr size_t skip = 16;
    std::vector<std::thread> workers;

    size_t length_of(size_t i, size_t k) const {
        const auto size = static_cast<size_t>(files[i].plan.size);
        const size_t start = k * block_size;
        return size - start < block_size ? size - start : block_size;
    }

    // Queues blocks in plan order while the window has room.  The window
    // is filled again only once half of it is free, so that tasks are
    // queued, and idle workers woken, in batches (and the writer takes the
    // lock once a batch, not once a block).
    void refill() {
        if (cursor_file < files.size() && 2 * bytes_in_flight <= max_bytes &&
            2 * blocks_in_flight <= max_blocks) {
            std::lock_guard<std::mutex> lock(mutex);
            admit();
        }
    }
    // Lock held.
    void admit() {
        int queued = 0;
        while (cursor_file < files.size()) {
            file_slot& f = files[cursor_file];
            if (cursor_block >= f.blocks.size()) {
                ++cursor_file;
                cursor_block = 0;
                continue;
            }
            const size_t n = length_of(cursor_file, cursor_block);
            if (blocks_in_flight > 0 &&
                (bytes_in_flight + n > max_bytes || blocks_in_flight >= max_blocks))
                break;
            block_slot& b = f.blocks[cursor_block];
            if (!b.released) {
                b.admitted = true;
                bytes_in_flight += n;
                ++blocks_in_flight;
                queue.push_back({cursor_file, cursor_block});
                ++queued;
            }
            ++cursor_block;
        }
        // Wake as many idle workers as there are new tasks, no more.
        for (int n = queued < idle ? queued : idle; n > 0; --n)
            work.notify_one();
    }

    // Waits until block `k` of file `i` is done or given up.
    void await(size_t i, size_t k) {
        block_slot& b = files[i].blocks[k];
        if (b.released || b.at.load() == done)
            return;
        if (!b.admitted) {
            std::lock_guard<std::mutex> lock(mutex);
            admit();
        }
        // No worker took it yet: reading it here is quicker than waiting.
        int expected = pending;
        if (b.at.compare_exchange_strong(expected, running)) {
            make_here(i, k);
            return;
        }
        if (!files[i].plan.compress)
            caught.store(true);
        std::unique_lock<std::mutex> lock(mutex);
        // Said before the look at the block, which a worker makes done
        // before it looks at `awaited`: one of the two sees the other.
        awaited.store(&b);
        ready.wait(lock, [&b] { return b.at.load() == done; });
        awaited.store(nullptr);
    }

    // Gives a block's memory and its room in the window back.
    void release(size_t i, size_t k) {
        block_slot& b = files[i].blocks[k];
        if (b.released)
            return;
        b.released = true;
        if (!b.admitted)
            return;
        bytes_in_flight -= length_of(i, k);
        --blocks_in_flight;
        int at = b.at.load();
        while ((at == pending || at == running) && !b.at.compare_exchange_weak(at, abandoned)) {
        }
        if (at == done)
            byte_buffer().swap(b.b.bytes);  // the block is the writer's
    }

    // Makes block `k` of file `i`, which the writer claimed, on the
    // writer's thread.
    void make_here(size_t i, size_t k) {
        block_slot& b = files[i].blocks[k];
        if (files[i].plan.compress && writer_engine == nullptr) {
            try {
                writer_engine = std::make_unique<compressor>(-1, 0);
            } catch (const std::exception&) {
                // Out of memory: make() fails the block.
            }
        }
        block made;
        facts f;
        make(i, k, writer_engine.get(), made, f);
        b.b = std::move(made);
        if (k == 0)
            files[i].f = f;
        b.at.store(done);
    }

    void release_all(size_t i) {
        for (size_t k = 0; k < files[i].blocks.size(); ++k)
            release(i, k);
    }

    // Reads (and compresses) block `k` of file `i` into `out`; the file's
    // facts when k is 0.  No lock held.
    void produce(size_t i, size_t k, compressor* engine, block& out, facts& f) {
        const planned_file& p = files[i].plan;
        const size_t length = length_of(i, k);
        out.length = length;
        descriptor fd(e, e->open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
        struct stat st {};
        if (fd.get() < 0 || e->fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<long long>(st.st_size) != p.size) {
            out.error = CHANNEL_READ_ERROR;
            return;
        }
        if (k == 0) {
            f.usable = true;
            f.mode = st.st_mode;
            f.mtime = st.st_mtime;
        }
        const size_t start = k * block_size;
        const size_t history = p.compress ? (start < window_size ? start : window_size) : 0;
        if (start - history > 0 &&
            e->lseek(fd.get(), static_cast<off_t>(start - history), SEEK_SET) < 0) {
            out.error = CHANNEL_READ_ERROR;
            return;
        }
        byte_buffer data(history + length);  // read into whole below
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = e->read(fd.get(), data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                out.error = CHANNEL_READ_ERROR;
                return;
            }
            got += static_cast<size_t>(n);
        }
        out.crc = crc32_update(crc32_initial, data.data() + history, length);
        if (!p.compress) {
            out.bytes = std::move(data);
            return;
        }
        memory_sink sink;
        sink.out = &out.bytes;
        out.bytes.reserve(length / 2 + 64);
        if (!engine->reset() || !engine->set_dictionary(data.data(), history)) {
            out.error = CHANNEL_WRITE_ERROR;
            return;
        }
        compressing_channel deflater(&sink, engine, 1 << 16, true);
        deflater.write(data.data() + history, static_cast<int>(length));
        if (k + 1 == files[i].blocks.size())
            deflater.finish();
        if (deflater.get_error() != 0)
            out.error = CHANNEL_WRITE_ERROR;
    }

    // produce(), with a block that cannot be made (no compressor for a
    // deflated one, or out of memory) failed instead: the writer then adds
    // the file itself (first block) or fails its entry.
    void make(size_t i, size_t k, compressor* engine, block& made, facts& f) {
        try {
            if (files[i].plan.compress && (engine == nullptr || !engine->ok()))
                made.error = CHANNEL_WRITE_ERROR;
            else
                produce(i, k, engine, made, f);
        } catch (const std::exception&) {
            made = block{};
            made.length = length_of(i, k);
            made.error = CHANNEL_WRITE_ERROR;
            f = facts{};
        }
    }

    // Hands a block made over to the writer, or drops it when the writer
    // gave it up meanwhile.  No lock held.
    void hand_over(const task& t, block& made, const facts& f) {
        block_slot& b = files[t.file].blocks[t.block];
        if (b.at.load() == abandoned)
            return;
        b.b = std::move(made);
        if (t.block == 0)
            files[t.file].f = f;
        int expected = running;
        if (!b.at.compare_exchange_strong(expected, done)) {
            byte_buffer().swap(b.b.bytes);  // abandoned: the block is ours
            return;
        }
        if (awaited.load() == &b) {
            std::lock_guard<std::mutex> lock(mutex);
            ready.notify_one();
        }
    }

    void run() {
        compressor engine(-1, 0);
        for (;;) {
            task t{};
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++idle;
                work.wait(lock, [this] { return stop || !queue.empty(); });
                --idle;
                if (stop)
                    return;
                t = queue.front();
                queue.pop_front();
                if (caught.exchange(false) && !files[t.file].plan.compress) {
                    // The writer reads the next few itself; this one is
                    // the first after them.
                    for (size_t n = 0; n < skip && !queue.empty(); ++n) {
                        t = queue.front();
                        queue.pop_front();
                    }
                }
            }
            // Given up, or taken by the writer, meanwhile.
            int expected = pending;
            if (!files[t.file].blocks[t.block].at.compare_exchange_strong(expected, running))
                continue;
            block made;
            facts f;
            make(t.file, t.block, &engine, made, f);
            hand_over(t, made, f);
        }
    }
};

read_ahead::read_ahead(env* e, std::vector<planned_file> plan, int threads, size_t block_size,
                       size_t max_bytes, size_t max_blocks)
    : _s(std::make_unique<state>()) {
    state& s = *_s;
    s.e = e;
    // Blocks hold whole pieces, so that every block but the last ends on a
    // flush point.
    const size_t piece = compressing_channel::piece_size;
    s.block_size = block_size < piece ? piece : block_size - block_size % piece;
    s.max_bytes = max_bytes;
    s.max_blocks = max_blocks > 0 ? max_blocks : 1;
    s.files.resize(plan.size());
    s.next_same.assign(plan.size(), SIZE_MAX);
    s.by_path.reserve(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        state::file_slot& f = s.files[i];
        f.plan = std::move(plan[i]);
        if (f.plan.size < 0)
            f.plan.size = 0;
        const auto size = static_cast<size_t>(f.plan.size);
        f.blocks = std::vector<state::block_slot>(
            size == 0 ? 1 : (size + s.block_size - 1) / s.block_size);
        const auto [at, first] = s.by_path.try_emplace(f.plan.path, i, i);
        if (!first) {
            s.next_same[at->second.second] = i;
            at->second.second = i;
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.admit();
    }
    const int n = threads > 0 ? threads : 1;
    try {
        for (int t = 0; t < n; ++t)
            s.workers.emplace_back([&s] { s.run(); });
    } catch (const std::exception&) {
        // Fewer threads than asked for; with none, nothing is read ahead.
    }
    s.disabled = s.workers.empty();
}

read_ahead::~read_ahead() {
    {
        std::lock_guard<std::mutex> lock(_s->mutex);
        _s->stop = true;
    }
    _s->work.notify_all();
    for (std::thread& t : _s->workers)
        t.join();
}

long read_ahead::next(const std::string& path, bool compress) {
    state& s = *_s;
    const auto at = s.by_path.find(path);
    if (s.disabled || at == s.by_path.end())
        return -1;
    for (size_t i = at->second.first; i != SIZE_MAX; i = s.next_same[i]) {
        if (i < s.front)
            continue;
        if (s.files[i].plan.compress != compress)
            return -1;
        for (; s.front < i; ++s.front)
            s.release_all(s.front);
        s.front = i + 1;
        s.refill();
        return static_cast<long>(i);
    }
    return -1;
}

read_ahead::facts read_ahead::wait_facts(long i) {
    state& s = *_s;
    state::block_slot& b = s.files[static_cast<size_t>(i)].blocks[0];
    s.await(static_cast<size_t>(i), 0);
    return !b.released && b.at.load() == state::done ? s.files[static_cast<size_t>(i)].f : facts{};
}

size_t read_ahead::block_count(long i) const {
    return _s->files[static_cast<size_t>(i)].blocks.size();
}

long long read_ahead::size_of(long i) const {
    return _s->files[static_cast<size_t>(i)].plan.size;
}

const read_ahead::block& read_ahead::wait_block(long i, size_t k) {
    state& s = *_s;
    state::block_slot& b = s.files[static_cast<size_t>(i)].blocks[k];
    s.await(static_cast<size_t>(i), k);
    if (b.released) {
        s.given_up = block{};
        s.given_up.length = s.length_of(static_cast<size_t>(i), k);
        s.given_up.error = CHANNEL_READ_ERROR;
        return s.given_up;
    }
    return b.b;
}

void read_ahead::release_block(long i, size_t k) {
    _s->release(static_cast<size_t>(i), k);
    _s->refill();
}

void read_ahead::release_file(long i) {
    _s->release_all(static_cast<size_t>(i));
    _s->refill();
}
