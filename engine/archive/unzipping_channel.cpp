/*
 * Reads a zip archive front to back without seeking, turning local headers into entries and their
 * stored or deflated data into checked bytes. A caller alternates get_next_entry() with read();
 * raw bytes mostly pass through one buffer, from which headers are parsed, stored data is copied
 * and the inflater is fed. The phase decides what a call may do, and finish() advances it once
 * CRC-32 and sizes agree. Results of finished entries are kept to compare with the central
 * directory. The first error sticks until resync(), which together with set_current_entry() lets
 * reading continue in the middle of an archive.
 */
#include "engine/archive/unzipping_channel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include "engine/files/env.h"

#include <cerrno>
#include "engine/archive/crc.h"
#include "engine/archive/inflate_ahead.h"
#include "engine/archive/inflater.h"
#include "engine/archive/zip_format.h"

using namespace zip_format;

namespace {

// What the reader remembers of an entry it has read, to check the central
// directory against.
struct seen_entry {
    // read_local_header() adds the record with this offset and zeros; finish() fills in the other
    // fields once the data has passed its checks.
    long long header_offset;
    uint32_t crc;
    uint64_t compressed_size;
    uint64_t size;
};

// A source that keeps answering 0 bytes is given up after this many tries.
constexpr int max_empty_reads = 64;

// Bytes kept before the read position when the buffer is compacted: a
// decoder that read ahead past the end of deflated data gives them back.
constexpr size_t kept_history = inflater::max_give_back;

}  // namespace

// The unread bytes are buffer[pos, end), and offset is the archive position of the first of them.
// Taking or giving back buffered bytes must therefore move pos and offset together, while
// compact() moves the bytes and leaves offset alone.
struct unzipping_channel::state {
    // A header leads to in_data, finish() to entry_done, and the end record to at_end. A failure
    // in any of them leads to failed, which resync() can leave again.
    enum phase_t { at_header, in_data, entry_done, at_end, failed };

    input_channel* source = nullptr;
    std::vector<unsigned char> buffer;
    size_t pos = 0;
    size_t end = 0;
    long long offset = 0;  // raw offset of buffer[pos]
    bool source_ended = false;
    int source_error = 0;
    int error = 0;
    phase_t phase = at_header;

    zip_entry entry;
    bool has_entry = false;
    bool descriptor = false;
    bool zip64 = false;
    bool scan = false;  // stored, size unknown: ends at a matching descriptor
    // The three known_ flags say which of the expect_ values below can be relied on. A value whose
    // flag is false was absent from the header and is not compared on its own.
    bool known_crc = false;
    bool known_size = false;
    bool known_compressed = false;
    uint32_t expect_crc = 0;
    uint64_t expect_size = 0;
    uint64_t expect_compressed = 0;
    // The size given through set_entry_size(), or -1 when none was given for this entry.
    long long size_word = -1;
    uint64_t max_size = ~0ull;  // the most bytes the entry may deliver
    // Set when the entry carries a 4-byte delta CRC extra field. Its value replaces the CRC-32
    // reported in the entry, while the data is still checked against the CRC-32 of its own bytes.
    bool delta = false;
    uint32_t delta_crc = 0;
    uint32_t crc = 0;
    uint64_t produced = 0;  // bytes delivered
    uint64_t consumed = 0;  // bytes of entry data taken from the stream
    bool data_done = false;
    bool data_open = false;  // data started and not yet checked
    // Raw offset just after the last central record read, or -1 before the first; the directory's
    // size is measured up to here.
    long long central_end = -1;

    inflater decoder;
    bool decoder_ready = false;
    // Small deflated entries ahead of the current one, inflated on a
    // thread of their own from bytes already read (started at the first
    // such entry); `ready` is the current entry's when it was prepared.
    std::unique_ptr<inflate_ahead> ahead;
    // Makes the creation of the read-ahead a single attempt: if it proves unusable, later entries
    // do not try again.
    bool ahead_tried = false;
    inflate_ahead::prepared ready;
    bool use_ready = false;
    size_t ready_pos = 0;

    // While this holds, the central directory must list exactly the entries in seen, in the same
    // order. Once reading has started or resumed elsewhere, records of entries that were not read
    // are accepted.
    bool from_start = true;  // every entry since raw offset 0 was read here
    bool any_header = false;
    std::vector<seen_entry> seen;
    std::vector<unsigned char> scratch;

    const unsigned char* at() const { return buffer.data() + pos; }
    size_t available() const { return end - pos; }
    void consume(size_t n) {
        pos += n;
        offset += static_cast<long long>(n);
    }
    // Moves the buffer's unread bytes to its start, keeping the few bytes
    // before them that a decoder may give back.
    void compact() {
        // Bytes before pos are already consumed, but the decoder may still hand some back. If
        // kept_history were 8, pos 100 and end 150 would become pos 8 and end 58, with the same
        // byte at pos.
        const size_t keep = std::min(pos, kept_history);
        if (pos == keep)
            return;
        std::memmove(buffer.data(), buffer.data() + pos - keep, end - pos + keep);
        end -= pos - keep;
        pos = keep;
    }

    // Keeps the first error, since later ones tend to be its consequences. The failed phase makes
    // read() and get_next_entry() stop from then on.
    void fail(int code) {
        if (error == 0)
            error = code;
        phase = failed;
    }
    // The source could not give what was needed: its own failure, or the
    // data ended early.
    void fail_short() { fail(source_error != 0 ? source_error : CHANNEL_READ_ERROR); }

    // Reads once from the source into the free part of the buffer.
    bool refill() {
        if (source_ended)
            return false;
        // An emptied buffer is compacted too, so that the next read gets nearly the whole buffer
        // as room.
        if (pos == end || end == buffer.size())
            compact();
        // A buffer full of unread bytes is no end of the source: false is returned without setting
        // source_ended.
        if (end == buffer.size())
            return false;
        for (int tries = 0; tries < max_empty_reads; ++tries) {
            const int room = static_cast<int>(buffer.size() - end);
            const int got = source->read(buffer.data() + end, room);
            if (got > 0) {
                // New bytes are offered with their own raw offset. With offset at 1000 and 24
                // bytes still unread, the ones just read begin at 1024.
                if (ahead && ahead->wants_bytes())
                    ahead->offer(offset + static_cast<long long>(end - pos), buffer.data() + end,
                                 static_cast<size_t>(got));
                end += static_cast<size_t>(got);
                return true;
            }
            if (got < 0)
                break;
        }
        // Reached on a negative read or after max_empty_reads empty ones. Either way the source is
        // not asked again until resync(), and its error is kept for fail_short().
        source_ended = true;
        source_error = source->get_error();
        return false;
    }

    // Makes `n` bytes (at most the buffer size) available without taking them.
    bool ensure(size_t n) {
        // After compaction up to kept_history bytes stay in front of pos, so a request must fit
        // behind them. A larger one is refused here and, with no source error, ends as
        // CHANNEL_READ_ERROR in callers using fail_short().
        if (n + kept_history > buffer.size())
            return false;
        // This may move the buffer's contents, as may refill() below, so a pointer taken from at()
        // before a call to ensure() has to be fetched again after it.
        if (pos + n > buffer.size())
            compact();
        while (available() < n) {
            if (!refill())
                return false;
        }
        return true;
    }

    // Resets everything that belongs to one entry's data, including the announced size and the
    // limit. set_entry_size() and set_entry_limit() therefore act only when called after the entry
    // has been started.
    void start_data() {
        use_ready = false;
        crc = crc32_initial;
        produced = 0;
        consumed = 0;
        data_done = false;
        data_open = true;
        size_word = -1;
        max_size = ~0ull;
        if (entry.get_method() == 8) {
            decoder_ready = decoder.reset();
            if (!decoder_ready) {
                fail(CHANNEL_READ_ERROR);
                return;
            }
        }
        phase = in_data;
    }

    // Sets up the expectations of an entry from its header fields.
    bool expect(uint32_t header_crc, uint64_t compressed, uint64_t size) {
        // Without a descriptor the header's values are binding. With one, a stored entry of sizes
        // 500 and 500 is read by count, one of 0 and 0 is scanned for its descriptor, and a
        // deflated entry has an unknown compressed size but keeps a nonzero size as a bound. False
        // means stored data with two different sizes.
        const int method = entry.get_method();
        known_crc = !descriptor;
        expect_crc = header_crc;
        scan = false;
        if (!descriptor) {
            known_size = known_compressed = true;
            expect_size = size;
            expect_compressed = compressed;
            if (method == 0 && compressed != size)
                return false;
        } else if (method == 0) {
            if (compressed != size)
                return false;
            // Writers that cannot seek put no sizes in the header; those
            // that know them (the package writer) put the real ones there.
            scan = size == 0;
            known_size = known_compressed = !scan;
            expect_size = expect_compressed = size;
        } else {
            known_compressed = false;
            known_size = size != 0;
            expect_size = size;
        }
        // Values not known yet are shown to the caller as 0 for the CRC-32 and -1 for the sizes
        // until finish() sets the measured ones.
        entry.set_crc(known_crc ? header_crc : 0);
        entry.set_size(known_size ? static_cast<long long>(expect_size) : -1);
        entry.set_compressed_size(known_compressed ? static_cast<long long>(expect_compressed)
                                                   : -1);
        return true;
    }

    void read_delta_extra() {
        const unsigned char* data = nullptr;
        size_t n = 0;
        delta = find_extra(entry.get_extra(), delta_crc_extra_id, data, n) && n == 4;
        delta_crc = delta ? get32(data) : 0;
    }

    // Parses one local header at the buffer position.
    bool read_local_header() {
        if (!ensure(local_header_size)) {
            fail_short();
            return false;
        }
        const unsigned char* h = at();
        const int flags = get16(h + 6);
        const int method = get16(h + 8);
        const size_t name_len = get16(h + 26);
        const size_t extra_len = get16(h + 28);
        const size_t total = local_header_size + name_len + extra_len;
        if (!ensure(total)) {
            fail_short();
            return false;
        }
        // The second ensure() may have compacted the buffer, so the header pointer is taken anew.
        h = at();
        if ((flags & flag_encrypted) != 0 || (method != 0 && method != 8)) {
            fail(CHANNEL_FORMAT_ERROR);
            return false;
        }
        const std::string name(reinterpret_cast<const char*>(h + 30), name_len);
        const std::string extra(reinterpret_cast<const char*>(h + 30 + name_len), extra_len);
        uint64_t compressed = get32(h + 18);
        uint64_t size = get32(h + 22);
        zip64 = false;
        // A size field of all ones means that the real value is in the zip64 extra field.
        if (compressed == 0xffffffffu || size == 0xffffffffu) {
            const unsigned char* z64 = nullptr;
            size_t n = 0;
            if (!find_extra(extra, zip64_extra_id, z64, n)) {
                fail(CHANNEL_FORMAT_ERROR);
                return false;
            }
            // The extra field holds just the values that overflowed, uncompressed size first. If
            // both did, the compressed size is at byte 8; if it alone did, it is at byte 0.
            size_t at64 = 0;
            if (size == 0xffffffffu) {
                if (n < at64 + 8)
                    return fail(CHANNEL_FORMAT_ERROR), false;
                size = get64(z64 + at64);
                at64 += 8;
            }
            if (compressed == 0xffffffffu) {
                if (n < at64 + 8)
                    return fail(CHANNEL_FORMAT_ERROR), false;
                compressed = get64(z64 + at64);
            }
            // Besides the sizes, this selects the descriptor form with 8-byte sizes in finish().
            zip64 = true;
        }
        entry = zip_entry(ustring(name));
        entry.set_method(method);
        entry.set_flags(flags);
        entry.set_dos_time(get32(h + 10));
        entry.set_extra(extra);
        entry.set_header_offset(static_cast<long>(offset));
        // Computed before consume() moves offset: a header at 1000 with a 5-byte name and no extra
        // field has total 35 and puts the data at 1035.
        entry.set_data_offset(static_cast<long>(offset + static_cast<long long>(total)));
        descriptor = (flags & flag_descriptor) != 0;
        if (!expect(get32(h + 14), compressed, size)) {
            fail(CHANNEL_FORMAT_ERROR);
            return false;
        }
        read_delta_extra();
        // A first header at another offset than 0 means that earlier entries may exist which were
        // not read here, so the directory cannot be matched one to one.
        if (!any_header && offset != 0)
            from_start = false;
        any_header = true;
        has_entry = true;
        consume(total);
        // Added before the data is read, so that finish() finds it as the last element and
        // completes it.
        seen.push_back({entry.get_header_offset(), 0, 0, 0});
        start_data();
        if (phase != in_data)
            return false;
        // Comes after start_data(), which clears use_ready, and while the consumed header is still
        // in the buffer just before pos.
        look_ahead(total, size);
        return true;
    }

    // Hands the bytes from the header just read (`header_size` bytes before
    // the position) to the read-ahead, and takes the entry from it when it
    // inflated it already.
    void look_ahead(size_t header_size, uint64_t size) {
        // An entry with a descriptor and no size in its header has size 0 here and so counts as
        // small.
        const bool small_deflated =
            entry.get_method() == 8 && !zip64 && size <= inflate_ahead::max_entry_size;
        if (!ahead && small_deflated && !ahead_tried) {
            ahead_tried = true;
            auto made = std::make_unique<inflate_ahead>();
            if (made->usable())
                ahead = std::move(made);
        }
        if (!ahead)
            return;
        const long long header = entry.get_header_offset();
        ahead->at_header(header, at() - header_size, available() + header_size);
        // A prepared entry is used only if it starts at the same data offset and its deflated
        // bytes fit into the buffer, because read_ready() needs them there all at once. Otherwise
        // the decoder inflates the entry as usual.
        if (small_deflated && ahead->take(header, ready) &&
            ready.data_offset == entry.get_data_offset() &&
            ready.compressed + kept_history <= buffer.size()) {
            use_ready = true;
            ready_pos = 0;
        }
    }

    // Accounts for `n` inflated bytes put in `out`; `ended`: the deflated
    // data ended with them.  The result of the read that delivered them.
    int delivered(const unsigned char* out, size_t n, bool ended) {
        crc = crc32_update(crc, out, n);
        produced += n;
        // Inflated data beyond the declared or announced size fails at once instead of at the end
        // of the stream.
        if (produced > limit()) {
            fail(CHANNEL_READ_ERROR);
            return -1;
        }
        // When the last bytes come with the end, they are returned first and data_done makes the
        // next read run finish(). A caller must therefore read until -1 to learn whether the entry
        // was good. With no bytes to return, finish() runs right away.
        if (ended) {
            data_done = true;
            if (n == 0) {
                finish();
                return -1;
            }
        }
        return static_cast<int>(n);
    }

    // Delivers the current entry from what the read-ahead inflated, and
    // takes its deflated bytes from the buffer when all is delivered.
    int read_ready(unsigned char* out, int count) {
        const size_t n = std::min(ready.data.size() - ready_pos, static_cast<size_t>(count));
        std::memcpy(out, ready.data.data() + ready_pos, n);
        ready_pos += n;
        const bool ended = ready_pos == ready.data.size();
        // The deflated bytes are still unread in the stream. Taking them now leaves offset and
        // consumed as the decoder would have left them, which finish() relies on to find the
        // descriptor.
        if (ended) {
            if (!ensure(static_cast<size_t>(ready.compressed))) {
                fail_short();
                return -1;
            }
            consume(static_cast<size_t>(ready.compressed));
            consumed = ready.compressed;
            use_ready = false;
        }
        return delivered(out, n, ended);
    }

    // Reads the central directory and the end records; checks them against
    // the entries read.
    bool read_central_directory() {
        // The first signature was only looked at by get_next_entry(), so offset is still the start
        // of the directory.
        const long long start = offset;
        uint64_t records = 0;
        for (;;) {
            if (!ensure(4))
                return fail_short(), false;
            const uint32_t sig = get32(at());
            if (sig == central_signature) {
                if (!ensure(central_header_size))
                    return fail_short(), false;
                const unsigned char* c = at();
                const size_t total =
                    central_header_size + get16(c + 28) + get16(c + 30) + get16(c + 32);
                if (!ensure(total))
                    return fail_short(), false;
                c = at();
                // Each record is compared as it passes, so the directory is never held in memory
                // as a whole.
                if (!check_record(c, records))
                    return fail(CHANNEL_FORMAT_ERROR), false;
                ++records;
                consume(total);
                central_end = offset;
            } else if (sig == digital_signature) {
                if (!ensure(6))
                    return fail_short(), false;
                const size_t total = 6 + get16(at() + 4);
                if (!ensure(total))
                    return fail_short(), false;
                consume(total);
            } else if (sig == zip64_end_signature) {
                if (!ensure(12))
                    return fail_short(), false;
                // The length field does not count the signature and itself, 12 bytes together. The
                // upper bound keeps a wrong length from asking for an enormous record.
                const uint64_t rest = get64(at() + 4);
                if (rest < zip64_end_record_size - 12 || rest > 0x10000)
                    return fail(CHANNEL_FORMAT_ERROR), false;
                if (!ensure(static_cast<size_t>(12 + rest)))
                    return fail_short(), false;
                const uint64_t total_entries = get64(at() + 32);
                if (total_entries != records)
                    return fail(CHANNEL_FORMAT_ERROR), false;
                consume(static_cast<size_t>(12 + rest));
            } else if (sig == zip64_locator_signature) {
                if (!ensure(zip64_locator_size))
                    return fail_short(), false;
                consume(zip64_locator_size);
            } else if (sig == end_signature) {
                if (!ensure(end_record_size))
                    return fail_short(), false;
                const unsigned char* e = at();
                const size_t total = end_record_size + get16(e + 20);
                const uint32_t count = get16(e + 10);
                const uint32_t size = get32(e + 12);
                const uint32_t where = get32(e + 16);
                // The field has 16 bits: for 70000 records it may hold 4464, the low 16 bits, or
                // 0xffff, which refers to the zip64 record.
                bool good = count == 0xffff || count == (records & 0xffff);
                if (from_start) {
                    // The span covers the central records alone, not a digital signature or zip64
                    // records after them. Without any central record it is 0, as for an empty
                    // archive.
                    const long long span = (central_end >= 0 ? central_end : start) - start;
                    good = good && records == seen.size() &&
                           (where == 0xffffffffu || where == static_cast<uint32_t>(start)) &&
                           (size == 0xffffffffu || size == static_cast<uint32_t>(span));
                }
                if (!good)
                    return fail(CHANNEL_FORMAT_ERROR), false;
                // The archive comment must be present in full as well; a file cut off inside it is
                // an error.
                if (!ensure(total))
                    return fail_short(), false;
                consume(total);
                phase = at_end;
                has_entry = false;
                return true;
            } else {
                return fail(CHANNEL_FORMAT_ERROR), false;
            }
        }
    }

    // A central record agrees with the entry read at its offset.
    bool check_record(const unsigned char* c, uint64_t index) const {
        // A field of all ones stands for a value kept in the zip64 extra field. Such a record is
        // accepted without comparing its fields.
        const long long where = get32(c + 42);
        const uint32_t crc_field = get32(c + 16);
        const uint64_t compressed = get32(c + 20);
        const uint64_t size = get32(c + 24);
        const bool big = where == 0xffffffffu || compressed == 0xffffffffu || size == 0xffffffffu;
        // Everything was read from the start, so record number index must describe the entry read
        // at that place, and a record beyond the entries read is wrong.
        if (from_start) {
            if (index >= seen.size())
                return false;
            if (big)
                return true;
            const seen_entry& s = seen[index];
            return s.header_offset == where && s.crc == crc_field &&
                   s.compressed_size == compressed && s.size == size;
        }
        if (big)
            return true;
        // The binary search relies on seen being ordered by header offset, as reading forward
        // leaves it. A record whose offset is not found belongs to an entry that was not read and
        // is accepted.
        auto it =
            std::lower_bound(seen.begin(), seen.end(), where,
                             [](const seen_entry& s, long long o) { return s.header_offset < o; });
        if (it == seen.end() || it->header_offset != where)
            return true;
        return it->crc == crc_field && it->compressed_size == compressed && it->size == size;
    }

    // The entry's data has been delivered: read the descriptor and check.
    bool finish() {
        data_done = true;
        // The raw stream position follows from where the data started, also
        // for a resumed reader whose source began with a restart copy.
        offset = entry.get_data_offset() + static_cast<long long>(consumed);
        // Without a descriptor the header's values take its place, so that the same comparison
        // below serves both cases.
        uint32_t d_crc = expect_crc;
        uint64_t d_compressed = expect_compressed;
        uint64_t d_size = expect_size;
        size_t length = 0;
        if (descriptor) {
            if (!ensure(4))
                return fail_short(), false;
            // The signature in front of a descriptor is optional. The lengths are thus 16 or 12
            // bytes with 4-byte sizes, and 24 or 20 with zip64 ones.
            const bool signed_form = get32(at()) == descriptor_signature;
            length = (signed_form ? 4 : 0) + (zip64 ? 20 : 12);
            if (!ensure(length))
                return fail_short(), false;
            const unsigned char* d = at() + (signed_form ? 4 : 0);
            d_crc = get32(d);
            d_compressed = zip64 ? get64(d + 4) : get32(d + 4);
            d_size = zip64 ? get64(d + 12) : get32(d + 8);
        }
        // A 4-byte size field holds the low 32 bits: 0x100000005 bytes produced match a field of
        // 5. The known_ checks after it compare the full 64-bit counts.
        const uint64_t mask = zip64 ? ~0ull : 0xffffffffull;
        bool good =
            d_crc == crc && d_compressed == (consumed & mask) && d_size == (produced & mask);
        if (known_crc)
            good = good && expect_crc == crc;
        if (known_size)
            good = good && expect_size == produced;
        if (known_compressed)
            good = good && expect_compressed == consumed;
        if (size_word >= 0)
            good = good && static_cast<uint64_t>(size_word) == produced;
        if (!good)
            return fail(CHANNEL_READ_ERROR), false;
        consume(length);
        // Cleared only after all checks have passed. For a deflated entry that failed,
        // get_bytes_read() still reports where its data starts.
        data_open = false;
        entry.set_crc(delta ? delta_crc : crc);
        entry.set_size(static_cast<long long>(produced));
        entry.set_compressed_size(static_cast<long long>(consumed));
        // An entry set by set_current_entry() has no record of its own in seen, so the last one is
        // updated only if the offsets agree. It takes the measured CRC-32, not the delta one,
        // because the central record is compared with that.
        if (!seen.empty() && seen.back().header_offset == entry.get_header_offset())
            seen.back() = {entry.get_header_offset(), crc, consumed, produced};
        phase = entry_done;
        return true;
    }

    // The most bytes the data may yield: the header's size if known, else the announced one, else
    // no bound.
    uint64_t limit() const {
        if (known_size)
            return expect_size;
        if (size_word >= 0)
            return static_cast<uint64_t>(size_word);
        return ~0ull;
    }

    int read_stored(unsigned char* out, int count) {
        // Never asks beyond the entry, so the bytes of the next header stay in the source. At 0
        // left the entry is checked, which makes the read after the last byte return -1.
        const uint64_t left = limit() - produced;
        if (left == 0) {
            finish();
            return -1;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(count)));
        size_t n = 0;
        // Buffered bytes go first: the direct read below is correct only when none are left, or
        // data would be delivered out of order.
        if (available() > 0) {
            n = std::min(want, available());
            std::memcpy(out, at(), n);
            consume(n);
        } else if (want >= static_cast<size_t>(read_block) / 4) {
            // Large reads of stored data bypass the buffer.
            int got = -1;
            for (int tries = 0; tries < max_empty_reads && !source_ended; ++tries) {
                got = source->read(out, static_cast<int>(want));
                if (got != 0)
                    break;
            }
            if (got <= 0) {
                source_ended = true;
                source_error = source->get_error();
                fail_short();
                return -1;
            }
            n = static_cast<size_t>(got);
            // These bytes never enter the buffer, so offset moves while pos stays.
            offset += got;
        } else {
            if (!refill()) {
                fail_short();
                return -1;
            }
            n = std::min(want, available());
            std::memcpy(out, at(), n);
            consume(n);
        }
        crc = crc32_update(crc, out, n);
        produced += n;
        consumed += n;
        return static_cast<int>(n);
    }

    // Stored data of unknown size: delivers bytes up to a descriptor whose
    // CRC-32 and sizes match what came before it.
    int read_scanned(unsigned char* out, int count) {
        size_t n = 0;
        while (n < static_cast<size_t>(count)) {
            if (available() == 0 && !refill()) {
                if (n > 0)
                    break;
                fail_short();
                return -1;
            }
            const unsigned char* p = at();
            const size_t avail = available();
            size_t i = 0;
            // A signed descriptor begins with 'P', so everything before the next 'P' is surely
            // data and can be delivered in one piece.
            while (i < avail && p[i] != 'P')
                ++i;
            if (i > 0) {
                const size_t take = std::min(i, static_cast<size_t>(count) - n);
                deliver(out + n, take);
                n += take;
                continue;
            }
            // A 'P' at the position: a descriptor?
            if (!ensure(descriptor_size)) {
                if (n > 0)
                    break;
                fail_short();
                return -1;
            }
            p = at();
            // crc and produced cover exactly the bytes before this position, so a signature that
            // merely occurs in the data is told apart by its CRC-32 and both sizes.
            if (get32(p) == descriptor_signature && get32(p + 4) == crc &&
                get32(p + 8) == static_cast<uint32_t>(produced) &&
                get32(p + 12) == static_cast<uint32_t>(produced)) {
                // The descriptor stays unread here; the next call meets it again with n at 0 and
                // then ends the entry.
                if (n > 0)
                    break;
                known_size = known_compressed = true;
                expect_size = expect_compressed = produced;
                finish();
                return -1;
            }
            // Not a descriptor: just the 'P' is delivered, since a real one may begin at the very
            // next byte.
            deliver(out + n, 1);
            ++n;
        }
        return static_cast<int>(n);
    }

    void deliver(unsigned char* out, size_t n) {
        std::memcpy(out, at(), n);
        consume(n);
        crc = crc32_update(crc, out, n);
        produced += n;
        consumed += n;
    }

    int read_deflated(unsigned char* out, int count) {
        if (data_done) {
            finish();
            return -1;
        }
        if (use_ready)
            return read_ready(out, count);
        size_t n = 0;
        bool ended = false;
        // The decoder may take input without giving output yet. The loop goes on until there are
        // bytes or an end, so that a caller never gets 0 for a positive count.
        while (n == 0) {
            // A decoder that read ahead may end the stream from what it
            // holds: it is asked once more before missing input counts.
            bool starved = false;
            if (available() == 0 && !refill())
                starved = true;
            size_t in = available();
            bool all_taken = false;
            // With a known compressed size the decoder is not shown bytes past the entry's data,
            // even when the buffer already holds them.
            if (known_compressed) {
                const uint64_t left = expect_compressed - consumed;
                all_taken = left == 0;
                in = static_cast<size_t>(std::min<uint64_t>(left, in));
            }
            long used = 0;
            const inflater::result rc =
                decoder.run(at(), in, out, static_cast<size_t>(count), used, n);
            // used is negative when the decoder returns bytes taken in earlier calls. With
            // consumed at 1200 and used at -3, pos and offset step back by 3 and consumed becomes
            // 1197; the history kept by compact() makes sure those bytes are still there.
            if (used >= 0) {
                consume(static_cast<size_t>(used));
            } else {
                // Read ahead past the end: those bytes follow the data.
                pos -= static_cast<size_t>(-used);
                offset += used;
            }
            consumed = static_cast<uint64_t>(static_cast<long long>(consumed) + used);
            if (rc == inflater::ended) {
                ended = true;
                break;
            }
            if (rc == inflater::corrupt) {
                fail(CHANNEL_READ_ERROR);
                return -1;
            }
            if (used == 0 && n == 0) {
                // Nothing moved: the data ended early, or input and room
                // that give nothing are corrupt input.
                if (starved && !all_taken)
                    fail_short();
                else
                    fail(CHANNEL_READ_ERROR);
                return -1;
            }
        }
        return delivered(out, n, ended);
    }
};

unzipping_channel::unzipping_channel(input_channel* source)
    : filter_input_channel(source), _s(std::make_unique<state>()) {
    _s->source = source;
    // The fixed buffer size also limits the headers and central records that can be read, since
    // ensure() needs each one in the buffer whole.
    _s->buffer.resize(read_block);
}

unzipping_channel::~unzipping_channel() = default;

// Returns nullptr both at the end of the archive and on failure; get_error() tells them apart. The
// entry returned lives in the state and is overwritten by the next header.
zip_entry* unzipping_channel::get_next_entry() {
    state& s = *_s;
    if (s.source == nullptr) {
        s.fail(CHANNEL_READ_ERROR);
        return nullptr;
    }
    if (s.phase == state::in_data) {
        // Skip what is left of the current entry.
        if (s.scratch.empty())
            s.scratch.resize(1 << 16);
        // The rest is read, not jumped over, so a skipped entry is checked too, and its descriptor
        // is consumed. This also completes an entry whose last bytes were delivered but whose
        // final -1 was not yet fetched.
        while (s.phase == state::in_data) {
            if (read(s.scratch.data(), static_cast<int>(s.scratch.size())) < 0)
                break;
        }
    }
    if (s.phase == state::failed || s.phase == state::at_end)
        return nullptr;
    s.has_entry = false;
    // An archive has to end with its end record, so a source that simply stops between entries is
    // a failure.
    if (!s.ensure(4)) {
        s.fail_short();
        return nullptr;
    }
    const uint32_t sig = get32(s.at());
    if (sig == local_signature)
        return s.read_local_header() ? &s.entry : nullptr;
    // An end record right away, without central records, is the form of an empty archive.
    if (sig == central_signature || sig == end_signature || sig == zip64_end_signature ||
        sig == digital_signature) {
        if (!s.any_header && s.offset != 0)
            s.from_start = false;
        s.any_header = true;
        s.read_central_directory();
        return nullptr;
    }
    s.fail(CHANNEL_FORMAT_ERROR);
    return nullptr;
}

// An entry that is no directory counts as a format error and stops the reader, rather than being
// skipped.
zip_entry* unzipping_channel::get_next_directory_entry() {
    zip_entry* e = get_next_entry();
    if (e != nullptr && !e->is_directory()) {
        _s->fail(CHANNEL_FORMAT_ERROR);
        return nullptr;
    }
    return e;
}

zip_entry* unzipping_channel::get_current_entry() {
    return _s->has_entry ? &_s->entry : nullptr;
}

// Begins an entry without reading its header: the next unread byte must be the first byte of its
// data. A failed reader stays failed, so resync() has to come first in that case.
void unzipping_channel::set_current_entry(const zip_entry& entry) {
    state& s = *_s;
    if (s.phase == state::failed)
        return;
    s.entry = entry;
    s.has_entry = true;
    s.from_start = false;
    s.any_header = true;
    const int method = entry.get_method();
    if (method != 0 && method != 8) {
        s.fail(CHANNEL_FORMAT_ERROR);
        return;
    }
    s.descriptor = (entry.get_flags() & flag_descriptor) != 0;
    const unsigned char* data = nullptr;
    size_t n = 0;
    s.zip64 = find_extra(entry.get_extra(), zip64_extra_id, data, n);
    const uint64_t size = entry.get_size() >= 0 ? static_cast<uint64_t>(entry.get_size()) : 0;
    // A stored entry without a compressed size takes the other one, so 300 and -1 become 300 and
    // 300 and pass the equality test in expect(). With both unknown and a descriptor, 0 and 0
    // select scanning.
    uint64_t compressed = entry.get_compressed_size() >= 0
                              ? static_cast<uint64_t>(entry.get_compressed_size())
                              : (method == 0 ? size : 0);
    if (s.descriptor && method == 8)
        compressed = 0;
    if (!s.expect(entry.get_crc(), compressed, size)) {
        s.fail(CHANNEL_FORMAT_ERROR);
        return;
    }
    s.read_delta_extra();
    if (s.ahead)
        s.ahead->reset();
    s.start_data();
}

void unzipping_channel::set_entry_size(long long size) {
    state& s = *_s;
    s.size_word = size;
    // A stored entry that would be scanned is now read by count, which spares the search for its
    // descriptor. For deflated data the size serves as a bound in limit() and is compared in
    // finish().
    if (s.phase == state::in_data && s.entry.get_method() == 0 && size >= 0 && !s.known_size) {
        s.scan = false;
        s.known_size = s.known_compressed = true;
        s.expect_size = s.expect_compressed = static_cast<uint64_t>(size);
    }
}

// Drops all buffered bytes and any error. The source must continue with the byte at raw position
// offset, where a header or, through set_current_entry(), an entry's data begins.
void unzipping_channel::resync(long offset) {
    state& s = *_s;
    if (s.ahead)
        s.ahead->reset();
    s.use_ready = false;
    s.pos = s.end = 0;
    s.offset = offset;
    s.source_ended = false;
    s.source_error = 0;
    s.error = 0;
    s.phase = state::at_header;
    s.has_entry = false;
    s.data_open = false;
    s.from_start = false;
}

long unzipping_channel::get_bytes_read() const {
    const state& s = *_s;
    // Inside deflated data (also when it broke off) the count is where the
    // data starts: a restart copy of whole pieces continues from there.
    if (s.has_entry && s.data_open && s.entry.get_method() == 8)
        return s.entry.get_data_offset();
    // Bytes read from the source but still waiting in the buffer are not counted.
    return static_cast<long>(s.offset);
}

// Changes only the position count; buffered bytes stay and are read next. The read-ahead is reset
// because its entries are identified by raw offsets that no longer apply.
void unzipping_channel::set_bytes_read(long count) {
    if (_s->ahead)
        _s->ahead->reset();
    _s->offset = count;
}

int unzipping_channel::read() {
    unsigned char b = 0;
    return read(&b, 1) == 1 ? b : -1;
}

// Returns -1 at the end of the entry as well as on failure, and 0 only for a count that is not
// positive.
int unzipping_channel::read(unsigned char* buffer, int count) {
    state& s = *_s;
    if (s.phase != state::in_data)
        return -1;
    if (count <= 0)
        return 0;
    // The unlimited value is left out because adding 1 to it would wrap to a room of 0. With a
    // limit of 100 and 90 bytes delivered, at most 11 are asked for, and the 11th would prove the
    // entry too large.
    if (s.max_size != ~0ull) {
        // Ask for no more than one byte past the bound, so that data which
        // inflates beyond it is caught at once.
        const uint64_t room = s.max_size - std::min(s.produced, s.max_size) + 1;
        count = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(count), room));
    }
    const int n = s.entry.get_method() == 8 ? s.read_deflated(buffer, count)
                  : s.scan                  ? s.read_scanned(buffer, count)
                                            : s.read_stored(buffer, count);
    if (n > 0 && s.produced > s.max_size) {
        s.fail(CHANNEL_READ_ERROR);
        return -1;
    }
    return n;
}

// A negative value removes the limit. It holds for the current entry only, since start_data()
// clears it.
void unzipping_channel::set_entry_limit(long long max_size) {
    _s->max_size = max_size < 0 ? ~0ull : static_cast<uint64_t>(max_size);
}

// Counts delivered bytes, not compressed ones, and returns fewer than asked when the entry ends or
// fails first.
long unzipping_channel::ignore(long count) {
    state& s = *_s;
    if (s.scratch.empty())
        s.scratch.resize(1 << 16);
    long done = 0;
    while (done < count) {
        const long want = std::min<long>(count - done, static_cast<long>(s.scratch.size()));
        const int got = read(s.scratch.data(), static_cast<int>(want));
        if (got < 0)
            break;
        done += got;
    }
    return done;
}

// Returns the number of bytes copied, 0 for an empty entry, or -1 on failure. If the output fails,
// the entry stays open and get_next_entry() skips its remainder.
long long unzipping_channel::copy_file(output_channel* out) {
    if (out == nullptr || _s->phase != state::in_data)
        return -1;
    std::vector<unsigned char> chunk(1 << 16);
    long long total = 0;
    for (;;) {
        const int got = read(chunk.data(), static_cast<int>(chunk.size()));
        if (got < 0)
            break;
        out->write(chunk.data(), got);
        if (out->get_error() != 0)
            return -1;
        total += got;
    }
    // read() answers -1 for a good end and for a failed check alike, so the error decides whether
    // the total counts.
    return get_error() == 0 ? total : -1;
}

// Returns 1 when the whole entry was written and checked, else 0. An existing file is truncated at
// the start, and is removed like a new one if the copy fails.
int unzipping_channel::copy_file(const pathname& dest) {
    if (_s->phase != state::in_data)
        return 0;
    env* e = env::current();
    const std::string path = dest.to_mbcs();
    const int fd = e->open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return 0;
    std::vector<unsigned char> chunk(1 << 16);
    bool good = true;
    for (;;) {
        const int got = read(chunk.data(), static_cast<int>(chunk.size()));
        if (got < 0)
            break;
        size_t done = 0;
        // A write may take part of the bytes, so it repeats from where it stopped. An interrupted
        // call is tried again, and one that writes 0 bytes counts as a failure, which keeps the
        // loop from spinning.
        while (good && done < static_cast<size_t>(got)) {
            const ssize_t w = e->write(fd, chunk.data() + done, static_cast<size_t>(got) - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                good = false;
            done += w > 0 ? static_cast<size_t>(w) : 0;
        }
        if (!good)
            break;
    }
    // Closed on the failure path too. An error that shows only at closing also means the file
    // cannot be relied on.
    if (e->close(fd) != 0)
        good = false;
    if (!good || get_error() != 0) {
        e->unlink(path.c_str());
        return 0;
    }
    return 1;
}

void unzipping_channel::close() {
    filter_input_channel::close();
}

// Gives only what this reader recorded: a source's error appears here once missing bytes have
// stopped the reader, and an archive read to its end gives 0.
int unzipping_channel::get_error() {
    const state& s = *_s;
    if (s.error != 0)
        return s.error;
    return 0;
}
