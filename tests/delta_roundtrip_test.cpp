// Delta round trips: HPCPDeltaAlgo makes a delta of each generated pair and
// Reconstruct rebuilds the version from the base, through files (and env),
// by both methods: matched (suffix array) and, above the match limit,
// prefixed (zstd long-distance matching with the base as prefix).

#include <gtest/gtest.h>

#include <string>

#include "engine/archive/crc.h"
#include "engine/delta/delta_algo.h"
#include "engine/delta/delta_decoder.h"
#include "engine/delta/delta_encoder.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/reconstruct.h"
#include "engine/files/file.h"
#include "tests/delta_pairs.h"
#include "tests/support/install_fixture.h"

namespace {

// Makes deltas of the generated pairs and rebuilds each version from its base, checking the bytes,
// the method used and the delta's size. round_trip does this through files for the tests that
// compare methods and limits, and returns its findings in an outcome. The last two tests call the
// engine directly, one with the base as its own target and one wholly in memory.
struct outcome {
    std::string rebuilt;
    size_t delta_size = 0;
    int method = 0;
};

// Delta of the pair with `algo`, rebuilt into a fresh target.
outcome round_trip(install_sandbox& box, const delta_pair& p, HPCPDeltaAlgo& algo) {
    // Only the target goes into out/, so that the directory listing at the end can show leftovers.
    // The loops pass the same box for every pair, so from the second pair on the target already
    // exists and is replaced.
    const pathname base = box.path("base"), version = box.path("version");
    const pathname delta = box.path("delta"), target = box.path("out/target");
    write_file(base, p.base);
    write_file(version, p.version);
    file(target.get_parent()).mk_tree();
    outcome o;
    std::string text;
    const int rc = algo.delta_compression(base, version, delta);
    // The comma expression first lets get_error fill `text` and then streams it; it is evaluated
    // only when the check fails.
    EXPECT_EQ(rc, 0) << p.name << ": " << (algo.get_error(text), text);
    o.method = algo.get_method();
    o.delta_size = read_file(delta).size();
    Reconstruct r;
    // Success is reported as the size of the rebuilt file, so 0 is the right answer for a pair
    // with an empty version.
    const int size = r.delta_reconstruction(base, target, delta);
    EXPECT_EQ(size, static_cast<int>(p.version.size()))
        << p.name << ": " << (r.get_error(text), text);
    o.rebuilt = read_file(target);
    // Only the target is left in its directory.
    std::vector<pathname> names;
    file(target.get_parent()).list(names, ustring("*"));
    // A temporary file left beside the target would make this 2.
    EXPECT_EQ(names.size(), 1u) << p.name;
    return o;
}

TEST(DeltaRoundTrip, MatchedRebuildsEveryPairWithSmallDeltas) {
    install_sandbox box;
    for (const delta_pair& p : delta_pairs()) {
        HPCPDeltaAlgo algo;
        const outcome o = round_trip(box, p, algo);
        EXPECT_EQ(o.method, 1) << p.name;
        EXPECT_TRUE(o.rebuilt == p.version) << p.name;
        // A good_size of 0 means no bound. The bound also holds for data with nothing in common:
        // 30,000 unrelated bytes may take at most 31,000.
        if (p.good_size != 0) {
            EXPECT_LE(o.delta_size, p.good_size) << p.name;
        }
    }
}

TEST(DeltaRoundTrip, AboveTheMatchLimitTheLongModeRebuildsEveryPair) {
    install_sandbox box;
    for (const delta_pair& p : delta_pairs()) {
        HPCPDeltaAlgo algo;
        // Everything but the empty files is above the limit; segments of
        // 16 KiB give the larger pairs many frames.
        algo.set_match_limit(0);
        // A 200,000-byte version is more than twelve times this segment size of 16,384 bytes.
        fsdelta::encode_options options;
        options.segment_size = 16 * 1024;
        algo.set_options(options);
        const outcome o = round_trip(box, p, algo);
        EXPECT_TRUE(o.rebuilt == p.version) << p.name;
        // Only the pair with both files empty stays with method 1, since 0 is not above a limit of
        // 0. One empty side is not enough: empty_base still has a 5,000-byte version and uses
        // method 2.
        if (p.base.empty() && p.version.empty()) {
            EXPECT_EQ(o.method, 1) << p.name;
        } else {
            EXPECT_EQ(o.method, 2) << p.name;
        }
        // Long matches against the base are found across frames too.
        if (p.name == "moved_blocks" || p.name == "identical" || p.name == "small_edits") {
            // Looser than good_size, which is 2,000 for the moved blocks and small edits and 200
            // for the identical pair.
            EXPECT_LE(o.delta_size, 4000u) << p.name;
        }
    }
}

// The default limit is shared by the whole process and copied into an object when it is
// constructed. It is put back before the round trip, yet `algo` keeps 1,000, so two files of 5,000
// bytes go to method 2.
TEST(DeltaRoundTrip, TheProcessLimitAppliesToNewObjects) {
    const uint64_t before = HPCPDeltaAlgo::get_default_match_limit();
    EXPECT_EQ(before, HPCPDeltaAlgo::default_match_limit);
    HPCPDeltaAlgo::set_default_match_limit(1000);
    HPCPDeltaAlgo algo;
    // Not an ASSERT, which would return before the default is restored and change the limit for
    // later tests.
    EXPECT_EQ(algo.get_match_limit(), 1000u);
    HPCPDeltaAlgo::set_default_match_limit(before);
    install_sandbox box;
    const delta_pair p{"small", std::string(5000, 'a'), std::string(5000, 'b')};
    const outcome o = round_trip(box, p, algo);
    EXPECT_EQ(o.method, 2);
    EXPECT_TRUE(o.rebuilt == p.version);
}

TEST(DeltaRoundTrip, TheTargetIsReplacedAndTheBaseMayBeTheTarget) {
    install_sandbox box;
    const delta_pair p = delta_pairs()[0];
    const pathname base = box.path("file"), version = box.path("version"),
                   delta = box.path("delta");
    write_file(base, p.base);
    write_file(version, p.version);
    HPCPDeltaAlgo algo;
    ASSERT_EQ(algo.delta_compression(base, version, delta), 0);
    Reconstruct r;
    // The base is also the file being replaced, so its old bytes must remain readable until the
    // result is complete. The small edits change bytes in place, so the expected size is still
    // 200,000.
    EXPECT_EQ(r.delta_reconstruction(base, base, delta), static_cast<int>(p.version.size()));
    EXPECT_TRUE(read_file(base) == p.version);
}

TEST(DeltaRoundTrip, InMemoryEncodeAndApplyAgree) {
    for (const delta_pair& p : delta_pairs()) {
        const auto* b = reinterpret_cast<const uint8_t*>(p.base.data());
        const auto* v = reinterpret_cast<const uint8_t*>(p.version.data());
        fsdelta::memory_sink delta;
        std::string detail;
        ASSERT_EQ(fsdelta::encode_matched(b, p.base.size(), v, p.version.size(), {}, delta, detail),
                  fsdelta::DELTA_OK)
            << p.name << ": " << detail;
        // The input reads from the buffer owned by `delta`, which must stay alive and unchanged
        // until apply_delta is done.
        fsdelta::memory_input in(delta.data().data(), delta.data().size());
        fsdelta::header h;
        // The header has to be read first: apply_delta takes it as an argument and reads on from
        // where `in` then stands.
        ASSERT_EQ(fsdelta::read_delta_header(in, h, detail), fsdelta::DELTA_OK) << detail;
        EXPECT_EQ(h.base_size, p.base.size());
        EXPECT_EQ(h.result_size, p.version.size());
        fsdelta::memory_sink out;
        // apply_delta is handed the base's CRC and does not get it from the delta, so the caller
        // computes it over the whole base, starting from crc32_initial.
        const uint32_t crc = crc32_update(crc32_initial, b, p.base.size());
        ASSERT_EQ(fsdelta::apply_delta(h, b, p.base.size(), crc, in, out, UINT64_MAX, detail),
                  fsdelta::DELTA_OK)
            << p.name << ": " << detail;
        EXPECT_TRUE(out.data() == p.version) << p.name;
    }
}

}  // namespace
