/*
 * Reads from disk what is recorded of a path, and computes the two digests of file content. Both
 * digests take their bytes from one read loop, which hands them over piece by piece, so a large
 * file is not held in memory whole. The three fact readers differ only in where the CRC-32 comes
 * from: the content, an earlier reading or the caller. The SHA-256 functions are looked up in
 * libcrypto at run time, and the outcome of that lookup, good or bad, is kept for the life of the
 * process.
 */
#include "cli/fsdeploy/path_facts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/files/env.h"
#include "engine/run/loaded_library.h"

#ifndef FSD_CRYPTO_SONAME
#define FSD_CRYPTO_SONAME "libcrypto.so.3"
#endif

namespace {

constexpr size_t piece = 1 << 16;

// The digest functions of libcrypto, opened the first time a package is
// hashed: only the runs that record an install hash one, and the library
// is large enough that loading it with every run costs about 2 ms.
struct digest_functions {
    EVP_MD_CTX* (*ctx_new)() = nullptr;
    void (*ctx_free)(EVP_MD_CTX*) = nullptr;
    const EVP_MD* (*sha256)() = nullptr;
    int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
    int (*update)(EVP_MD_CTX*, const void*, size_t) = nullptr;
    int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
    bool ok = false;
    std::string why;
};

const digest_functions& digest() {
    // A static local is initialised once even when several threads arrive together, and a failed
    // lookup is not tried again.
    static const digest_functions d = [] {
        digest_functions f;
        loaded_library lib(FSD_CRYPTO_SONAME);
        // The chain stops at the first name that is not found and leaves the later pointers null,
        // so ok must be checked before any of them is called.
        f.ok = lib.resolve("EVP_MD_CTX_new", f.ctx_new) &&
               lib.resolve("EVP_MD_CTX_free", f.ctx_free) && lib.resolve("EVP_sha256", f.sha256) &&
               lib.resolve("EVP_DigestInit_ex", f.init) &&
               lib.resolve("EVP_DigestUpdate", f.update) &&
               lib.resolve("EVP_DigestFinal_ex", f.final);
        f.why = lib.why();
        return f;
    }();
    return d;
}

// Feeds the content of the regular file at `path` to `take`, piece by
// piece, through `e`.  False when it cannot be opened or read (errno tells
// why).
bool read_pieces(env* e, const std::string& path,
                 const std::function<void(const void*, size_t)>& take) {
    // O_NOFOLLOW makes the open fail on a final symbolic link, so the content read belongs to the
    // path itself and not to what a link leads to.
    const int fd = e->open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::vector<unsigned char> buffer(piece);
    bool ok = true;
    for (;;) {
        const ssize_t n = e->read(fd, buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure: the same read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        take(buffer.data(), static_cast<size_t>(n));
    }
    // close may change errno, and callers build their message from the read's error.
    const int saved = errno;
    e->close(fd);
    errno = saved;
    return ok;
}

}  // namespace

bool read_path_facts(const std::string& path, bool with_crc, owned_path& out,
                     const struct stat* status) {
    struct stat looked {};
    if (status == nullptr && env::current()->lstat(path.c_str(), &looked) != 0)
        return false;
    const struct stat& st = status != nullptr ? *status : looked;
    out.path = path;
    out.type = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "link" : "file";
    // A directory is recorded with size 0, since its st_size depends on the file system and not on
    // its content.
    out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<long long>(st.st_size);
    out.mode = static_cast<unsigned>(st.st_mode & 07777);
    out.uid = static_cast<long long>(st.st_uid);
    out.gid = static_cast<long long>(st.st_gid);
    out.mtime = static_cast<long long>(st.st_mtime);
    out.has_crc = false;
    out.crc = 0;
    if (with_crc && S_ISREG(st.st_mode)) {
        // By now the other fields of out are filled in, so out counts only when the result is
        // true.
        if (!crc32_of_file(path, out.crc))
            return false;
        out.has_crc = true;
    }
    return true;
}

bool read_committed_facts(const std::string& path, const owned_path* staged, owned_path& out,
                          const struct stat* status) {
    // With a staged CRC-32 at hand the content is not read in the first step; without one,
    // read_path_facts computes it as usual.
    const bool reuse = staged != nullptr && staged->has_crc;
    if (!read_path_facts(path, !reuse, out, status))
        return false;
    if (reuse && out.type == "file") {
        // The size is the check on the staged value: if it differs, the content cannot be the same
        // and is read again.
        if (out.size == staged->size) {
            out.crc = staged->crc;
            out.has_crc = true;
        } else {
            out.has_crc = crc32_of_file(path, out.crc);
        }
    }
    return true;
}

bool read_installed_facts(const std::string& path, uint32_t crc, owned_path& out,
                          const struct stat* status) {
    if (!read_path_facts(path, false, out, status))
        return false;
    if (out.type == "file") {
        out.crc = crc;
        out.has_crc = true;
    }
    return true;
}

bool crc32_of_file(const std::string& path, uint32_t& crc) {
    // The sum is built in a local, so a read that fails halfway leaves the caller's crc as it was.
    uint32_t value = crc32_initial;
    if (!read_pieces(env::current(), path,
                     [&](const void* data, size_t n) { value = crc32_update(value, data, n); }))
        return false;
    crc = value;
    return true;
}

bool sha256_of_file(const std::string& path, std::string& hex, std::string& error, env* e) {
    const digest_functions& d = digest();
    if (!d.ok) {
        error = "SHA-256 is not available: " + d.why;
        return false;
    }
    // The context is freed on every way out of the function through the library's own free
    // function.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(d.ctx_new(), d.ctx_free);
    if (!ctx || d.init(ctx.get(), d.sha256(), nullptr) != 1) {
        error = "SHA-256 is not available";
        return false;
    }
    bool digest_ok = true;
    const bool read_ok =
        read_pieces(e != nullptr ? e : env::current(), path, [&](const void* data, size_t n) {
            // After a failed update the remaining pieces are still read but no longer hashed, so a
            // read error further on is the one reported.
            digest_ok = digest_ok && d.update(ctx.get(), data, n) == 1;
        });
    if (!read_ok) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!digest_ok || d.final(ctx.get(), digest, &size) != 1) {
        error = "the SHA-256 of " + path + " cannot be computed";
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < size; ++i) {
        // Each byte gives two digits, high half first: 0xa7 becomes 'a' (10) and '7', and the 32
        // bytes of a SHA-256 become 64 characters.
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return true;
}
