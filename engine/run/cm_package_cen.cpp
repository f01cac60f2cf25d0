// cm_package::get_crc_from_CEN: looks an entry up in the central directory
// of the package archive file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/archive/zip_format.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/run/cm_package.h"

using namespace zip_format;

namespace {

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, long long offset, unsigned char* out, size_t n) {
    env* e = env::current();
    if (e->lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    // A read may deliver fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. An interrupted call is repeated; an error, or the end of the file before `n` bytes,
    // fails the whole read.
    size_t done = 0;
    while (done < n) {
        const ssize_t got = e->read(fd, out + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Names compare as paths: a leading "/" on either side does not matter.
std::string path_key(const std::string& name) {
    size_t i = 0;
    while (i < name.size() && name[i] == '/')
        ++i;
    return name.substr(i);
}

}  // namespace

// Finds the end record from the back of the file, follows it to the central directory, loads that
// whole and walks its headers. A failure returns 0 with `found` at 0; since 0 can also be a
// recorded CRC, only `found` tells the two apart.
unsigned long cm_package::get_crc_from_CEN(const ustring& name, int* found) {
    if (found != nullptr)
        *found = 0;
    env* e = env::current();
    fd_guard fd(e->open(_archive_path.to_mbcs().c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat st {};
    if (fd.get() < 0 || e->fstat(fd.get(), &st) != 0)
        return 0;
    const long long file_size = st.st_size;
    if (file_size < static_cast<long long>(end_record_size))
        return 0;

    // The end record is in the last 22 + 65535 bytes.
    const long long tail_size = std::min<long long>(file_size, end_record_size + 0xffff);
    std::vector<unsigned char> tail(static_cast<size_t>(tail_size));
    if (!read_at(fd.get(), file_size - tail_size, tail.data(), tail.size()))
        return 0;
    long long end_at = -1;
    // Searches backwards and accepts a signature only when the record and its comment end exactly
    // at the end of the file, which rules out most chance matches inside a comment. With a
    // 100-byte tail and a 10-byte comment the match is at 68: 68 + 22 + 10 = 100.
    for (long long i = tail_size - static_cast<long long>(end_record_size); i >= 0; --i) {
        const unsigned char* p = tail.data() + i;
        if (get32(p) == end_signature &&
            i + static_cast<long long>(end_record_size) + get16(p + 20) == tail_size) {
            end_at = i;
            break;
        }
    }
    if (end_at < 0)
        return 0;
    const unsigned char* end = tail.data() + end_at;
    long long cd_size = get32(end + 12);
    long long cd_offset = get32(end + 16);
    const long long end_offset = file_size - tail_size + end_at;
    // All ones in either 32-bit field means that the real value is in the ZIP64 end record,
    // reached through the locator directly before the end record.
    if (cd_offset == 0xffffffffLL || cd_size == 0xffffffffLL) {
        unsigned char locator[zip64_locator_size];
        unsigned char record[zip64_end_record_size];
        if (end_offset < static_cast<long long>(zip64_locator_size) ||
            !read_at(fd.get(), end_offset - static_cast<long long>(zip64_locator_size), locator,
                     sizeof locator) ||
            get32(locator) != zip64_locator_signature)
            return 0;
        const uint64_t at = get64(locator + 8);
        // Compared unsigned before the cast, so a huge offset cannot turn negative and pass.
        if (at > static_cast<uint64_t>(file_size) ||
            !read_at(fd.get(), static_cast<long long>(at), record, sizeof record) ||
            get32(record) != zip64_end_signature)
            return 0;
        cd_size = static_cast<long long>(get64(record + 40));
        cd_offset = static_cast<long long>(get64(record + 48));
    }
    // The directory must lie wholly before the end record. Subtracting instead of adding avoids
    // overflow, and the test keeps the buffer below smaller than the file.
    if (cd_offset < 0 || cd_size < 0 || cd_offset > end_offset || cd_size > end_offset - cd_offset)
        return 0;

    std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
    if (!cd.empty() && !read_at(fd.get(), cd_offset, cd.data(), cd.size()))
        return 0;
    const std::string wanted = name.to_mbcs();
    const std::string wanted_key = path_key(wanted);
    size_t at = 0;
    bool have_loose = false;
    unsigned long loose_crc = 0;
    while (at + central_header_size <= cd.size()) {
        const unsigned char* c = cd.data() + at;
        if (get32(c) != central_signature)
            break;
        const size_t name_len = get16(c + 28);
        const size_t extra_len = get16(c + 30);
        const size_t total = central_header_size + name_len + extra_len + get16(c + 32);
        // A header that runs past the directory ends the walk; a loose match found earlier still
        // counts.
        if (at + total > cd.size())
            break;
        const std::string entry_name(reinterpret_cast<const char*>(c + central_header_size),
                                     name_len);
        unsigned long crc = get32(c + 16);
        const std::string extra(reinterpret_cast<const char*>(c + central_header_size + name_len),
                                extra_len);
        const unsigned char* data = nullptr;
        size_t n = 0;
        // A four-byte extra field with this id takes the place of the header's own CRC.
        if (find_extra(extra, delta_crc_extra_id, data, n) && n == 4)
            crc = get32(data);
        if (entry_name == wanted) {
            if (found != nullptr)
                *found = 1;
            return crc;
        }
        // An exact name wins even when it comes later, so the first loose match is only
        // remembered: asked for "/a", the entries "a" and then "/a" give the CRC of the second.
        if (!have_loose && path_key(entry_name) == wanted_key) {
            have_loose = true;
            loose_crc = crc;
        }
        at += total;
    }
    if (have_loose && found != nullptr)
        *found = 1;
    return have_loose ? loose_crc : 0;
}
