// Installing a very large file streams it: the process's peak resident
// memory stays small whatever the file's size.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "file/cm_file.h"
#include "tests/support/install_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define FSD_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FSD_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr long long gib = 1024LL * 1024 * 1024;

// Peak resident set size of this process in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// One 64 KiB block of the generated file; every 4096 bytes carry the block
// number, so the data is not all zeros but deflates quickly.
void fill_block(unsigned char* block, size_t size, long long number) {
    std::memset(block, 'a' + static_cast<int>(number % 26), size);
    for (size_t at = 0; at + sizeof number <= size; at += 4096) {
        std::memcpy(block + at, &number, sizeof number);
    }
}

TEST(cm_file_memory, installing_a_1_gib_file_keeps_peak_memory_small) {
#ifdef FSD_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer's own memory would be measured";
#endif
    install_sandbox sandbox;
    // The installed file takes 1 GiB of disk (the archive only a few MiB).
    struct statvfs fs {};
    if (statvfs(sandbox.root().mbcs_str(), &fs) == 0 &&
        static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < gib * 3 / 2) {
        GTEST_SKIP() << "less than 1.5 GiB free below " << sandbox.root().mbcs_str();
    }
    const pathname archive = sandbox.path("big.zip");
    unsigned char block[65536];
    unsigned long crc = 0;
    {
        file_output_channel out(archive, 0);
        zipping_channel zip(&out);
        zip_entry entry{ustring("big.bin")};
        entry.set_method(8);
        ASSERT_EQ(zip.put_next_entry(entry), 1);
        for (long long n = 0; n < gib / static_cast<long long>(sizeof block); ++n) {
            fill_block(block, sizeof block, n);
            zip.write(block, static_cast<int>(sizeof block));
        }
        ASSERT_EQ(zip.close_entry(), 1);
        crc = zip.get_current_entry()->get_crc();
        zip.close();
        ASSERT_EQ(zip.get_error(), 0);
    }

    cm_package package;
    package.set_raw_stream(std::make_unique<file_input_channel>(archive));
    start_reader(package);
    cm_file f;
    f.set_package(&package);
    f.set_destination(sandbox.path("out/big.bin"));
    f.set_compression_method(8);
    f.set_compute_crc(1);
    f.set_file_size(static_cast<int32_t>(gib));
    ASSERT_EQ(f.add(PHASE_EXECUTE), RC_OK);

    EXPECT_EQ(file(sandbox.path("out/big.bin")).get_size(), gib);
    EXPECT_EQ(f.get_crc(), crc);
    EXPECT_EQ(static_cast<unsigned long>(f.perform_crc(sandbox.path("out/big.bin"))), crc);

    const long peak = peak_rss_kib();
    ASSERT_GT(peak, 0);
    std::printf("peak resident memory: %ld KiB\n", peak);
    EXPECT_LT(peak, 32 * 1024);
}

}  // namespace
