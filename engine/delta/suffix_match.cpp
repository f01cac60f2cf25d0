#include "engine/delta/suffix_match.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

}  // namespace

bool build_match_streams(const uint8_t* base, size_t n_in, const uint8_t* version, size_t m_in,
                         match_streams& out) {
    const int64_t n = static_cast<int64_t>(n_in);
    const int64_t m = static_cast<int64_t>(m_in);
    out.control.clear();
    out.difference.clear();
    out.extra.clear();
    if (n_in >= (size_t{1} << 31))
        return false;

    std::unique_ptr<saidx_t[]> sa;
    if (n > 0) {
        sa.reset(new (std::nothrow) saidx_t[static_cast<size_t>(n)]);
        if (!sa || divsufsort(base, sa.get(), static_cast<saidx_t>(n)) != 0)
            return false;
    }
    try {
        out.difference.reserve(m_in);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // The scan.  `scan` walks the version; a match found there is taken
    // when it is clearly better (by more than 8 bytes) than continuing the
    // alignment of the previous match (`last_offset`), whose agreement over
    // the same stretch is `old_score`.  Between two taken matches, the
    // previous match is extended forwards and the new one backwards as far
    // as more than half of the bytes agree; what lies between goes to the
    // extra stream.
    int64_t scan = 0, len = 0, pos = 0;
    int64_t last_scan = 0, last_pos = 0, last_offset = 0;
    // The base position of the decoder after the records written so far:
    // each record's seek is measured from it.  A step that would write
    // nothing (the new match starts where the previous one ended) writes no
    // record.
    int64_t decoder_pos = 0;
    while (scan < m) {
        int64_t old_score = 0;
        int64_t scsc = scan += len;
        for (; scan < m; ++scan) {
            if (n > 0) {
                len = longest_match(sa.get(), base, n, version + scan, m - scan, pos);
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
        if (len == old_score && scan != m)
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
        if (scan < m) {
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
        if (len_f > 0 || copy > 0) {
            for (int64_t i = 0; i < len_f; ++i) {
                out.difference.push_back(
                    static_cast<char>(version[last_scan + i] - base[last_pos + i]));
            }
            out.extra.append(reinterpret_cast<const char*>(version + last_scan + len_f),
                             static_cast<size_t>(copy));
            put_varint(out.control, zigzag(last_pos - decoder_pos));
            put_varint(out.control, static_cast<uint64_t>(len_f));
            put_varint(out.control, static_cast<uint64_t>(copy));
            decoder_pos = last_pos + len_f;
        }
        last_pos = pos - len_b;
        last_scan = scan - len_b;
        last_offset = pos - scan;
    }
    return true;
}

}  // namespace fsdelta
