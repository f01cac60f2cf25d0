/*
 * Turns a list of run_path entries into one byte string and back. The encoder appends each field
 * through the put_ helpers, and the decoder pulls the fields through a reader in exactly the same
 * order, so neither side can change alone. The reader keeps the position and the first failure,
 * which lets the decoder read several fields in a row and test for failure afterwards. Whatever
 * goes wrong, the caller gets an empty list and one reason.
 */
#include "cli/fsdeploy/run_path_list.h"

#include <cstdint>
#include <limits>

namespace {

// Goes up when the fields or their order change: the decoder refuses any other number.
constexpr unsigned char list_format = 1;
constexpr unsigned char staged_flag = 1;
constexpr unsigned char crc_flag = 2;

// Low seven bits go first, and the high bit says that more follow: 300 becomes 0xAC 0x02. Zero
// still takes one byte.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Small negative numbers stay short: 0, -1, 1, -2 become 0, 1, 2, 3. The shift is done unsigned,
// so no value overflows.
void put_signed(std::string& out, long long v) {
    const uint64_t u = static_cast<uint64_t>(v);
    put_varint(out, (u << 1) ^ (v < 0 ? ~uint64_t{0} : uint64_t{0}));
}

void put_bytes(std::string& out, const std::string& s) {
    put_varint(out, s.size());
    out.append(s);
}

// Reads from a string that may be damaged: the first failure is kept and
// every later read fails too.
class reader {
  public:
    explicit reader(std::string_view bytes) : _bytes(bytes) {}

    bool ok() const { return _why.empty(); }
    const std::string& why() const { return _why; }
    // Cannot wrap below zero, since _at moves only after a check against the size.
    size_t left() const { return _bytes.size() - _at; }

    // Returns 0 on failure, which is also a valid value, so callers must ask ok().
    uint64_t varint(const char* what) {
        uint64_t v = 0;
        for (int shift = 0; ok(); shift += 7) {
            if (_at == _bytes.size())
                return fail(std::string("it ends inside ") + what), 0;
            const auto b = static_cast<unsigned char>(_bytes[_at++]);
            // The tenth byte holds the top bit alone.
            if (shift == 63 && b > 1)
                return fail(std::string(what) + " is too large"), 0;
            // At shift 63 b is 0 or 1, so its continuation bit is clear and the loop ends by the
            // tenth byte.
            v |= uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0)
                return v;
        }
        return 0;
    }

    long long signed_value(const char* what) {
        const uint64_t u = varint(what);
        // The second operand is 0 for an even u and all ones for an odd one: 3 gives 1 with every
        // bit flipped, which is -2.
        return static_cast<long long>((u >> 1) ^ (~(u & 1) + 1));
    }

    std::string bytes(const char* what) {
        const uint64_t n = varint(what);
        if (!ok())
            return {};
        // Compared in 64 bits before any cast, so a huge length can neither be cut short nor push
        // _at past the end.
        if (n > left())
            return fail(std::string(what) + " is longer than what is left"), std::string();
        std::string s(_bytes.substr(_at, static_cast<size_t>(n)));
        _at += static_cast<size_t>(n);
        return s;
    }

    unsigned char byte(const char* what) {
        if (!ok())
            return 0;
        if (_at == _bytes.size())
            return fail(std::string("it ends before ") + what), 0;
        return static_cast<unsigned char>(_bytes[_at++]);
    }

    // The reason is also the failure flag: an empty one would leave ok() true.
    void fail(std::string why) {
        if (_why.empty())
            _why = std::move(why);
    }

  private:
    std::string_view _bytes;
    size_t _at = 0;
    std::string _why;
};

}  // namespace

std::string encode_run_paths(const std::vector<run_path>& paths) {
    std::string out;
    // Only an estimate to spare reallocations; a longer result still grows as needed.
    size_t room = 16;
    for (const run_path& p : paths)
        room += p.path.size() + 8 + (p.staging.empty() ? 0 : p.staging.size() + 48);
    out.reserve(room);
    out.push_back(static_cast<char>(list_format));
    put_varint(out, paths.size());
    for (const run_path& p : paths) {
        put_bytes(out, p.path);
        const bool staged = !p.staging.empty();
        // A CRC-32 is written only for a staged path, as the decoder refuses that flag alone; the
        // flags are thus 0, 1 or 3.
        const bool crc = staged && p.staged.has_crc;
        out.push_back(static_cast<char>((staged ? staged_flag : 0) | (crc ? crc_flag : 0)));
        if (!staged)
            continue;
        const owned_path& f = p.staged;
        // staged.path is not written: the decoder fills it from the staging path.
        put_bytes(out, p.staging);
        put_bytes(out, f.type);
        put_signed(out, f.size);
        put_varint(out, f.mode);
        put_signed(out, f.uid);
        put_signed(out, f.gid);
        put_signed(out, f.mtime);
        if (crc)
            put_varint(out, f.crc);
    }
    return out;
}

bool decode_run_paths(std::string_view bytes, std::vector<run_path>& out, std::string& why) {
    out.clear();
    reader in(bytes);
    const unsigned char format = in.byte("the format");
    if (in.ok() && format != list_format)
        in.fail("unknown format " + std::to_string(format));
    const uint64_t count = in.varint("the count");
    // Every destination takes two bytes at least.
    if (in.ok() && count > in.left() / 2)
        in.fail("it counts " + std::to_string(count) + " paths in " + std::to_string(in.left()) +
                " bytes");
    // The count is by now at most half the bytes left, so a damaged one cannot ask for an
    // unbounded reservation.
    if (in.ok())
        out.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        run_path p;
        p.path = in.bytes("the path");
        const unsigned char flags = in.byte("the flags");
        if (!in.ok())
            break;
        if ((flags & ~(staged_flag | crc_flag)) != 0 ||
            ((flags & crc_flag) != 0 && (flags & staged_flag) == 0)) {
            in.fail("path " + std::to_string(i + 1) + " has unknown flags " +
                    std::to_string(flags));
            break;
        }
        if ((flags & staged_flag) != 0) {
            owned_path& f = p.staged;
            p.staging = in.bytes("the staging path");
            f.path = p.staging;
            f.type = in.bytes("the type");
            f.size = in.signed_value("the size");
            // Held in 64 bits until its range is checked below.
            const uint64_t mode = in.varint("the mode");
            f.uid = in.signed_value("the uid");
            f.gid = in.signed_value("the gid");
            f.mtime = in.signed_value("the mtime");
            if ((flags & crc_flag) != 0) {
                const uint64_t crc = in.varint("the CRC-32");
                if (crc > std::numeric_limits<uint32_t>::max())
                    in.fail("a CRC-32 is too large");
                f.crc = static_cast<uint32_t>(crc);
                f.has_crc = true;
            }
            if (mode > std::numeric_limits<unsigned>::max())
                in.fail("a mode is too large");
            f.mode = static_cast<unsigned>(mode);
            if (in.ok() && p.staging.empty())
                in.fail("path " + std::to_string(i + 1) + " is staged at an empty path");
        }
        // May add an entry whose later fields failed; the failure branch below clears them all.
        out.push_back(std::move(p));
    }
    // Left-over bytes mean the count and the content disagree, so the whole list is refused.
    if (in.ok() && in.left() != 0)
        in.fail(std::to_string(in.left()) + " bytes follow the last path");
    if (!in.ok()) {
        why = in.why();
        out.clear();
        return false;
    }
    return true;
}
