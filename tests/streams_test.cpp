// Buffered and composite channels and the CRC-32, over in-memory channels.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "streams/buffered_input_channel.h"
#include "streams/buffered_output_channel.h"
#include "streams/composite_input_channel.h"
#include "streams/crc32.h"
#include "tests/support/memory_channels.h"

namespace {

// Buffer size of the larger cases. The write step table depends on it: 20000 + 480 fills it
// exactly, while 20000 + 4096 goes over.
constexpr int kBlock = 20480;

// The same seed gives the same bytes on every run, because the standard fixes the mt19937
// sequence. The cast keeps the low 8 bits of each number, so long data also holds zero bytes and
// bytes above 127.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::mt19937 gen(seed);
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// `n` must not be negative, since the cast would turn it into a huge length; callers check for -1
// first or pass a literal.
std::string as_string(const unsigned char* p, int n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Reads `in` to its end by single bytes.
std::string drain_bytes(input_channel& in) {
    std::string out;
    // `b` stays an int until it has been compared, so that a 0xff byte (255) is not taken for the
    // end (-1).
    for (int b; (b = in.read()) != -1;)
        out.push_back(static_cast<char>(b));
    return out;
}

// Reads `in` to its end in blocks of `piece` bytes.
std::string drain_blocks(input_channel& in, int piece) {
    std::string out;
    std::vector<unsigned char> buf(static_cast<size_t>(piece));
    // Only -1 ends the loop. A channel that kept returning 0 would spin here, which is why the
    // stalled channel test calls read itself.
    for (int n; (n = in.read(buf.data(), piece)) != -1;)
        out += as_string(buf.data(), n);
    return out;
}

using ev = memory_output_channel::event;

// ---------------------------------------------------------------- buffered input

TEST(BufferedInputChannel, BlockReadRefillsAtMostOnceAndOnlyWhenEmpty) {
    const std::string data = pattern(30);
    // The buffered channel takes ownership of `source`; the raw pointer is kept only to look at
    // the counters, and is valid as long as `in` lives.
    auto* source = new memory_input_channel(data);
    buffered_input_channel in(source, 16);
    unsigned char buf[100];

    ASSERT_EQ(in.read(buf, 10), 10);
    // The caller asked for 10 bytes, but the source is asked for a whole buffer of 16.
    EXPECT_EQ(source->block_requests, std::vector<int>{16});
    // 6 bytes left in the buffer: delivered without touching the source.
    ASSERT_EQ(in.read(buf + 10, 100), 6);
    EXPECT_EQ(source->block_reads, 1);
    // Empty now: one refill, and no second one although more was asked for.
    ASSERT_EQ(in.read(buf + 16, 100), 14);
    EXPECT_EQ(source->block_reads, 2);
    EXPECT_EQ(as_string(buf, 30), data);

    // At the end every read tries to refill again.
    EXPECT_EQ(in.read(buf, 100), -1);
    EXPECT_EQ(in.read(), -1);
    // Two reads delivered data (16 and 14 bytes); the block read and the byte read at the end each
    // added one more.
    EXPECT_EQ(source->block_reads, 4);
    EXPECT_EQ(source->byte_reads, 0);
    EXPECT_EQ(in.get_error(), 0);
}

TEST(BufferedInputChannel, BothReadFormsDeliverTheSourceInBlocksOfTheBufferSize) {
    // 41060 bytes arrive as 20480, 20480 and 100. The pieces cover single bytes, blocks smaller
    // than the buffer and blocks larger than it.
    const std::string data = pattern(2 * kBlock + 100);
    for (int piece : {1, 4096, 30000}) {
        SCOPED_TRACE(piece);
        auto* source = new memory_input_channel(data);
        buffered_input_channel in(source, kBlock);
        EXPECT_EQ(piece == 1 ? drain_bytes(in) : drain_blocks(in, piece), data);
        // Three blocks and the read that found the end; never more, never smaller.
        EXPECT_EQ(source->block_requests, std::vector<int>(4, kBlock));
        EXPECT_EQ(source->byte_reads, 0);
    }
}

TEST(BufferedInputChannel, ReadsAreServedFromTheBufferAcrossForms) {
    auto* source = new memory_input_channel("abcdefgh");
    buffered_input_channel in(source, 4);
    unsigned char buf[8];
    EXPECT_EQ(in.read(), 'a');
    // The byte read has loaded "abcd" and taken 'a', so this block read gets the remaining 3 bytes
    // and does not go on to "efgh", although 8 were asked for.
    ASSERT_EQ(in.read(buf, 8), 3);
    EXPECT_EQ(as_string(buf, 3), "bcd");
    EXPECT_EQ(in.read(), 'e');
    ASSERT_EQ(in.read(buf, 2), 2);
    EXPECT_EQ(as_string(buf, 2), "fg");
    EXPECT_EQ(in.read(), 'h');
    EXPECT_EQ(in.read(), -1);
    // A byte above 127 comes back as 0..255, not as a negative char.
    auto* high = new memory_input_channel("\xff");
    buffered_input_channel in_high(high, 4);
    EXPECT_EQ(in_high.read(), 255);
}

TEST(BufferedInputChannel, IgnoreUsesTheBufferThenTheSourcesOwnIgnore) {
    const std::string data = pattern(100);
    auto* source = new memory_input_channel(data);
    buffered_input_channel in(source, 16);

    // The cast is needed because read returns 0..255, while a plain char of `data` may be
    // negative.
    EXPECT_EQ(in.read(), static_cast<unsigned char>(data[0]));
    // Within the buffer: the source is not asked.
    EXPECT_EQ(in.ignore(5), 5);
    EXPECT_TRUE(source->ignores.empty());
    EXPECT_EQ(in.read(), static_cast<unsigned char>(data[6]));
    // 9 left in the buffer; the other 21 are skipped by the source itself.
    EXPECT_EQ(in.ignore(30), 30);
    // Seven of the 16 buffered bytes are used up, so 9 of the 30 come from the buffer and the
    // source is asked for 21. It then stands at 16 + 21 = 37, where the next refill starts.
    EXPECT_EQ(source->ignores, std::vector<long>{21});
    EXPECT_EQ(source->block_reads, 1);
    EXPECT_EQ(in.read(), static_cast<unsigned char>(data[37]));
    // Negative counts skip nothing.
    EXPECT_EQ(in.ignore(-4), 0);
    EXPECT_EQ(in.read(), static_cast<unsigned char>(data[38]));
    // Past the end: what is left in the buffer plus what the source skipped.
    EXPECT_EQ(in.ignore(1000), 61);
    EXPECT_EQ(in.read(), -1);
}

TEST(BufferedInputChannel, EmptySource) {
    auto* source = new memory_input_channel("");
    buffered_input_channel in(source, kBlock);
    EXPECT_EQ(in.read(), -1);
    unsigned char buf[4];
    EXPECT_EQ(in.read(buf, 4), -1);
    EXPECT_EQ(in.ignore(7), 0);
    // With nothing buffered the whole count goes to the source, and its result of 0 is what ignore
    // returns.
    EXPECT_EQ(source->ignores, std::vector<long>{7});
    EXPECT_EQ(in.get_error(), 0);
}

TEST(BufferedInputChannel, SourceErrorEndsTheDataAndIsReportedAsItsCode) {
    const std::string data = pattern(50);
    for (int piece : {1, 7}) {
        SCOPED_TRACE(piece);
        auto* source = new memory_input_channel(data);
        // With a buffer of 16 the failure falls beyond the first refill. The 20 good bytes must
        // still come out, and the reads then end with -1 as at a normal end, so only get_error
        // tells the two apart.
        source->fail_after(20, CHANNEL_NETWORK_ERROR);
        buffered_input_channel in(source, 16);
        EXPECT_EQ(piece == 1 ? drain_bytes(in) : drain_blocks(in, piece), data.substr(0, 20));
        EXPECT_EQ(in.get_error(), CHANNEL_NETWORK_ERROR);
    }
}

TEST(BufferedInputChannel, OwnsItsSourceUnlessInhibited) {
    int destroyed = 0;
    {
        auto* source = new memory_input_channel("x", &destroyed);
        buffered_input_channel in(source, 16);
        in.close();
        // Closing passes the close on but does not yet destroy the source, so it can still be
        // inspected; it is destroyed together with `in`.
        EXPECT_EQ(source->closes, 1);
    }
    EXPECT_EQ(destroyed, 1);

    destroyed = 0;
    memory_input_channel kept("x", &destroyed);
    // `kept` lives on the stack, so it must be inhibited before it is wrapped, or the buffered
    // channel would delete it.
    kept.inhibit(1);
    EXPECT_FALSE(kept.is_to_be_deleted());
    {
        buffered_input_channel in(&kept, 16);
        in.close();
    }
    EXPECT_EQ(destroyed, 0);
    // Inhibiting holds back the close as well as the deletion. The composite channel differs: it
    // closes even an inhibited first channel.
    EXPECT_EQ(kept.closes, 0);
    kept.inhibit(0);
    EXPECT_TRUE(kept.is_to_be_deleted());
}

// ---------------------------------------------------------------- buffered output

TEST(BufferedOutputChannel, BlockWritesAreBufferedOrBypassTheBuffer) {
    struct step {
        int held;  // bytes already in the buffer
        int size;  // block written next
        std::vector<ev> events;
    };
    const std::vector<step> steps = {
        // Fits: only copied.
        {5, 100, {}},
        {20000, 480, {}},
        // Does not fit: the held bytes first, then the whole block directly.
        {5, 30000, {{'w', 5}, {'f', 0}, {'w', 30000}}},
        {20000, 4096, {{'w', 20000}, {'f', 0}, {'w', 4096}}},
        {0, kBlock + 1, {{'w', 0}, {'f', 0}, {'w', kBlock + 1}}},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.held) + " + " + std::to_string(s.size));
        const std::string data = pattern(static_cast<size_t>(s.held + s.size));
        memory_output_channel dest;
        {
            buffered_output_channel out(&dest, kBlock);
            // The channel's write takes a non-const pointer, hence the const_cast.
            auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
            out.write(p, s.held);
            out.write(p + s.held, s.size);
            // Compared while `out` is alive, because its destructor adds a write, a flush and a
            // close. The data is compared after that, once the bytes still held have arrived.
            EXPECT_EQ(dest.events, s.events);
        }
        EXPECT_EQ(dest.data, data);
    }
}

TEST(BufferedOutputChannel, TheByteAfterAFullBufferFlushesFirst) {
    const std::string data = pattern(kBlock + 1);
    memory_output_channel dest;
    buffered_output_channel out(&dest, kBlock);
    for (int i = 0; i < kBlock; ++i)
        out.write(static_cast<unsigned char>(data[i]));
    // A buffer that is exactly full is not written yet; the next byte triggers it.
    EXPECT_TRUE(dest.events.empty());
    out.write(static_cast<unsigned char>(data[kBlock]) | 0x100);  // only the low 8 bits count
    EXPECT_EQ(dest.events, (std::vector<ev>{{'w', kBlock}, {'f', 0}}));
    out.flush();
    EXPECT_EQ(dest.data, data);
    // The extra byte was stored after the automatic flush, so the explicit flush sends it as a
    // block of its own.
    EXPECT_EQ(dest.block_writes(), (std::vector<int>{kBlock, 1}));
}

TEST(BufferedOutputChannel, FlushWritesOneBlockEvenWhenEmpty) {
    memory_output_channel dest;
    buffered_output_channel out(&dest, kBlock);
    out.flush();
    unsigned char abc[] = {'a', 'b', 'c'};
    out.write(abc, 3);
    // Counts of zero and below add nothing, so the next flush writes just the 3 bytes.
    out.write(abc, 0);
    out.write(abc, -1);
    out.flush();
    EXPECT_EQ(dest.events, (std::vector<ev>{{'w', 0}, {'f', 0}, {'w', 3}, {'f', 0}}));
    EXPECT_EQ(dest.data, "abc");
}

TEST(BufferedOutputChannel, CloseAndDestructionFlushAndCloseButNeverDestroy) {
    int destroyed = 0;
    memory_output_channel dest(&destroyed);
    {
        buffered_output_channel out(&dest, kBlock);
        out.write('x');
        out.close();
        EXPECT_EQ(dest.events, (std::vector<ev>{{'w', 1}, {'f', 0}, {'c', 0}}));
    }
    // Destroyed after close: an empty block and a second close.
    EXPECT_EQ(dest.events,
              (std::vector<ev>{{'w', 1}, {'f', 0}, {'c', 0}, {'w', 0}, {'f', 0}, {'c', 0}}));
    EXPECT_EQ(dest.data, "x");

    memory_output_channel dest2(&destroyed);
    {
        buffered_output_channel out(&dest2, kBlock);
        out.write('y');
    }
    // Destruction without a prior close gives the same three events as close itself, so 'y' is not
    // lost.
    EXPECT_EQ(dest2.events, (std::vector<ev>{{'w', 1}, {'f', 0}, {'c', 0}}));
    // Checked while both destinations are still in scope: a count above 0 would mean that a
    // buffered channel had deleted a stack object.
    EXPECT_EQ(destroyed, 0);
}

TEST(BufferedOutputChannel, ErrorIsTheDestinations) {
    memory_output_channel dest;
    buffered_output_channel out(&dest, kBlock);
    EXPECT_EQ(out.get_error(), 0);
    // Set behind the buffered channel's back: get_error has to ask the destination at each call,
    // not return a value it kept.
    dest.error = CHANNEL_WRITE_ERROR;
    EXPECT_EQ(out.get_error(), CHANNEL_WRITE_ERROR);
}

TEST(BufferedChannels, CopyIn4096BytePiecesKeepsTheData) {
    const std::string data = pattern(5 * kBlock + 1234);
    auto* source = new memory_input_channel(data);
    memory_output_channel dest;
    {
        buffered_input_channel in(source, kBlock);
        buffered_output_channel out(&dest, kBlock);
        unsigned char piece[4096];
        for (int n; (n = in.read(piece, 4096)) != -1;)
            out.write(piece, n);
        out.close();
        // Must stay inside the block, since `in` owns the source and destroys it on leaving. The
        // sixth block holds the last 1234 bytes.
        EXPECT_EQ(source->block_reads, 7);  // six blocks and the end
    }
    EXPECT_EQ(dest.data, data);
    // Five pieces of 4096 fill the buffer exactly. The sixth does not fit, so the 20480 held bytes
    // go out first and the piece follows directly as a block of 4096.
    for (int size : dest.block_writes())
        EXPECT_LE(size, kBlock);
}

// ---------------------------------------------------------------- composite input

struct composite_fixture {
    // The order of the members matters. `destroyed` is initialised before the channels that point
    // to it, and `in`, declared last, is destroyed first, while `second` still exists. `in`
    // deletes `first`, so that pointer must not be used once `in` is gone.
    explicit composite_fixture(std::string a = "abc", std::string b = "defgh")
        : first(new memory_input_channel(std::move(a), &destroyed)),
          second(std::move(b), &destroyed),
          in(std::make_unique<composite_input_channel>(first, &second)) {}
    int destroyed = 0;
    memory_input_channel* first;
    memory_input_channel second;
    std::unique_ptr<composite_input_channel> in;
};

TEST(CompositeInputChannel, DeliversFirstThenSecondThroughEitherReadForm) {
    // A piece of 3 ends exactly at the switch, 2 straddles it, and 100 takes both channels in one
    // call.
    for (int piece : {1, 2, 3, 100}) {
        SCOPED_TRACE(piece);
        composite_fixture f;
        EXPECT_EQ(piece == 1 ? drain_bytes(*f.in) : drain_blocks(*f.in, piece), "abcdefgh");
        EXPECT_EQ(f.in->read(), -1);
        EXPECT_EQ(f.in->get_error(), 0);
    }
}

TEST(CompositeInputChannel, BlockReadFillsTheRequestAcrossTheSwitchAndShortReads) {
    composite_fixture f("abc", "defghijk");
    f.first->set_max_read(2);
    f.second.set_max_read(2);
    unsigned char buf[16];
    // Unlike the buffered channel, the composite keeps reading until the request is filled: 2 + 1
    // bytes from the first channel, then 2 + 2 from the second.
    ASSERT_EQ(f.in->read(buf, 7), 7);
    EXPECT_EQ(as_string(buf, 7), "abcdefg");
    ASSERT_EQ(f.in->read(buf, 16), 4);
    EXPECT_EQ(as_string(buf, 4), "hijk");
    EXPECT_EQ(f.in->read(buf, 16), -1);
    // A count of zero or less gives 0 even at the end of the data, where a positive count gives
    // -1.
    EXPECT_EQ(f.in->read(buf, 0), 0);
    EXPECT_EQ(f.in->read(buf, -1), 0);
}

TEST(CompositeInputChannel, ErrorOnFirstStopsTheByteReadButNotTheBlockRead) {
    {
        composite_fixture f;
        f.first->fail_after(2, CHANNEL_READ_ERROR);
        EXPECT_EQ(drain_bytes(*f.in), "ab");
        EXPECT_EQ(f.in->read(), -1);  // stays on the first channel
        EXPECT_EQ(f.in->get_error(), CHANNEL_READ_ERROR);
        EXPECT_EQ(f.second.byte_reads + f.second.block_reads, 0);
    }
    {
        composite_fixture f;
        f.first->fail_after(2, CHANNEL_READ_ERROR);
        // The block read treats the failure like an end and moves on: 'c' is missing and the
        // second channel follows straight after "ab".
        EXPECT_EQ(drain_blocks(*f.in, 100), "abdefgh");
        EXPECT_EQ(f.in->get_error(), 0);  // the second channel's
    }
}

TEST(CompositeInputChannel, ErrorOnSecondIsReported) {
    for (int piece : {1, 100}) {
        SCOPED_TRACE(piece);
        composite_fixture f;
        f.second.fail_after(3, CHANNEL_NETWORK_ERROR);
        EXPECT_EQ(piece == 1 ? drain_bytes(*f.in) : drain_blocks(*f.in, piece), "abcdef");
        EXPECT_EQ(f.in->get_error(), CHANNEL_NETWORK_ERROR);
    }
}

TEST(CompositeInputChannel, IgnoreReadsByteByByteAndAlwaysReturnsTheCount) {
    composite_fixture f;
    EXPECT_EQ(f.in->ignore(4), 4);  // across the switch
    EXPECT_EQ(f.in->read(), 'e');
    EXPECT_EQ(f.in->ignore(0), 0);
    // The result is the requested count even past the end, so a caller learns of the end only from
    // the next read.
    EXPECT_EQ(f.in->ignore(5), 5);  // only 3 were left
    EXPECT_EQ(f.in->read(), -1);
    // Skipping goes through the byte read, so the second channel never sees a block read.
    EXPECT_EQ(f.second.block_reads, 0);
}

TEST(CompositeInputChannel, BlockReadReturnsWhatItHasWhenAChannelMakesNoProgress) {
    composite_fixture f;
    f.first->stall_at(2);
    unsigned char buf[10];
    ASSERT_EQ(f.in->read(buf, 10), 2);
    EXPECT_EQ(as_string(buf, 2), "ab");
    // A read of 0 bytes is not an end: the composite returns instead of looping, and does not
    // switch to the second channel.
    EXPECT_EQ(f.in->read(buf, 10), 0);
    EXPECT_EQ(f.second.block_reads, 0);
}

TEST(CompositeInputChannel, ClosesBothButDestroysOnlyAnUninhibitedFirst) {
    {
        composite_fixture f;
        f.in->close();
        EXPECT_EQ(f.first->closes, 1);
        EXPECT_EQ(f.second.closes, 1);
        f.in.reset();
        EXPECT_EQ(f.destroyed, 1);  // the first only
        // One close came from close() and one from the destructor. `first` has been deleted by
        // now, so only `second` can be looked at.
        EXPECT_EQ(f.second.closes, 2);
    }
    {
        int destroyed = 0;
        memory_input_channel first("abc", &destroyed);
        memory_input_channel second("de", &destroyed);
        first.inhibit(1);
        {
            composite_input_channel in(&first, &second);
            in.close();  // closes even an inhibited first
            EXPECT_EQ(first.closes, 1);
        }
        EXPECT_EQ(destroyed, 0);
        // Inhibiting saved `first` from deletion but not from either close.
        EXPECT_EQ(first.closes, 2);
        EXPECT_EQ(second.closes, 2);
    }
}

TEST(CompositeInputChannel, BufferedOverCompositeResumesAStream) {
    // The restart case: bytes kept in a file, then the rest of the stream,
    // read by a buffered reader that does not own the stream.
    const std::string data = pattern(3 * kBlock);
    int destroyed = 0;
    auto* kept = new memory_input_channel(data.substr(0, 5000), &destroyed);
    memory_input_channel stream(data.substr(5000), &destroyed);
    stream.inhibit(1);
    {
        // Ownership is nested: `in` deletes the composite, which deletes `kept` and leaves
        // `stream` alone, so `destroyed` ends at 1. The first refill crosses the switch, with 5000
        // bytes from `kept` and 15480 from `stream`.
        buffered_input_channel in(new composite_input_channel(kept, &stream), kBlock);
        EXPECT_EQ(drain_blocks(in, 4096), data);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_GE(stream.closes, 1);
}

// ---------------------------------------------------------------- CRC-32

TEST(Crc32, StartsAtZeroAndMatchesTheStandardCheckValue) {
    CRC32 crc;
    EXPECT_EQ(crc.get_value(), 0u);
    unsigned char digits[] = "123456789";
    // The length of 9 leaves out the literal's terminating zero, which would change the value.
    crc.update(digits, 9);
    EXPECT_EQ(crc.get_value(), 0xCBF43926ul);
    crc.reset();
    EXPECT_EQ(crc.get_value(), 0u);
    crc.update(digits, 0);
    crc.update(digits, -5);
    EXPECT_EQ(crc.get_value(), 0u);
}

TEST(Crc32, PiecesGiveTheValueOfTheWhole) {
    unsigned char abc[] = {'a', 'b', 'c'};
    CRC32 whole;
    whole.update(abc, 3);
    CRC32 bytes;
    bytes.update('a');
    bytes.update('b' | 0x7f00);  // only the low 8 bits count
    bytes.update('c');
    EXPECT_EQ(whole.get_value(), 0x352441C2ul);
    EXPECT_EQ(bytes.get_value(), whole.get_value());

    std::string data = pattern(100000, 7);
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    // zlib's own function serves as the independent reference; 0 is its starting value.
    const unsigned long expected = ::crc32(0L, p, static_cast<uInt>(data.size()));
    CRC32 pieces;
    std::mt19937 gen(3);
    for (size_t at = 0; at < data.size();) {
        // Lengths run from 0 to 4999, cut to what is left. A length of 0 goes through the block
        // form, changes nothing, and the loop draws again.
        int n = std::min<int>(static_cast<int>(gen() % 5000), static_cast<int>(data.size() - at));
        // Single bytes take the other overload, so both forms can feed the same running value.
        if (n == 1) {
            pieces.update(p[at]);
        } else {
            pieces.update(p + at, n);
        }
        at += static_cast<size_t>(n);
    }
    EXPECT_EQ(pieces.get_value(), expected);
}

}  // namespace
