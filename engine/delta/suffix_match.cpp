#include "engine/delta/suffix_match.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "engine/delta/delta_format.h"

namespace fsdelta {

namespace {

// Length of the common prefix of a[0..alen) and b[0..blen).
int64_t common_prefix(const uint8_t* a, int64_t alen, const uint8_t* b, int64_t blen) {
    const int64_t limit = std::min(alen, blen);
    int64_t i = 0;
    while (i + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + (__builtin_ctzll(x ^ y) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// The longest match of `text` (tlen bytes) among the base's suffixes:
// binary search over the suffix array, then the better of the two
// neighbours where the search ends.
int64_t longest_match(const saidx_t* sa, const uint8_t* base, int64_t n, const uint8_t* text,
                      int64_t tlen, int64_t& pos) {
    int64_t lo = 0, hi = n - 1;
    while (hi - lo >= 2) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t at = sa[mid];
        const int64_t len = std::min(n - at, tlen);
        const int c = std::memcmp(base + at, text, static_cast<size_t>(len));
        if (c < 0 || (c == 0 && len < tlen && n - at == len))
            lo = mid;
        else
            hi = mid;
    }
    const int64_t x = common_prefix(base + sa[lo], n - sa[lo], text, tlen);
    const int64_t y = common_prefix(base + sa[hi], n - sa[hi], text, tlen);
    if (x > y) {
        pos = sa[lo];
        return x;
    }
    pos = sa[hi];
    return y;
}

// The scan of version[start, end) (bsdiff's loop).  `scan` walks the
// version; a match found there is taken when it is clearly better (by more
// than 8 bytes) than continuing the alignment of the previous match
// (`last_offset`), whose agreement over the same stretch is `old_score`.
// Between two taken matches, the previous match is extended forwards and
// the new one backwards as far as more than half of the bytes agree; what
// lies between is copied.  Matches do not reach past `end`.
void scan_segment_matches(const saidx_t* sa, const uint8_t* base, int64_t n, const uint8_t* version,
                          int64_t version_size, int64_t start, int64_t end,
                          std::vector<match_record>& out) {
    int64_t scan = start, len = 0, pos = 0;
    // A segment starts from the alignment that the sizes suggest (the same
    // relative place in the base); the first match found replaces it.
    int64_t last_pos = n == 0 || end == 0
                           ? 0
                           : static_cast<int64_t>(static_cast<__int128>(start) * n / version_size);
    int64_t last_scan = start, last_offset = last_pos - start;
    while (scan < end) {
        int64_t old_score = 0;
        int64_t scsc = scan += len;
        for (; scan < end; ++scan) {
            if (n > 0) {
                len = longest_match(sa, base, n, version + scan, end - scan, pos);
            } else {
                len = 0;
                pos = 0;
            }
            for (; scsc < scan + len; ++scsc) {
                if (scsc + last_offset < n && base[scsc + last_offset] == version[scsc])
                    ++old_score;
            }
            if ((len == old_score && len != 0) || len > old_score + 8)
                break;
            if (scan + last_offset < n && base[scan + last_offset] == version[scan])
                --old_score;
        }
        if (len == old_score && scan != end)
            continue;

        // Forward extension of the previous match.
        int64_t s = 0, best = 0, len_f = 0;
        for (int64_t i = 0; last_scan + i < scan && last_pos + i < n;) {
            if (base[last_pos + i] == version[last_scan + i])
                ++s;
            ++i;
            if (s * 2 - i > best * 2 - len_f) {
                best = s;
                len_f = i;
            }
        }
        // Backward extension of the new match.
        int64_t len_b = 0;
        if (scan < end) {
            s = 0;
            best = 0;
            for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
                if (base[pos - i] == version[scan - i])
                    ++s;
                if (s * 2 - i > best * 2 - len_b) {
                    best = s;
                    len_b = i;
                }
            }
        }
        // Where the two extensions overlap, split them where the most bytes
        // agree.
        if (last_scan + len_f > scan - len_b) {
            const int64_t overlap = (last_scan + len_f) - (scan - len_b);
            s = 0;
            best = 0;
            int64_t len_s = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (version[last_scan + len_f - overlap + i] ==
                    base[last_pos + len_f - overlap + i])
                    ++s;
                if (version[scan - len_b + i] == base[pos - len_b + i])
                    --s;
                if (s > best) {
                    best = s;
                    len_s = i + 1;
                }
            }
            len_f += len_s - overlap;
            len_b -= len_s;
        }

        const int64_t copy = (scan - len_b) - (last_scan + len_f);
        // A step that would write nothing (the new match starts where the
        // previous one ended) makes no record.
        if (len_f > 0 || copy > 0)
            out.push_back({last_pos, len_f, copy});
        last_pos = pos - len_b;
        last_scan = scan - len_b;
        last_offset = pos - scan;
    }
}

// Writes the records and the bytes they use into the four streams.
void write_streams(const uint8_t* base, const uint8_t* version,
                   const std::vector<std::vector<match_record>>& segments, match_streams& out) {
    int64_t decoder_pos = 0;  // the base position the decoder is at
    int64_t at = 0;           // the version position
    uint64_t run = 0;         // added bytes equal to the base since the last value
    for (const auto& records : segments) {
        for (const match_record& r : records) {
            put_varint(out.control, zigzag(r.base_pos - decoder_pos));
            put_varint(out.control, static_cast<uint64_t>(r.add));
            put_varint(out.control, static_cast<uint64_t>(r.copy));
            const uint8_t* v = version + at;
            const uint8_t* b = base + r.base_pos;
            for (int64_t i = 0; i < r.add; ++i) {
                const uint8_t d = static_cast<uint8_t>(v[i] - b[i]);
                if (d == 0) {
                    ++run;
                } else {
                    put_varint(out.gaps, run);
                    out.values.push_back(static_cast<char>(d));
                    run = 0;
                }
            }
            out.extra.append(reinterpret_cast<const char*>(v + r.add), static_cast<size_t>(r.copy));
            decoder_pos = r.base_pos + r.add;
            at += r.add + r.copy;
        }
    }
    put_varint(out.gaps, run);
}

}  // namespace

std::string interleave(const match_streams& streams) {
    std::string out;
    out.reserve(streams.gaps.size() + streams.values.size());
    const auto* gaps = reinterpret_cast<const unsigned char*>(streams.gaps.data());
    size_t at = 0;
    for (char value : streams.values) {
        const size_t from = at;
        uint64_t gap = 0;
        get_varint(gaps, streams.gaps.size(), at, gap);
        out.append(streams.gaps, from, at - from);
        out.push_back(value);
    }
    out.append(streams.gaps, at, std::string::npos);
    return out;
}

bool build_match_streams(const uint8_t* base, size_t n_in, const uint8_t* version, size_t m_in,
                         int threads, match_streams& out) {
    const int64_t n = static_cast<int64_t>(n_in);
    const int64_t m = static_cast<int64_t>(m_in);
    out = match_streams();
    if (n_in >= (size_t{1} << 31))
        return false;

    std::unique_ptr<saidx_t[]> sa;
    if (n > 0) {
        sa.reset(new (std::nothrow) saidx_t[static_cast<size_t>(n)]);
        if (!sa || divsufsort(base, sa.get(), static_cast<saidx_t>(n)) != 0)
            return false;
    }

    const size_t count = m_in == 0 ? 0 : (m_in + scan_segment - 1) / scan_segment;
    std::vector<std::vector<match_record>> segments;
    try {
        segments.resize(count);
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            try {
                for (size_t i = next++; i < count && !failed; i = next++) {
                    const int64_t start = static_cast<int64_t>(i * scan_segment);
                    const int64_t end =
                        std::min<int64_t>(m, start + static_cast<int64_t>(scan_segment));
                    scan_segment_matches(sa.get(), base, n, version, m, start, end, segments[i]);
                }
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        };
        std::vector<std::thread> pool;
        const size_t helpers = std::min<size_t>(count, threads > 1 ? threads : 1) - (count > 0);
        for (size_t t = 0; t < helpers; ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads then
            }
        }
        work();
        for (std::thread& t : pool)
            t.join();
        if (failed)
            return false;
        out.control.reserve(64);
        write_streams(base, version, segments, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace fsdelta
