#include "engine/archive/zipping_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/archive/block_deflate.h"
#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/crc.h"
#include "engine/archive/zip_format.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"

using namespace zip_format;

namespace {

// The most of a whole entry's declared size taken as room ahead.
constexpr long long max_whole_reserve = 256LL << 20;

uint32_t dos_time_of(time_t t) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80)
        return (1u << 21) | (1u << 16);
    if (tm.tm_year > 207)
        tm.tm_year = 207;
    const uint32_t date =
        static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    const uint32_t clock =
        static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return (date << 16) | clock;
}

struct central_record {
    std::string name;
    std::string extra;
    int flags;
    int method;
    uint32_t dos_time;
    uint32_t crc;
    uint32_t compressed_size;
    uint32_t size;
    uint32_t external_attributes;
    uint32_t header_offset;
};

// Writes buffers to a destination on a thread of its own, in the order
// they were sent, while the sender goes on.  At most `max_queued` buffers
// wait; a sender that would pass that waits.  The destination's error is
// read on that thread only and reported by send() and drain() once seen.
// The destructor stops the thread once the write in hand is done: what still
// waits is dropped (the writer waits for everything in flush() and close()).
class behind_writer {
  public:
    explicit behind_writer(output_channel* dest) : _dest(dest) {
        _thread = std::thread([this] { run(); });
    }
    ~behind_writer() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _work.notify_one();
        _thread.join();
    }
    behind_writer(const behind_writer&) = delete;
    behind_writer& operator=(const behind_writer&) = delete;

    // Queues the bytes of `buffer`, which gets an empty buffer (with room
    // from an earlier one) in return.  The destination's error so far, 0
    // when none.
    int send(std::vector<unsigned char>& buffer) {
        std::unique_lock<std::mutex> lock(_mutex);
        _room.wait(lock, [this] { return _queue.size() < max_queued || _error != 0; });
        if (_error != 0)
            return _error;
        std::vector<unsigned char> next;
        if (!_spare.empty()) {
            next = std::move(_spare.back());
            _spare.pop_back();
        }
        _queue.push_back(std::move(buffer));
        buffer = std::move(next);
        buffer.clear();
        lock.unlock();
        _work.notify_one();
        return 0;
    }
    // Waits until everything sent is written (or, after an error, given
    // up) and the thread no longer uses the destination; the destination's
    // error.
    int drain() {
        std::unique_lock<std::mutex> lock(_mutex);
        _room.wait(lock, [this] { return _queue.empty() && !_busy; });
        return _error;
    }

  private:
    static constexpr size_t max_queued = 16;

    void run() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _work.wait(lock, [this] { return _stop || !_queue.empty(); });
            if (_stop)
                return;  // what still waits is dropped
            std::vector<unsigned char> bytes = std::move(_queue.front());
            _queue.pop_front();
            _busy = true;
            const bool failed = _error != 0;
            lock.unlock();
            int error = 0;
            if (!failed) {
                size_t done = 0;
                while (done < bytes.size()) {
                    const size_t n = bytes.size() - done;
                    const size_t step = n < (1u << 30) ? n : (1u << 30);
                    _dest->write(bytes.data() + done, static_cast<int>(step));
                    done += step;
                }
                error = _dest->get_error();
            }
            lock.lock();
            _busy = false;
            if (error != 0 && _error == 0)
                _error = error;
            bytes.clear();
            if (_spare.size() < max_queued)
                _spare.push_back(std::move(bytes));
            _room.notify_one();
        }
    }

    output_channel* _dest;
    std::mutex _mutex;
    std::condition_variable _work;  // a buffer queued, or stop
    std::condition_variable _room;  // a buffer written
    std::deque<std::vector<unsigned char>> _queue;
    std::vector<std::vector<unsigned char>> _spare;
    bool _busy = false;
    bool _stop = false;
    int _error = 0;
    std::thread _thread;
};

}  // namespace

struct zipping_channel::state {
    // Counts the compressed bytes of the current entry and hands them to the
    // writer's checked raw write.
    struct entry_sink : output_channel {
        zipping_channel::state* owner = nullptr;
        void write(int byte) override {
            unsigned char b = static_cast<unsigned char>(byte);
            write(&b, 1);
        }
        void write(unsigned char* buffer, int count) override {
            if (count > 0 && owner->raw_write(buffer, static_cast<size_t>(count), true))
                owner->compressed += count;
        }
        void flush() override {}
        void close() override {}
        int get_error() override { return owner->error; }
    };

    output_channel* dest = nullptr;
    long long written = 0;
    int error = 0;
    bool broken = false;  // a partial entry was written
    bool closed = false;
    std::vector<central_record> central;
    long long central_bytes = 0;

    // The entry being written.
    bool open = false;
    bool writing_descriptor = false;
    zip_entry entry;
    bool has_entry = false;
    std::string name_bytes;
    std::string local_extra;
    int flags = 0;
    uint32_t crc = 0;
    long long size = 0;        // uncompressed bytes taken
    long long compressed = 0;  // bytes of entry data written
    long long declared = -1;   // stored: the size the header carries
    bool spooling = false;     // stored of unknown size: data kept here
    std::vector<unsigned char> spool;
    bool delta = false;
    uint32_t full_crc = 0;
    uint32_t external_attributes = 0;
    compressor engine{-1, 0};
    // `whole` while put_next_whole_entry starts an entry; `whole_open`
    // while such an entry is open: its data gathers in `whole_data` and is
    // deflated when it closes.
    bool whole = false;
    bool whole_open = false;
    int whole_level = whole_entry_level;
    std::vector<unsigned char> whole_data;
    entry_sink sink;
    std::unique_ptr<compressing_channel> deflater;
    // Read-ahead of planned files; `prepared` while such a file's entry is
    // open (its data comes compressed already).
    std::unique_ptr<read_ahead> ahead;
    bool prepared = false;
    // While `combining`, small writes gather in `pending` (counted as
    // written) and go out in one write at flush_pending().
    bool combining = false;
    std::vector<unsigned char> pending;
    static constexpr size_t combine_limit = size_t{1} << 18;
    // With read-ahead, the destination is written on a thread of its own
    // (declared last: it goes first, having written what it was sent).
    std::unique_ptr<behind_writer> behind;

    size_t end_size(size_t entries) const {
        return end_record_size +
               (entries > 0xffff ? zip64_end_record_size + zip64_locator_size : 0);
    }
    long long central_record_size() const {
        return static_cast<long long>(central_header_size + name_bytes.size() +
                                      central_extra().size());
    }
    std::string central_extra() const {
        if (!delta)
            return std::string();
        std::vector<unsigned char> e;
        put16(e, delta_crc_extra_id);
        put16(e, 4);
        put32(e, full_crc);
        return std::string(e.begin(), e.end());
    }
    // Bytes that must still follow once the current entry's data is done:
    // its descriptor, the central directory with its record, the end records.
    long long reserve() const {
        long long r =
            central_bytes + static_cast<long long>(end_size(central.size() + (open ? 1 : 0)));
        if (open)
            r += (writing_descriptor ? 0 : static_cast<long long>(descriptor_size)) +
                 central_record_size();
        return r;
    }
    bool fits(long long more) const { return written + more + reserve() <= max_archive_size; }
    long long header_size() const {
        return static_cast<long long>(local_header_size + name_bytes.size() + local_extra.size());
    }
    // Starts an entry; see put_next_entry.
    int begin(const zip_entry& e, bool is_delta, uint32_t delta_crc, uint32_t attributes);

    // Writes to the destination unless the archive would pass the limit.
    bool raw_write(const unsigned char* data, size_t n, bool in_entry) {
        if (broken)
            return false;
        if (in_entry && !fits(static_cast<long long>(n))) {
            error = CHANNEL_ARCHIVE_TOO_LARGE;
            broken = true;
            return false;
        }
        if (combining && pending.size() + n <= combine_limit) {
            pending.insert(pending.end(), data, data + n);
            written += static_cast<long long>(n);
            return true;
        }
        if (!flush_pending() || !put(data, n))
            return false;
        written += static_cast<long long>(n);
        return true;
    }
    // Small entries that follow each other go out together once half the
    // gathering buffer is used (or the archive is broken); anything else
    // the writer writes sends what gathered first.  False when that failed.
    bool send_gathered() {
        return (broken || pending.size() >= combine_limit / 2) ? flush_pending() : true;
    }
    // Writes what gathered while combining (already counted as written).
    bool flush_pending() {
        if (pending.empty())
            return true;
        if (behind != nullptr) {
            const bool done = sent(behind->send(pending));
            pending.reserve(combine_limit);  // a buffer new to the queue
            return done;
        }
        const bool done = put(pending.data(), pending.size());
        pending.clear();
        return done;
    }
    // What the thread that writes reported of the destination.
    bool sent(int dest_error) {
        if (dest_error == 0)
            return true;
        error = dest_error;
        broken = true;
        return false;
    }
    // Writes everything sent so far; false when the destination failed.
    bool drain() { return behind == nullptr || sent(behind->drain()); }
    // Hands `n` bytes to the destination.
    bool put(const unsigned char* data, size_t n) {
        if (behind != nullptr) {
            std::vector<unsigned char> bytes(data, data + n);
            return sent(behind->send(bytes));
        }
        size_t done = 0;
        while (done < n) {
            const size_t step = n - done < (1u << 30) ? n - done : (1u << 30);
            dest->write(const_cast<unsigned char*>(data + done), static_cast<int>(step));
            done += step;
        }
        if (dest->get_error() != 0) {
            error = dest->get_error();
            broken = true;
            return false;
        }
        return true;
    }
    bool raw_write(const std::vector<unsigned char>& bytes, bool in_entry) {
        return raw_write(bytes.data(), bytes.size(), in_entry);
    }

    std::vector<unsigned char> local_header() const {
        std::vector<unsigned char> h;
        h.reserve(local_header_size + name_bytes.size() + local_extra.size());
        put32(h, local_signature);
        put16(h, 20);
        put16(h, static_cast<uint32_t>(flags));
        put16(h, static_cast<uint32_t>(entry.get_method()));
        put32(h, entry.get_dos_time());
        put32(h, 0);
        const uint32_t known = declared >= 0 ? static_cast<uint32_t>(declared) : 0;
        put32(h, entry.get_method() == 0 ? known : 0);
        put32(h, known);
        put16(h, static_cast<uint32_t>(name_bytes.size()));
        put16(h, static_cast<uint32_t>(local_extra.size()));
        put_bytes(h, name_bytes);
        put_bytes(h, local_extra);
        return h;
    }
};

zipping_channel::zipping_channel(output_channel* dest) : _s(std::make_unique<state>()) {
    _s->dest = dest;
    _s->sink.owner = _s.get();
    if (dest == nullptr || !_s->engine.ok()) {
        _s->error = CHANNEL_WRITE_ERROR;
        _s->broken = true;
    }
}

zipping_channel::~zipping_channel() = default;

void zipping_channel::set_start_offset(long long offset) {
    if (_s->central.empty() && !_s->open && offset >= 0)
        _s->written = offset;
}

long long zipping_channel::get_bytes_written() const {
    return _s->written;
}

zip_entry* zipping_channel::get_current_entry() {
    return _s->has_entry ? &_s->entry : nullptr;
}

int zipping_channel::get_error() {
    return _s->error;
}

int zipping_channel::put_next_entry(const zip_entry& entry) {
    const uint32_t mode = entry.get_mode();
    const uint32_t attributes = mode == 0 ? 0 : (mode << 16) | (S_ISDIR(mode) ? 0x10 : 0);
    return _s->open && !close_entry() ? 0 : _s->begin(entry, false, 0, attributes);
}

int zipping_channel::put_next_whole_entry(const zip_entry& entry, int level) {
    if (_s->open && !close_entry())
        return 0;
    _s->whole = true;
    _s->whole_level = level == fastest_deflate_level ? level : std::clamp(level, 1, 9);
    const int started = put_next_entry(entry);
    _s->whole = false;
    return started;
}

int zipping_channel::state::begin(const zip_entry& e, bool is_delta, uint32_t delta_crc,
                                  uint32_t attributes) {
    if (broken || closed) {
        if (error == 0)
            error = CHANNEL_WRITE_ERROR;
        return 0;
    }
    error = 0;
    std::string name = e.get_name().to_mbcs();
    const bool directory = e.is_directory();
    const int method = directory ? 0 : e.get_method();
    if (name.empty() || name.size() > 0xffff || (method != 0 && method != 8) ||
        e.get_extra().size() + 8 > 0xffff) {
        error = CHANNEL_FORMAT_ERROR;
        return 0;
    }
    const long long size = directory ? 0 : e.get_size();
    if (size > max_archive_size) {
        error = CHANNEL_ARCHIVE_TOO_LARGE;
        return 0;
    }

    entry = e;
    has_entry = true;
    entry.set_method(method);
    name_bytes = std::move(name);
    delta = is_delta;
    full_crc = delta_crc;
    local_extra = e.get_extra() + central_extra();
    flags = flag_descriptor | (is_utf8(name_bytes) ? flag_utf8 : 0);
    entry.set_flags(flags);
    if (entry.get_dos_time() == 0)
        entry.set_dos_time(dos_time_of(time(nullptr)));
    declared = size >= 0 ? size : -1;
    spooling = method == 0 && declared < 0;
    spool.clear();
    crc = crc32_initial;
    this->size = 0;
    compressed = 0;
    external_attributes = attributes != 0 ? attributes
                          : directory     ? ((040755u << 16) | 0x10)
                                          : (0100644u << 16);

    // Stored data of known size is certain: refuse the entry before writing
    // anything when it cannot fit.
    open = true;
    const long long certain = header_size() + (method == 0 && declared > 0 ? declared : 0);
    if (!fits(certain)) {
        open = false;
        has_entry = false;
        delta = false;
        error = CHANNEL_ARCHIVE_TOO_LARGE;
        return 0;
    }
    entry.set_header_offset(static_cast<long>(written));
    entry.set_data_offset(static_cast<long>(written + header_size()));
    entry.set_crc(0);
    entry.set_size(declared);
    entry.set_compressed_size(method == 0 ? declared : -1);
    if (!spooling && !raw_write(local_header(), true))
        return 0;
    whole_open = method == 8 && whole;
    whole_data.clear();
    // A declared size is taken as a hint: the data gathers in one block of
    // that size instead of doubling its way there (memory touched once).
    if (whole_open && declared > 0 && declared <= max_whole_reserve)
        whole_data.reserve(static_cast<size_t>(declared));
    if (method == 8 && !prepared && !whole_open) {
        if (!engine.ok() || !engine.reset()) {
            error = CHANNEL_WRITE_ERROR;
            broken = true;
            return 0;
        }
        deflater = std::make_unique<compressing_channel>(&sink, &engine, 1 << 16, true);
    }
    return 1;
}

void zipping_channel::write(int byte) {
    unsigned char b = static_cast<unsigned char>(byte);
    write(&b, 1);
}

void zipping_channel::write(unsigned char* buffer, int count) {
    state& s = *_s;
    if (count <= 0)
        return;
    if (!s.open) {
        if (s.error == 0)
            s.error = CHANNEL_FORMAT_ERROR;
        return;
    }
    if (s.broken)
        return;
    if (s.entry.is_directory() || (s.declared >= 0 && s.size + count > s.declared)) {
        s.error = CHANNEL_FORMAT_ERROR;
        s.broken = true;
        return;
    }
    s.crc = crc32_update(s.crc, buffer, static_cast<size_t>(count));
    s.size += count;
    if (s.whole_open) {
        s.whole_data.insert(s.whole_data.end(), buffer, buffer + count);
    } else if (s.entry.get_method() == 8) {
        s.deflater->write(buffer, count);
        if (s.deflater->get_error() != 0 && s.error == 0)
            s.error = s.deflater->get_error();
        if (s.error != 0)
            s.broken = true;
    } else if (s.spooling) {
        if (!s.fits(static_cast<long long>(s.spool.size()) + count + s.header_size())) {
            s.error = CHANNEL_ARCHIVE_TOO_LARGE;
            s.broken = true;
            return;
        }
        s.spool.insert(s.spool.end(), buffer, buffer + count);
    } else if (s.raw_write(buffer, static_cast<size_t>(count), true)) {
        s.compressed += count;
    }
}

void zipping_channel::flush() {
    if (_s->dest != nullptr && _s->flush_pending() && _s->drain())
        _s->dest->flush();
}

int zipping_channel::close_entry() {
    state& s = *_s;
    if (!s.open)
        return s.broken ? 0 : 1;
    if (s.broken) {
        s.open = false;
        return 0;
    }
    if (s.whole_open) {
        std::vector<unsigned char> out;
        if (!deflate_in_blocks(s.whole_data.data(), s.whole_data.size(), s.whole_level,
                               whole_entry_block, usable_processors(), out)) {
            s.error = CHANNEL_WRITE_ERROR;
            s.broken = true;
        } else if (s.raw_write(out, true)) {
            s.compressed = static_cast<long long>(out.size());
        }
        s.whole_open = false;
        std::vector<unsigned char>().swap(s.whole_data);
    } else if (s.entry.get_method() == 8 && !s.prepared) {
        s.deflater->finish();
        if (s.deflater->get_error() != 0 && s.error == 0)
            s.error = s.deflater->get_error();
        s.deflater.reset();
        if (s.error != 0)
            s.broken = true;
    } else if (s.spooling) {
        s.declared = static_cast<long long>(s.spool.size());
        s.spooling = false;
        if (s.raw_write(s.local_header(), true) && s.raw_write(s.spool, true))
            s.compressed = static_cast<long long>(s.spool.size());
        s.spool.clear();
        s.spool.shrink_to_fit();
    }
    if (!s.broken && s.declared >= 0 && s.size != s.declared) {
        s.error = CHANNEL_FORMAT_ERROR;
        s.broken = true;
    }
    if (s.broken) {
        s.open = false;
        return 0;
    }
    unsigned char d[descriptor_size];
    const uint32_t words[] = {descriptor_signature, s.crc, static_cast<uint32_t>(s.compressed),
                              static_cast<uint32_t>(s.size)};
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b)
            d[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
    s.writing_descriptor = true;
    const bool written = s.raw_write(d, sizeof d, true);
    s.writing_descriptor = false;
    if (!written) {
        s.open = false;
        return 0;
    }
    central_record r;
    r.name = s.name_bytes;
    r.extra = s.central_extra();
    r.flags = s.flags;
    r.method = s.entry.get_method();
    r.dos_time = s.entry.get_dos_time();
    r.crc = s.crc;
    r.compressed_size = static_cast<uint32_t>(s.compressed);
    r.size = static_cast<uint32_t>(s.size);
    r.external_attributes = s.external_attributes;
    r.header_offset = static_cast<uint32_t>(s.entry.get_header_offset());
    s.central_bytes += s.central_record_size();
    s.central.push_back(std::move(r));
    s.open = false;
    s.entry.set_crc(s.delta ? s.full_crc : s.crc);
    s.entry.set_size(s.size);
    s.entry.set_compressed_size(s.compressed);
    s.delta = false;
    return 1;
}

size_t zipping_channel::written_count() const {
    return _s->central.size();
}

zipping_channel::written_entry zipping_channel::written_at(size_t i) const {
    const central_record& r = _s->central[i];
    return {r.name, r.crc, static_cast<long long>(r.size)};
}

bool zipping_channel::ready_for_entry() {
    state& s = *_s;
    if (s.open && !close_entry())
        return false;
    if (s.broken || s.closed) {
        if (s.error == 0)
            s.error = CHANNEL_WRITE_ERROR;
        return false;
    }
    s.error = 0;
    return true;
}

int zipping_channel::add(const pathname& path, int compress, const ustring& name) {
    return add(path, compress, name, 0, 0);
}

int zipping_channel::add(const pathname& path, int compress, const ustring& name, int flag,
                         unsigned long full_crc) {
    state& s = *_s;
    if (!ready_for_entry())
        return 0;
    if (s.ahead) {
        const long planned = s.ahead->next(normal_path(path).to_mbcs(), compress != 0);
        if (planned >= 0) {
            const int added = add_prepared(planned, path, compress, name, flag, full_crc);
            if (added >= 0)
                return added;
        }
    }
    env* e = env::current();
    const std::string native = path.to_mbcs();
    struct stat st {};
    if (e->stat(native.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        s.error = CHANNEL_OPEN_ERROR;
        return 0;
    }
    if (S_ISDIR(st.st_mode))
        return add_directory_entry(path, name, st);
    ustring entry_name = name.is_empty() ? ustring(path.make_relative()) : name;
    zip_entry entry;
    entry.set_dos_time(dos_time_of(st.st_mtime));

    // O_NONBLOCK: a file swapped for a FIFO after the stat must not block
    // the open (regular files ignore the flag).
    fd_guard fd(e->open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
    if (fd.get() < 0 || e->fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        s.error = CHANNEL_OPEN_ERROR;
        return 0;
    }
    entry.set_name(entry_name);
    entry.set_method(compress ? 8 : 0);
    entry.set_size(static_cast<long long>(st.st_size));
    const uint32_t attributes = static_cast<uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16;
    if (!s.begin(entry, flag != 0, static_cast<uint32_t>(full_crc), attributes))
        return 0;

    // Exactly the size the header declares is read: a file that grows is
    // cut there, one that shrinks breaks the entry.
    std::vector<unsigned char> buffer(1 << 17);
    long long left = static_cast<long long>(st.st_size);
    while (left > 0 && !s.broken) {
        const size_t want = left < static_cast<long long>(buffer.size()) ? static_cast<size_t>(left)
                                                                         : buffer.size();
        const ssize_t got = e->read(fd.get(), buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            s.error = CHANNEL_READ_ERROR;
            s.broken = true;
            break;
        }
        write(buffer.data(), static_cast<int>(got));
        left -= got;
    }
    return close_entry();
}

int zipping_channel::add_directory(const pathname& path, const struct stat& status) {
    state& s = *_s;
    if (!ready_for_entry())
        return 0;
    if (!S_ISDIR(status.st_mode)) {
        s.error = CHANNEL_OPEN_ERROR;
        return 0;
    }
    return add_directory_entry(path, ustring(), status);
}

int zipping_channel::add_directory_entry(const pathname& path, const ustring& name,
                                         const struct stat& st) {
    state& s = *_s;
    ustring entry_name = name.is_empty() ? ustring(path.make_relative()) : name;
    if (entry_name.is_empty() || entry_name[entry_name.length() - 1] != u'/')
        entry_name += u'/';
    zip_entry entry;
    entry.set_dos_time(dos_time_of(st.st_mtime));
    entry.set_name(entry_name);
    entry.set_size(0);
    const uint32_t attributes = ((S_IFDIR | (st.st_mode & 07777)) << 16) | 0x10;
    // With read-ahead, a directory's header and descriptor join the
    // gathered writes of the files around it.
    s.combining = s.ahead != nullptr;
    int added = s.begin(entry, false, 0, attributes) && close_entry() ? 1 : 0;
    s.combining = false;
    if (!s.send_gathered())
        added = 0;
    return added;
}

void zipping_channel::read_ahead_files(std::vector<planned_file> plan, int threads,
                                       size_t block_size) {
    normalize_plan(plan);
    use_read_ahead(
        std::make_unique<read_ahead>(env::current(), std::move(plan), threads, block_size));
}

void zipping_channel::normalize_plan(std::vector<planned_file>& plan) {
    for (planned_file& p : plan)
        p.path = normal_path(pathname(p.path)).to_mbcs();
}

pathname zipping_channel::normal_path(const pathname& path) {
    // "./a" is "a", "./" and "./" followed by "/" are left to normalized().
    size_t from = 0;
    while (path.length() > from + 2 && path[from] == u'.' && path[from + 1] == u'/' &&
           path[from + 2] != u'/')
        from += 2;
    return from == 0 ? path.normalized() : pathname(path.substr(from)).normalized();
}

void zipping_channel::use_read_ahead(std::unique_ptr<read_ahead> ahead) {
    _s->ahead = std::move(ahead);
    // The destination is written on a thread of its own where there are
    // processors to spare beside the writer and the read-ahead's workers:
    // on two, that thread only took processor time from them.
    if (_s->ahead != nullptr && _s->behind == nullptr && _s->dest != nullptr &&
        usable_processors() >= 4) {
        try {
            _s->behind = std::make_unique<behind_writer>(_s->dest);
        } catch (const std::exception&) {
            // No thread: the destination is written here.
        }
    }
}

int zipping_channel::add_prepared(long planned, const pathname& path, int compress,
                                  const ustring& name, int flag, unsigned long full_crc) {
    state& s = *_s;
    read_ahead& ahead = *s.ahead;
    const read_ahead::facts facts = ahead.wait_facts(planned);
    if (!facts.usable) {
        ahead.release_file(planned);
        return -1;
    }
    // The entry add() makes from the file's status, with the data the
    // workers read and compressed; header, data and descriptor of a small
    // file go out in one write.
    zip_entry entry;
    entry.set_dos_time(dos_time_of(facts.mtime));
    entry.set_name(name.is_empty() ? ustring(path.make_relative()) : name);
    entry.set_method(compress ? 8 : 0);
    entry.set_size(ahead.size_of(planned));
    const uint32_t attributes = static_cast<uint32_t>(S_IFREG | (facts.mode & 07777)) << 16;
    s.prepared = true;
    s.combining = true;
    int added = 0;
    if (s.begin(entry, flag != 0, static_cast<uint32_t>(full_crc), attributes)) {
        for (size_t k = 0; k < ahead.block_count(planned) && !s.broken; ++k) {
            const read_ahead::block& b = ahead.wait_block(planned, k);
            if (b.error != 0) {
                s.error = b.error;
                s.broken = true;
            } else if (s.raw_write(b.bytes.data(), b.bytes.size(), true)) {
                // The first block's CRC is the entry's so far.
                s.crc = s.size == 0 ? b.crc : crc32_join(s.crc, b.crc, b.length);
                s.size += static_cast<long long>(b.length);
                s.compressed += static_cast<long long>(b.bytes.size());
            }
            ahead.release_block(planned, k);
        }
        added = close_entry();
    }
    s.prepared = false;
    s.combining = false;
    if (!s.send_gathered())
        added = 0;
    ahead.release_file(planned);
    return added;
}

void zipping_channel::close() {
    state& s = *_s;
    if (s.closed)
        return;
    if (s.open)
        close_entry();
    s.closed = true;
    // What was sent is written before anything else is done with the
    // destination, also when the archive is broken.
    if (!s.drain() || s.broken)
        return;
    const long long start = s.written;
    // The central directory goes out in writes of about 1 MiB.
    std::vector<unsigned char> out;
    for (const central_record& r : s.central) {
        if (out.size() >= (size_t{1} << 20)) {
            if (!s.raw_write(out, false))
                return;
            out.clear();
        }
        put32(out, central_signature);
        put16(out, (3u << 8) | 20);
        put16(out, 20);
        put16(out, static_cast<uint32_t>(r.flags));
        put16(out, static_cast<uint32_t>(r.method));
        put32(out, r.dos_time);
        put32(out, r.crc);
        put32(out, r.compressed_size);
        put32(out, r.size);
        put16(out, static_cast<uint32_t>(r.name.size()));
        put16(out, static_cast<uint32_t>(r.extra.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, r.external_attributes);
        put32(out, r.header_offset);
        put_bytes(out, r.name);
        put_bytes(out, r.extra);
    }
    if (!out.empty() && !s.raw_write(out, false))
        return;
    const long long size = s.written - start;
    const size_t count = s.central.size();
    out.clear();
    if (count > 0xffff) {
        const long long zip64_at = s.written;
        put32(out, zip64_end_signature);
        put64(out, zip64_end_record_size - 12);
        put16(out, (3u << 8) | 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, static_cast<uint64_t>(size));
        put64(out, static_cast<uint64_t>(start));
        put32(out, zip64_locator_signature);
        put32(out, 0);
        put64(out, static_cast<uint64_t>(zip64_at));
        put32(out, 1);
    }
    const uint32_t short_count = count > 0xffff ? 0xffff : static_cast<uint32_t>(count);
    put32(out, end_signature);
    put16(out, 0);
    put16(out, 0);
    put16(out, short_count);
    put16(out, short_count);
    put32(out, static_cast<uint32_t>(size));
    put32(out, static_cast<uint32_t>(start));
    put16(out, 0);
    if (!s.raw_write(out, false) || !s.drain())
        return;
    s.dest->flush();
    if (s.dest->get_error() != 0 && s.error == 0)
        s.error = s.dest->get_error();
}
