// fsarchive: creates, lists and extracts package archives.
//
//   fsarchive create [-0] ARCHIVE PATH...   stored with -0, deflated otherwise
//   fsarchive list ARCHIVE
//   fsarchive extract ARCHIVE DIR
//
// ARCHIVE "-" is standard input (list, extract) or standard output (create).
// Extraction never writes outside DIR: absolute names and ".." components
// are refused, and so is a path through a symbolic link found inside DIR.
// Exit status 0 on success, 1 when the archive or a file is at fault, 2 on
// a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/channel.h"

namespace {

const char* const program = "fsarchive";

// A file descriptor, closed on destruction unless it is a standard stream.
class fd_holder {
  public:
    // The holder takes ownership of `fd`. The default -1 means that nothing is held, which is also
    // the state after release().
    explicit fd_holder(int fd = -1) : _fd(fd) {}
    ~fd_holder() { reset(); }
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1) {
        // Descriptors 0 to 2 belong to the process and stay open; -1 fails the same test, so an
        // empty holder closes nothing.
        if (_fd > 2)
            ::close(_fd);
        _fd = fd;
    }
    // Hands the descriptor to the caller, who must close it from then on. The holder forgets it,
    // so its destructor cannot close the same number a second time.
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }

  private:
    int _fd;
};

// Reads a descriptor (a file or a pipe).
class fd_source : public input_channel {
  public:
    explicit fd_source(int fd) : _fd(fd) {}
    int read() override {
        unsigned char b = 0;
        // The byte is unsigned, so 0xFF comes back as 255 and cannot be mistaken for the -1 that
        // marks the end or an error.
        return read(&b, 1) == 1 ? b : -1;
    }
    // Returns between 1 and `count` bytes, possibly fewer than asked for, as a pipe delivers them.
    // End of input and failure both give -1; get_error() tells them apart, being 0 at a plain end.
    // After a failure every further call returns -1 without touching the descriptor.
    int read(unsigned char* buffer, int count) override {
        if (_error != 0)
            return -1;
        if (count <= 0)
            return 0;
        for (;;) {
            const ssize_t n = ::read(_fd.get(), buffer, static_cast<size_t>(count));
            // A signal interrupted the call before any data arrived, so this is no error and the
            // read is repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                _error = CHANNEL_READ_ERROR;
                return -1;
            }
            return n == 0 ? -1 : static_cast<int>(n);
        }
    }
    // Skips by reading and discarding, because a pipe cannot seek. Skipping 10000 bytes asks for
    // at most 4096 at a time, for instance 4096, 4096 and 1808. The result is smaller than `count`
    // when the input ends or fails first.
    long ignore(long count) override {
        unsigned char scratch[4096];
        long done = 0;
        while (done < count) {
            const int n = read(scratch, static_cast<int>(std::min<long>(count - done, 4096)));
            if (n < 0)
                break;
            done += n;
        }
        return done;
    }
    void close() override { _fd.reset(); }
    int get_error() override { return _error; }

  private:
    fd_holder _fd;
    int _error = 0;
};

// Writes a descriptor through a buffer.
class fd_sink : public output_channel {
  public:
    // The reserved capacity, at least 262144 bytes, is also the flush threshold in write(). The
    // vector never grows past it, and clear() keeps it for the next round.
    explicit fd_sink(int fd) : _fd(fd) { _buffer.reserve(1 << 18); }
    // The body runs before the members are destroyed, so the descriptor is still open for this
    // last flush. A failure here can no longer be reported; callers that need the result call
    // close() and then get_error().
    ~fd_sink() override { flush(); }
    void write(int byte) override {
        unsigned char b = static_cast<unsigned char>(byte);
        write(&b, 1);
    }
    void write(unsigned char* buffer, int count) override {
        if (count <= 0 || _error != 0)
            return;
        // Buffered bytes go out first, which keeps the output in order even when the new block
        // then bypasses the buffer. With a capacity of 262144, 262000 bytes held and 200 arriving
        // make 262200, so the old bytes are flushed and the 200 are buffered.
        if (_buffer.size() + static_cast<size_t>(count) > _buffer.capacity())
            flush();
        // A block as large as the whole buffer is written directly, which saves a copy and keeps
        // the vector from reallocating.
        if (static_cast<size_t>(count) >= _buffer.capacity()) {
            put(buffer, static_cast<size_t>(count));
            return;
        }
        _buffer.insert(_buffer.end(), buffer, buffer + count);
    }
    void flush() override {
        if (!_buffer.empty())
            put(_buffer.data(), _buffer.size());
        // The buffer is emptied even when put() failed. Those bytes are lost, but `_error` stays
        // set and makes later writes do nothing.
        _buffer.clear();
    }
    void close() override {
        flush();
        // The descriptor is released before closing, so `_fd` does not close it again. A failing
        // close can be the first sign of a delayed write error and is recorded as one, unless an
        // earlier error is already held. Standard output is flushed but stays open.
        if (_fd.get() > 2 && ::close(_fd.release()) != 0 && _error == 0)
            _error = CHANNEL_WRITE_ERROR;
    }
    int get_error() override { return _error; }
    int get_errno() const { return _errno; }

  private:
    // write() may accept only part of the data, so the loop advances by what was taken until
    // nothing is left. It stops at the first real error and does nothing when one is already
    // recorded.
    void put(const unsigned char* data, size_t n) {
        while (n > 0 && _error == 0) {
            const ssize_t w = ::write(_fd.get(), data, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                _errno = errno;
                _error = CHANNEL_WRITE_ERROR;
                return;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
    }
    fd_holder _fd;
    std::vector<unsigned char> _buffer;
    int _error = 0;
    int _errno = 0;
};

const char* describe(int code) {
    switch (code) {
        case CHANNEL_ARCHIVE_TOO_LARGE:
            return "the archive would pass 2 GB";
        case CHANNEL_NETWORK_ERROR:
            return "the stream broke";
        case CHANNEL_READ_ERROR:
            return "truncated or corrupt data";
        case CHANNEL_WRITE_ERROR:
            return "write failed";
        case CHANNEL_OPEN_ERROR:
            return "cannot open";
        case CHANNEL_FORMAT_ERROR:
            return "malformed archive";
        default:
            return "error";
    }
}

// Returns the exit status for a faulty archive or file, so that callers can report and leave in
// one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: %s create [-0] ARCHIVE PATH...\n"
                 "       %s list ARCHIVE\n"
                 "       %s extract ARCHIVE DIR\n",
                 program, program, program);
    return 2;
}

// ------------------------------------------------------------------ create

int add_tree(zipping_channel& zip, const std::string& path, int compress) {
    // lstat() describes the link itself. For a link to a regular file the stat() below overwrites
    // `st` with the target's data, so the type tests further down see a regular file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return fail("cannot read '" + path + "': " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
        // Links to files are stored as the file; links to directories are
        // not followed (no loops).
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "%s: skipping link '%s'\n", program, path.c_str());
            return 0;
        }
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: skipping special file '%s'\n", program, path.c_str());
        return 0;
    }
    // A directory gets its own entry ahead of its contents, so an empty directory is kept in the
    // archive too.
    if (!zip.add(pathname(path), compress)) {
        return fail("cannot add '" + path + "': " + describe(zip.get_error()) +
                    (zip.get_error() == CHANNEL_OPEN_ERROR
                         ? std::string(": ") + std::strerror(errno)
                         : std::string()));
    }
    if (!S_ISDIR(st.st_mode))
        return 0;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return fail("cannot list '" + path + "': " + std::strerror(errno));
    // The names are collected and the directory closed before descending, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.emplace_back(d->d_name);
    }
    ::closedir(dir);
    // readdir() returns names in no particular order; sorting makes the order of entries
    // repeatable.
    std::sort(names.begin(), names.end());
    // Joins without doubling the slash: "doc" gives "doc/README", while "/" gives "/etc" and not
    // "//etc".
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) {
        if (int rc = add_tree(zip, prefix + name, compress); rc != 0)
            return rc;
    }
    return 0;
}

// Writes one archive from all `paths`. On any failure the partial output file is unlinked, so no
// incomplete archive is left under that name; standard output cannot be taken back.
int create(const std::string& archive, const std::vector<std::string>& paths, int compress) {
    int fd = 1;
    if (archive != "-") {
        fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail("cannot create '" + archive + "': " + std::strerror(errno));
    }
    fd_sink out(fd);
    zipping_channel zip(&out);
    for (const std::string& p : paths) {
        if (int rc = add_tree(zip, p, compress); rc != 0) {
            if (archive != "-")
                ::unlink(archive.c_str());
            return rc;
        }
    }
    // `zip` writes into `out`, so it has to finish first; closing `out` then flushes the buffer.
    // Errors are checked only after both, since the last bytes may fail this late. The zip error
    // is reported in preference to the sink's.
    zip.close();
    out.close();
    if (zip.get_error() != 0 || out.get_error() != 0) {
        if (archive != "-")
            ::unlink(archive.c_str());
        return fail("cannot write '" + archive +
                    "': " + describe(zip.get_error() != 0 ? zip.get_error() : out.get_error()));
    }
    return 0;
}

// ------------------------------------------------------------ list, extract

input_channel* open_archive(const std::string& archive) {
    if (archive == "-")
        return new fd_source(0);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    // Null means that open() failed, with errno still set for the caller's message.
    return fd < 0 ? nullptr : new fd_source(fd);
}

int reader_fault(unzipping_channel& reader, const std::string& archive, const std::string& entry) {
    const int code = reader.get_error();
    // An empty `entry` means that the fault lies between entries, and the message then names only
    // the archive.
    std::string where = entry.empty() ? "" : " at entry '" + entry + "'";
    return fail("'" + archive + "': " + describe(code) + " (error " + std::to_string(code) + ")" +
                where);
}

int list(const std::string& archive) {
    input_channel* source = open_archive(archive);
    if (source == nullptr)
        return fail("cannot open '" + archive + "': " + std::strerror(errno));
    unzipping_channel reader(source);
    std::vector<unsigned char> chunk(1 << 16);
    long long entries = 0;
    while (zip_entry* e = reader.get_next_entry()) {
        const std::string name = e->get_name().to_mbcs();
        // The contents are read and thrown away up to the -1 that ends an entry, so damaged data
        // shows up in a listing too.
        while (reader.read(chunk.data(), static_cast<int>(chunk.size())) >= 0) {
        }
        if (reader.get_error() != 0)
            return reader_fault(reader, archive, name);
        // Size and CRC are taken after the data has been read, because a zip entry may carry them
        // in a descriptor behind its contents.
        std::printf("%12lld  %-8s  %08lx  %s\n", reader.get_current_entry()->get_size(),
                    e->get_method() == 8 ? "deflated" : "stored",
                    static_cast<unsigned long>(reader.get_current_entry()->get_crc()),
                    name.c_str());
        ++entries;
    }
    if (reader.get_error() != 0)
        return reader_fault(reader, archive, "");
    std::printf("%lld entries\n", entries);
    return 0;
}

// Splits an entry name into components and checks that it stays inside
// the target directory.  Empty string on success, else the reason.
std::string check_name(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    if (name.empty())
        return "empty name";
    // The system calls take C strings and would stop at the NUL, so the file created would differ
    // from the name that was checked.
    if (name.find('\0') != std::string::npos)
        return "NUL in the name";
    if (name[0] == '/')
        return "absolute name";
    size_t at = 0;
    // The bound includes name.size(), so a trailing slash yields one last empty part, which is
    // dropped. "./usr//lib/" gives "usr" and "lib". Only a part that is exactly ".." is refused;
    // "a..b" passes.
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos)
            slash = name.size();
        const std::string part = name.substr(at, slash - at);
        if (part == "..")
            return "'..' in the name";
        if (!part.empty() && part != ".")
            parts.push_back(part);
        at = slash + 1;
    }
    if (parts.empty())
        return "no file name";
    return std::string();
}

// Opens (creating when missing) the directory `parts[0..count)` below
// `root`, refusing symbolic links on the way.  -1 and `why` on failure.
int open_directory(int root, const std::vector<std::string>& parts, size_t count,
                   std::string& why) {
    // Works on a duplicate, so `root` stays open for the caller and a count of 0 simply returns a
    // second descriptor for it. The caller owns the result.
    fd_holder dir(::dup(root));
    for (size_t i = 0; i < count; ++i) {
        // O_NOFOLLOW guards only the last component of a path. Opening one component at a time,
        // each relative to the directory already held, applies it to all of them.
        int next =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST is accepted because another process may have created the name in the
            // meantime; the second openat() decides whether it is a usable directory.
            if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
                why = std::string("cannot create directory '") + parts[i] +
                      "': " + std::strerror(errno);
                return -1;
            }
            next = ::openat(dir.get(), parts[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            struct stat st {};
            if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                why = "'" + parts[i] + "' is a symbolic link";
            else
                why = "'" + parts[i] + "' is not a directory: " + std::strerror(errno);
            return -1;
        }
        // Closes the parent and makes the child the starting point for the next component.
        dir.reset(next);
    }
    return dir.release();
}

int extract(const std::string& archive, const std::string& target) {
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot create '" + target + "': " + std::strerror(errno));
    // The target itself may be a symbolic link, since O_NOFOLLOW is not given here; links are
    // refused only below it.
    fd_holder root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return fail("cannot open '" + target + "': " + std::strerror(errno));
    input_channel* source = open_archive(archive);
    if (source == nullptr)
        return fail("cannot open '" + archive + "': " + std::strerror(errno));
    unzipping_channel reader(source);
    std::vector<unsigned char> chunk(1 << 18);
    std::vector<std::string> parts;
    while (zip_entry* e = reader.get_next_entry()) {
        const std::string name = e->get_name().to_mbcs();
        const std::string bad = check_name(name, parts);
        if (!bad.empty())
            return fail("refusing entry '" + name + "': " + bad);
        const bool directory = e->is_directory();
        std::string why;
        // For a file only the parents are opened: "usr/bin/ls" opens "usr" and "bin" and leaves
        // "ls" as the leaf. A directory entry opens, and so creates, all its parts. check_name()
        // guarantees at least one part, so the subtraction cannot wrap.
        fd_holder dir(
            open_directory(root.get(), parts, directory ? parts.size() : parts.size() - 1, why));
        if (dir.get() < 0)
            return fail("refusing entry '" + name + "': " + why);
        if (directory)
            continue;
        const std::string& leaf = parts.back();
        // O_TRUNC is left out on purpose: an existing file must keep its contents until the checks
        // below have accepted it, and only then is it cut to zero length.
        fd_holder out(
            ::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) {
            // ELOOP is how O_NOFOLLOW reports that the leaf is a symbolic link.
            if (errno == ELOOP)
                return fail("refusing entry '" + name + "': '" + leaf + "' is a symbolic link");
            return fail("cannot write '" + name + "': " + std::strerror(errno));
        }
        // A file planted with a second name elsewhere is not overwritten.
        struct stat st {};
        if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1)
            return fail("refusing entry '" + name + "': '" + leaf +
                        "' exists and is not a plain file of its own");
        if (::ftruncate(out.get(), 0) != 0)
            return fail("cannot write '" + name + "': " + std::strerror(errno));
        bool written = true;
        int n = 0;
        while (written && (n = reader.read(chunk.data(), static_cast<int>(chunk.size()))) >= 0) {
            const unsigned char* p = chunk.data();
            size_t left = static_cast<size_t>(n);
            while (left > 0) {
                const ssize_t w = ::write(out.get(), p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    written = false;
                    break;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
        }
        // Closed by hand because close() can report a delayed write error, which the holder's
        // destructor would ignore.
        const int close_rc = ::close(out.release());
        if (!written || close_rc != 0 || reader.get_error() != 0) {
            // unlinkat() may change errno, so it is saved for the message. The incomplete file is
            // removed; entries extracted earlier stay.
            const int saved = errno;
            ::unlinkat(dir.get(), leaf.c_str(), 0);
            if (reader.get_error() != 0)
                return reader_fault(reader, archive, name);
            return fail("cannot write '" + name + "': " + std::strerror(saved));
        }
    }
    // A null entry ends the loop both at the end of the archive and on a fault, so the error code
    // has to be asked for.
    if (reader.get_error() != 0)
        return reader_fault(reader, archive, "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "create") {
        int compress = 1;
        // The option is recognised only directly after "create"; anywhere else "-0" is taken as an
        // archive or path name.
        if (!args.empty() && args[0] == "-0") {
            compress = 0;
            args.erase(args.begin());
        }
        if (args.size() < 2)
            return usage();
        const std::string archive = args[0];
        args.erase(args.begin());
        return create(archive, args, compress);
    }
    if (command == "list" && args.size() == 1)
        return list(args[0]);
    if (command == "extract" && args.size() == 2)
        return extract(args[0], args[1]);
    return usage();
}
