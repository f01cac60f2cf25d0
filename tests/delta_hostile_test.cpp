// Deltas that are damaged, truncated or made to attack the reader: every
// one fails with a clear error before or while the result is written,
// never installs a wrong file, and leaves neither a partly written target
// nor a temporary file behind.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/delta/delta_algo.h"
#include "engine/delta/delta_decoder.h"
#include "engine/delta/delta_encoder.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/reconstruct.h"
#include "engine/delta/zstd_util.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "tests/delta_pairs.h"
#include "tests/support/install_fixture.h"

namespace {

using namespace fsdelta;

// The pointer refers to the string's own storage, so it is valid while the string lives and is not
// changed; nothing is copied.
const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// EXPECT_EQ records a failed encoding but does not stop, so the caller still gets whatever the
// sink holds. Tests therefore apply the undamaged delta first, or compare exact error codes,
// before they draw conclusions from a damaged one.
std::string make_matched(const std::string& base, const std::string& version) {
    memory_sink out;
    std::string detail;
    EXPECT_EQ(
        encode_matched(bytes(base), base.size(), bytes(version), version.size(), {}, out, detail),
        DELTA_OK);
    return out.data();
}

// This encoder wants the CRC of the base from its caller and reads the version through a version
// object instead of a plain pointer. The tests pass segment sizes of 4096 and 8192, both well
// below the 20313 bytes of small_version(), so the result does not fit in one segment.
std::string make_prefixed(const std::string& base, const std::string& version, uint32_t segment) {
    memory_sink out;
    std::string detail;
    encode_options options;
    options.segment_size = segment;
    memory_version v(version.data(), version.size());
    EXPECT_EQ(encode_prefixed(bytes(base), base.size(),
                              crc32_update(crc32_initial, base.data(), base.size()), v,
                              version.size(), options, out, detail),
              DELTA_OK);
    return out.data();
}

// Applies `delta` to `base` in memory: the error code, the result in `out`.
long apply_bytes(const std::string& base, const std::string& delta, std::string* out = nullptr,
                 uint64_t max_result = UINT64_MAX, std::string* why = nullptr) {
    // One input serves both steps: reading the header leaves it at the first section, where
    // apply_delta goes on. Building a second input here would hand the header bytes to the section
    // reader.
    memory_input in(delta.data(), delta.size());
    header h;
    std::string detail;
    long rc = read_delta_header(in, h, detail);
    memory_sink sink;
    // The sections are looked at only when the header was accepted, so a bad header gives its own
    // error code and an empty result.
    if (rc == DELTA_OK)
        rc = apply_delta(h, bytes(base), base.size(),
                         crc32_update(crc32_initial, base.data(), base.size()), in, sink,
                         max_result, detail);
    // The output is handed over on failure too, and may then hold the part that was rebuilt before
    // the error. Callers must look at the return code before they trust it.
    if (out != nullptr)
        *out = sink.data();
    if (why != nullptr)
        *why = detail;
    return rc;
}

// The delta with its header changed by `change` (the header's own CRC
// made right again).
std::string with_header(const std::string& delta, const std::function<void(header&)>& change) {
    header h;
    std::string detail;
    EXPECT_EQ(read_header(bytes(delta), delta.size(), h, detail), DELTA_OK);
    // The length is saved before `change` runs, because it marks where the sections start in the
    // old delta. The cut below must use the header as it was read, whatever the callback does to
    // the structure.
    const size_t length = h.length;
    change(h);
    // The sections are copied byte for byte, so the changed field is the sole disagreement between
    // header and data, and the error code can be traced to it.
    return write_header(h) + delta.substr(length);
}

std::string frame(const std::string& content) {
    std::string out, detail;
    EXPECT_TRUE(compress_section(content, 3, 0, out, detail)) << detail;
    return out;
}

// A matched delta from raw sections (control records given as numbers, the
// differences of the added bytes dense), each section a frame.
std::string assemble(const std::string& base, const std::vector<int64_t>& records,
                     const std::string& difference, const std::string& extra, uint64_t result_size,
                     uint32_t result_crc = 0) {
    // Records come in threes: a seek in the base, a number of bytes to add from it, and a number
    // of bytes to take from the extra section. The seek may go backwards, so it is zigzag coded (0
    // becomes 0, -1 becomes 1); the two lengths are written unsigned. Nothing checks that the
    // count is a multiple of three, which lets a test end inside a record.
    std::string control, gaps, values;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i % 3 == 0)
            put_varint(control, zigzag(records[i]));
        else
            put_varint(control, static_cast<uint64_t>(records[i]));
    }
    // Differences are stored sparsely: the count of zero bytes before each nonzero byte goes to
    // the gaps, the nonzero byte itself to the values. The bytes 0 0 5 0 give the gaps 2 and 1 and
    // the single value 5.
    uint64_t run = 0;
    for (char d : difference) {
        if (d == 0) {
            ++run;
        } else {
            put_varint(gaps, run);
            values.push_back(d);
            run = 0;
        }
    }
    // The closing run is written even when it is 0, so there is one more gap than there are
    // values. Ten zero bytes give the one gap 10 and no values; an empty difference gives the one
    // gap 0.
    put_varint(gaps, run);
    const std::string sections[section_count] = {frame(control), frame(gaps), frame(values),
                                                 frame(extra)};
    // Fields not set here, such as method, flags and segment size, keep the defaults of the header
    // type.
    header h;
    h.base_size = base.size();
    h.base_crc = crc32_update(crc32_initial, base.data(), base.size());
    // Size and CRC are taken as given and not worked out from the records, so that a test can
    // state false ones. With the default CRC of 0, a case that expects DELTA_CORRUPT has to fail
    // before the final CRC comparison, otherwise another code would come back.
    h.result_size = result_size;
    h.result_crc = result_crc;
    // The header carries the compressed lengths, so the frames must exist before it is written.
    // The array order is also the order in the file: control, gaps, values, extra.
    for (int i = 0; i < section_count; ++i)
        h.sections[i] = sections[i].size();
    std::string out = write_header(h);
    for (const std::string& section : sections)
        out += section;
    return out;
}

const std::string small_base = random_bytes(20000, 5);

// The three edits exercise different parts of a delta: a changed byte at the same offset, 13
// inserted bytes that shift everything after offset 5000, and 300 new bytes at the end. The
// version is 20000 + 13 + 300 = 20313 bytes long.
std::string small_version() {
    std::string v = small_base;
    v[100] ^= 1;
    v.insert(5000, "inserted text");
    v.append(random_bytes(300, 6));
    return v;
}

TEST(DeltaHostile, EveryPrefixOfADeltaFailsCleanly) {
    const std::string version = small_version();
    for (const std::string& delta :
         {make_matched(small_base, version), make_prefixed(small_base, version, 4096)}) {
        std::string out;
        // The whole delta must work first; otherwise the failures below would say nothing about
        // the cut.
        ASSERT_EQ(apply_bytes(small_base, delta, &out), DELTA_OK);
        ASSERT_TRUE(out == version);
        // The lengths run from 0, an empty delta, to one byte short of the whole. A cut in the
        // header, between two sections or in the middle of a frame must all be reported as
        // truncation and not as corruption.
        for (size_t n = 0; n < delta.size(); ++n) {
            const long rc = apply_bytes(small_base, delta.substr(0, n));
            EXPECT_TRUE(rc == DELTA_TRUNCATED)
                << "prefix " << n << " of " << delta.size() << ": " << error_text(rc);
        }
    }
}

TEST(DeltaHostile, TruncatedDeltaFilesLeaveTheTargetAsItWas) {
    install_sandbox box;
    const std::string version = small_version();
    const pathname base = box.path("base"), delta = box.path("delta");
    const pathname target = box.path("dir/target");
    write_file(base, small_base);
    write_file(target, "the file before");
    const std::string whole = make_matched(small_base, version);
    // Every prefix of the header and a spread of prefixes of the sections.
    for (size_t n = 0; n < whole.size(); n += n < 60 ? 1 : 7) {
        write_file(delta, whole.substr(0, n));
        // A new object for each prefix keeps an error of the previous round from being mistaken
        // for this one.
        Reconstruct r;
        EXPECT_EQ(r.delta_reconstruction(base, target, delta), -1) << n;
        std::string text;
        // The call itself returns just -1; the precise code and the message come from get_error.
        EXPECT_EQ(r.get_error(text), DELTA_TRUNCATED) << n << ": " << text;
        EXPECT_FALSE(text.empty());
        EXPECT_LE(text.size(), 128u);
        ASSERT_EQ(read_file(target), "the file before") << n;
        // The target has a directory of its own, so a temporary file left beside it would show up
        // as a second name.
        std::vector<pathname> names;
        file(target.get_parent()).list(names, ustring("*"));
        ASSERT_EQ(names.size(), 1u) << n;
    }
}

TEST(DeltaHostile, HeadersThatLieAreRefused) {
    const std::string version = small_version();
    const std::string good = make_matched(small_base, version);
    const std::string prefixed = make_prefixed(small_base, version, 4096);
    struct lie {
        const char* name;
        std::string delta;
        long expected;
    };
    // This also spoils the header's check value, yet DELTA_NOT_A_DELTA is expected: the magic has
    // to be judged before the check value.
    std::string wrong_magic = good;
    wrong_magic[0] = 'X';
    std::string wrong_check = good;
    wrong_check[8] ^= 1;  // the base size, without fixing the header's CRC
    // Except for the first two, the entries have a valid check value, so each must be caught by
    // the check of the field itself. The length UINT64_MAX - 10 is there for the sum of the
    // sections, which would wrap round to a small number if it were added without an overflow
    // test. One byte off in a prefixed result size gives different codes: too small contradicts
    // the frames, too large looks like missing data.
    const lie lies[] = {
        {"magic", wrong_magic, DELTA_NOT_A_DELTA},
        {"header check value", wrong_check, DELTA_CORRUPT},
        {"unknown flag", with_header(good, [](header& h) { h.flags |= 0x80; }), DELTA_UNSUPPORTED},
        {"interleaved with values",
         with_header(good,
                     [](header& h) {
                         // With this flag the third section has to be empty, so a length of 1
                         // contradicts it.
                         h.flags |= flag_interleaved;
                         h.sections[2] = 1;
                     }),
         DELTA_CORRUPT},
        {"format version", with_header(good, [](header& h) { h.version = 2; }), DELTA_UNSUPPORTED},
        {"method", with_header(good, [](header& h) { h.method = static_cast<delta_method>(7); }),
         DELTA_UNSUPPORTED},
        {"base size", with_header(good, [](header& h) { h.base_size += 1; }),
         DELTA_BASE_SIZE_MISMATCH},
        {"huge base size", with_header(good, [](header& h) { h.base_size = UINT64_MAX; }),
         DELTA_BASE_SIZE_MISMATCH},
        {"base CRC", with_header(good, [](header& h) { h.base_crc ^= 1; }),
         DELTA_BASE_CRC_MISMATCH},
        {"result CRC", with_header(good, [](header& h) { h.result_crc ^= 1; }),
         DELTA_RESULT_CRC_MISMATCH},
        {"result size larger", with_header(good, [](header& h) { h.result_size += 10; }),
         DELTA_CORRUPT},
        {"result size smaller", with_header(good, [](header& h) { h.result_size -= 10; }),
         DELTA_CORRUPT},
        {"section lengths moved",
         with_header(good,
                     [](header& h) {
                         // The sum of the lengths stays the same, so a comparison with the file
                         // size cannot notice this. The reader has to find that the first section
                         // is not exactly one frame.
                         h.sections[0] += 1;
                         h.sections[1] -= 1;
                     }),
         DELTA_CORRUPT},
        {"sections longer than the file", with_header(good, [](header& h) { h.sections[2] += 1; }),
         DELTA_TRUNCATED},
        {"sections shorter than the file", with_header(good, [](header& h) { h.sections[2] -= 1; }),
         DELTA_CORRUPT},
        {"section lengths overflow",
         with_header(good, [](header& h) { h.sections[1] = UINT64_MAX - 10; }), DELTA_CORRUPT},
        {"segment size on a matched delta",
         with_header(good, [](header& h) { h.segment_size = 10; }), DELTA_CORRUPT},
        {"no segment size", with_header(prefixed, [](header& h) { h.segment_size = 0; }),
         DELTA_CORRUPT},
        {"huge segment size",
         with_header(prefixed, [](header& h) { h.segment_size = max_segment_size + 1; }),
         DELTA_CORRUPT},
        {"segment smaller than the frames",
         with_header(prefixed, [](header& h) { h.segment_size = 1000; }), DELTA_CORRUPT},
        {"prefixed result shorter than its frames",
         with_header(prefixed, [](header& h) { h.result_size -= 1; }), DELTA_CORRUPT},
        {"prefixed result longer than its frames",
         with_header(prefixed, [](header& h) { h.result_size += 1; }), DELTA_TRUNCATED},
        {"prefixed with a second section",
         with_header(prefixed, [](header& h) { h.sections[1] = 1; }), DELTA_CORRUPT},
    };
    for (const lie& l : lies) {
        std::string why;
        EXPECT_EQ(apply_bytes(small_base, l.delta, nullptr, UINT64_MAX, &why), l.expected)
            << l.name << ": " << why;
    }
}

TEST(DeltaHostile, ControlRecordsThatLeaveTheirBoundsAreRefused) {
    const std::string base = "0123456789";
    // Zero differences mean that the added bytes equal the base, which keeps the expected results
    // readable.
    const std::string zeros(10, '\0');
    struct records {
        const char* name;
        std::string delta;
        long expected;
    };
    // Seek 0, add 10 bytes of the base, take 2 extra bytes: 12 bytes with the right CRC. It shows
    // that assemble() builds valid deltas, so the cases below fail for their own fault.
    const std::string ok = assemble(base, {0, 10, 2}, zeros, "ab", 12,
                                    crc32_update(crc32_initial, "0123456789ab", 12));
    // The numbers just cross a limit of the 10-byte base or the stated result: seek 5 plus 6 bytes
    // ends at 11, and 5 added plus 5 extra bytes is 10 where 8 are allowed. INT64_MIN has no
    // positive counterpart, so it tests the seek arithmetic itself. In the last case all lengths
    // agree, and just the CRC of the finished result can reveal the fault.
    const records cases[] = {
        {"seek before the base", assemble(base, {-1, 1, 0}, zeros, "", 1), DELTA_CORRUPT},
        {"seek past the base", assemble(base, {11, 0, 1}, "", "a", 1), DELTA_CORRUPT},
        {"add past the base", assemble(base, {5, 6, 0}, zeros, "", 6), DELTA_CORRUPT},
        {"write past the result", assemble(base, {0, 5, 5}, zeros, "aaaaa", 8), DELTA_CORRUPT},
        {"empty record", assemble(base, {0, 0, 0, 0, 1, 0}, zeros, "", 1), DELTA_CORRUPT},
        {"records after the result", assemble(base, {0, 1, 0, 0, 1, 0}, zeros, "", 1),
         DELTA_CORRUPT},
        {"difference left over", assemble(base, {0, 1, 0}, zeros, "", 1), DELTA_CORRUPT},
        {"extra too short", assemble(base, {0, 0, 5}, "", "abc", 5), DELTA_CORRUPT},
        {"difference too short", assemble(base, {0, 5, 0}, "\0\0", "", 5), DELTA_CORRUPT},
        {"records end inside a record", assemble(base, {0, 1}, zeros.substr(0, 1), "", 1),
         DELTA_CORRUPT},
        {"minimum seek", assemble(base, {INT64_MIN, 1, 0}, zeros, "", 1), DELTA_CORRUPT},
        {"maximum add", assemble(base, {0, INT64_MAX, 0}, zeros, "", 1), DELTA_CORRUPT},
        {"wrong result", assemble(base, {0, 10, 2}, zeros, "ab", 12, 1234),
         DELTA_RESULT_CRC_MISMATCH},
    };
    std::string out;
    ASSERT_EQ(apply_bytes(base, ok, &out), DELTA_OK);
    EXPECT_EQ(out, "0123456789ab");
    for (const records& c : cases) {
        std::string why;
        EXPECT_EQ(apply_bytes(base, c.delta, nullptr, UINT64_MAX, &why), c.expected)
            << c.name << ": " << why;
    }
}

TEST(DeltaHostile, SectionsThatAreNotSingleSmallFramesAreRefused) {
    const std::string base = "0123456789";
    std::string good = assemble(base, {0, 10, 0}, std::string(10, '\0'), "", 10,
                                crc32_update(crc32_initial, base.data(), base.size()));
    header h;
    std::string detail;
    ASSERT_EQ(read_header(bytes(good), good.size(), h, detail), DELTA_OK);
    // The valid delta is cut into header, control section and the rest, so that the cases can swap
    // the control section alone.
    const std::string control = good.substr(h.length, h.sections[0]);
    const std::string rest = good.substr(h.length + h.sections[0]);

    // The header gets the length of the new section, so the lengths agree and the refusal must
    // come from what the section holds. It captures by reference and must not outlive this test.
    auto replace_control = [&](const std::string& section) {
        header c = h;
        c.sections[0] = section.size();
        return write_header(c) + section + rest;
    };
    // A frame that asks for a window larger than a section may have.
    std::string wide;
    {
        // These are the same records as in the valid delta, so the window is the sole reason to
        // refuse the frame. A window log of 27 asks for 128 MiB. Without a stored content size, a
        // zstd frame has to state its window explicitly.
        std::string records;
        put_varint(records, 0);
        put_varint(records, 10);
        put_varint(records, 0);
        frame_options options;
        options.window_log = 27;
        options.content_size = false;
        ASSERT_TRUE(compress_frame(records, options, wide, detail)) << detail;
    }
    // Records that expand to far more than the result needs.
    std::string bomb_records;
    put_varint(bomb_records, 0);
    put_varint(bomb_records, 10);
    put_varint(bomb_records, 0);
    // The first three numbers already fill the 10-byte result. The 64 MiB of one-byte numbers
    // after them shrink to less than 100000 bytes, so a limit on the compressed length would not
    // stop them; the reader must limit what it expands.
    bomb_records.append(64 << 20, '\x01');
    std::string bomb, why;
    ASSERT_TRUE(compress_section(bomb_records, 19, 0, bomb, why));
    ASSERT_LT(bomb.size(), 100000u);

    // The raw bytes 0, 10, 0 are correct records without compression; their length is passed
    // explicitly because the literal contains zero bytes. Two valid frames in a row are refused as
    // well, since a section is one frame and nothing after it.
    const struct {
        const char* name;
        std::string delta;
        long expected;
    } cases[] = {
        {"not compressed", replace_control(std::string("\x00\x0a\x00", 3)), DELTA_CORRUPT},
        {"two frames", replace_control(control + control), DELTA_CORRUPT},
        {"garbage after the frame", replace_control(control + "x"), DELTA_CORRUPT},
        {"wide window", replace_control(wide), DELTA_CORRUPT},
        {"expanding records", replace_control(bomb), DELTA_CORRUPT},
    };
    std::string out;
    ASSERT_EQ(apply_bytes(base, good, &out), DELTA_OK);
    for (const auto& c : cases) {
        EXPECT_EQ(apply_bytes(base, c.delta, nullptr, UINT64_MAX, &why), c.expected)
            << c.name << ": " << why;
    }
}

TEST(DeltaHostile, FlippedBitsNeverRebuildAnotherFile) {
    const std::string version = small_version();
    for (const std::string& delta :
         {make_matched(small_base, version), make_prefixed(small_base, version, 8192)}) {
        for (size_t at = 0; at < delta.size(); ++at) {
            std::string damaged = delta;
            // One bit is flipped in each byte, and its position moves with the offset: bit 0 at
            // byte 0, bit 7 at byte 7, bit 0 again at byte 8. This covers every bit position
            // without eight runs for each byte.
            damaged[at] ^= static_cast<char>(1u << (at % 8));
            std::string out;
            const long rc = apply_bytes(small_base, damaged, &out);
            // A flip is allowed to go unnoticed if it does not matter to the result. What must not
            // happen is success with different bytes, so the error code is left open.
            if (rc == DELTA_OK) {
                EXPECT_TRUE(out == version) << "byte " << at;
            }
        }
    }
}

TEST(DeltaHostile, ResultsLargerThanAllowedAreRefusedBeforeWriting) {
    install_sandbox box;
    const std::string version = small_version();
    const pathname base = box.path("base"), delta = box.path("delta"), target = box.path("t");
    write_file(base, small_base);
    write_file(delta, make_matched(small_base, version));
    std::string text;
    {
        Reconstruct r;
        // The limit is one byte below the true size, the nearest value that must be refused. The
        // expected size below is one byte above it, because there any difference counts and not
        // just a larger result.
        r.set_max_result(version.size() - 1);
        EXPECT_EQ(r.delta_reconstruction(base, target, delta), -1);
        EXPECT_EQ(r.get_error(text), DELTA_TOO_LARGE) << text;
    }
    {
        Reconstruct r;
        r.set_expected_size(static_cast<long long>(version.size()) + 1);
        EXPECT_EQ(r.delta_reconstruction(base, target, delta), -1);
        EXPECT_EQ(r.get_error(text), DELTA_UNEXPECTED_SIZE) << text;
    }
    // No target existed before, so its absence shows that neither refusal created one.
    EXPECT_FALSE(path_exists(target));
    Reconstruct r;
    r.set_expected_size(static_cast<long long>(version.size()));
    // On success the call returns the size of the result, here 20313, and not 0.
    EXPECT_EQ(r.delta_reconstruction(base, target, delta), static_cast<int>(version.size()));
}

TEST(DeltaHostile, TheWrongBaseIsRefusedBeforeAnythingIsWritten) {
    install_sandbox box;
    const std::string version = small_version();
    const pathname base = box.path("base"), delta = box.path("delta");
    const pathname target = box.path("dir/target");
    write_file(delta, make_matched(small_base, version));
    write_file(target, "before");
    std::string other = small_base;
    // The size stays the same, so the CRC is all that can tell this base from the right one.
    other[7] ^= 0x20;
    const struct {
        const char* name;
        // It serves as a flag alone; the bytes to write are in `data`, so that an empty base can
        // be told from a missing one.
        const char* content;  // null: no base file
        std::string data;
        long expected;
    } cases[] = {
        {"same size, other bytes", "x", other, DELTA_BASE_CRC_MISMATCH},
        {"one byte more", "x", small_base + "!", DELTA_BASE_SIZE_MISMATCH},
        {"empty", "x", "", DELTA_BASE_SIZE_MISMATCH},
        {"missing", nullptr, "", DELTA_BASE_UNREADABLE},
    };
    for (const auto& c : cases) {
        // The base of the previous round has to go first, or the missing case would find the file
        // left by the empty one.
        file(base).remove(0);
        if (c.content != nullptr)
            write_file(base, c.data);
        Reconstruct r;
        EXPECT_EQ(r.delta_reconstruction(base, target, delta), -1) << c.name;
        std::string text;
        EXPECT_EQ(r.get_error(text), c.expected) << c.name << ": " << text;
        EXPECT_EQ(read_file(target), "before") << c.name;
        std::vector<pathname> names;
        file(target.get_parent()).list(names, ustring("*"));
        EXPECT_EQ(names.size(), 1u) << c.name;
    }
}

TEST(DeltaHostile, AFailedWriteLeavesNoPartOfTheResult) {
    install_sandbox box;
    const delta_pair p = delta_pairs()[3];  // large enough for several output pieces
    const pathname base = box.path("base"), version = box.path("version");
    const pathname delta = box.path("delta"), target = box.path("dir/target");
    write_file(base, p.base);
    write_file(version, p.version);
    // No old target is written in this test, so its directory has to be made by hand. It starts
    // empty, which makes the listing below a complete check.
    file(target.get_parent()).mk_tree();
    HPCPDeltaAlgo algo;
    ASSERT_EQ(algo.delta_compression(base, version, delta), 0);
    // The names cover different stages of producing the result, from opening files to giving the
    // result its final name. Each has its own clean-up to get right.
    for (const char* call : {"write", "close", "rename", "open"}) {
        fault_env faults;
        faults.fail_calls_of(call, ENOSPC);
        Reconstruct r;
        int rc = 0;
        {
            // The inner block limits the faults to the reconstruction; the listing below needs a
            // working environment again. `faults` is declared outside the block because just its
            // address is passed.
            scoped_env use(&faults);
            rc = r.delta_reconstruction(base, target, delta);
        }
        EXPECT_EQ(rc, -1) << call;
        std::string text;
        // The code depends on which call failed, so it is enough that an error is reported.
        EXPECT_NE(r.get_error(text), DELTA_OK) << call;
        std::vector<pathname> names;
        file(target.get_parent()).list(names, ustring("*"));
        EXPECT_TRUE(names.empty()) << call << ": " << (names.empty() ? "" : names[0].to_mbcs());
    }
}

TEST(DeltaHostile, BuildErrorsNameTheFile) {
    install_sandbox box;
    write_file(box.path("base"), "base");
    HPCPDeltaAlgo algo;
    std::string text;
    // Unlike delta_reconstruction, this call returns the error code itself; get_error repeats it
    // and adds a text with the name of the file.
    EXPECT_EQ(algo.delta_compression(box.path("base"), box.path("missing"), box.path("delta")),
              DELTA_VERSION_UNREADABLE);
    EXPECT_EQ(algo.get_error(text), DELTA_VERSION_UNREADABLE);
    EXPECT_NE(text.find("missing"), std::string::npos) << text;
    EXPECT_EQ(algo.delta_compression(box.path("nobase"), box.path("base"), box.path("delta")),
              DELTA_BASE_UNREADABLE);
    // After deinit the stored error is gone, and the same object can be used for another build.
    algo.deinit();
    EXPECT_EQ(algo.get_error(text), DELTA_OK);
    // Both inputs are readable, so the missing directory `no` is what makes this fail, on the
    // output side.
    EXPECT_EQ(algo.delta_compression(box.path("base"), box.path("base"), box.path("no/delta")),
              DELTA_OUTPUT_FAILED);
}

}  // namespace
