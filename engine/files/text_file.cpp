/*
 * Reads a file into a list of lines, lets callers search and change the list, and replaces the
 * file with it on commit. Changes stay in memory until commit_changes, which writes a temporary
 * file and renames it over the old one. Failures are kept in _error, while _read_error separately
 * remembers a failed load and blocks each later commit. File system calls here go through
 * env::current().
 */
#include "engine/files/text_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/files/env.h"
#include "engine/files/file.h"

namespace {

// Writes all of `data`; 0 or the error number.
int write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = env::current()->write(fd, data.data() + done, data.size() - done);
        if (n < 0)
            return last_error();
        // A write that makes no progress would keep this loop running for ever, so it counts as an
        // I/O error.
        if (n == 0)
            return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

text_file::text_file(const pathname& path) : _path(path) {
    std::string data;
    int err = read_file_content(_path, data);
    if (err == ENOENT)
        return;  // a missing file reads as empty
    if (err != 0) {
        _error = err;
        // _error can be overwritten by a later add_line; this copy is never changed again, so
        // commit_changes still knows that the lines were not loaded.
        _read_error = err;
        return;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        size_t stop = end == std::string::npos ? data.size() : end;
        size_t len = stop - pos;
        if (len > 0 && data[stop - 1] == '\r')
            --len;
        _lines.emplace_back(std::string_view(data).substr(pos, len));
        if (end == std::string::npos)
            break;
        // A final "\n" ends the last line and starts no new one: "a\r\nb" and "a\nb\n" both give
        // "a" and "b". A commit ends each line with "\n", so both are written as "a\nb\n".
        pos = end + 1;
    }
}

int text_file::find_line_matching_pattern(const ustring& pattern, int from) const {
    // A negative start would become a huge index in the cast below and skip the whole list. To go
    // on after a match, pass its index plus one.
    if (from < 0)
        from = 0;
    bool prefix = !pattern.is_empty() && pattern[pattern.length() - 1] == u'*';
    ustring key = prefix ? pattern.substr(0, pattern.length() - 1) : pattern;
    for (size_t i = static_cast<size_t>(from); i < _lines.size(); ++i) {
        if (prefix ? _lines[i].starts_with(key) : _lines[i] == key)
            return static_cast<int>(i);
    }
    return -1;
}

int text_file::add_line(const ustring& line, int position, const ustring& reference) {
    if (reference.is_empty()) {
        if (position)
            _lines.insert(_lines.begin(), line);
        else
            _lines.push_back(line);
        return 1;
    }
    for (size_t i = 0; i < _lines.size(); ++i) {
        if (_lines[i] == reference) {
            // With lines x, y, z and the reference y, i is 1: position 1 inserts at 1, giving x,
            // new, y, z, and position 0 inserts at 2, giving x, y, new, z.
            _lines.insert(_lines.begin() + static_cast<long>(position ? i : i + 1), line);
            return 1;
        }
    }
    _error = ENOENT;
    return 0;
}

int text_file::remove_line(const ustring& line) {
    for (size_t i = 0; i < _lines.size(); ++i) {
        if (_lines[i] == line) {
            _lines.erase(_lines.begin() + static_cast<long>(i));
            return 1;
        }
    }
    return 0;
}

int text_file::commit_changes() {
    if (_read_error != 0) {
        _error = _read_error;
        return 0;
    }
    std::string data;
    for (const auto& line : _lines) {
        data += line.to_mbcs();
        data += '\n';
    }
    std::string target = _path.to_mbcs();
    pathname dir = _path.get_parent();
    if (dir.is_empty())
        dir = pathname(".");

    // Keep the mode of the file being replaced; a new file gets 0666 less
    // the umask, as if it had been created in place.
    struct stat st {};
    bool replacing = env::current()->stat(target.c_str(), &st) == 0;
    // Only a missing target counts as new. After another failure the old mode is unknown, so the
    // commit stops before it creates anything.
    if (!replacing && errno != ENOENT) {
        _error = last_error();
        return 0;
    }
    // The temporary file shares the target's directory because rename cannot move a file between
    // file systems.
    std::optional<pathname> temp =
        file::get_temp_name(dir, ustring(".") + _path.get_file() + ustring("."), 1, 0666);
    if (!temp) {
        _error = last_error();
        return 0;
    }
    std::string temp_path = temp->to_mbcs();
    // For failures up to and including the rename; afterwards the temporary name is gone. The
    // error number is passed by value, so the unlink cannot disturb it.
    auto give_up = [&](int err) {
        env::current()->unlink(temp_path.c_str());
        _error = err;
        return 0;
    };
    // There is no O_CREAT, so this relies on get_temp_name having left the file in place.
    int fd = env::current()->open(temp_path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY, 0);
    if (fd < 0)
        return give_up(last_error());
    int err = write_all(fd, data);
    // The mode is set after the data, as writing can clear set-user-ID bits, and before the
    // rename, so the target never appears with the wrong mode.
    if (err == 0 && replacing && env::current()->chmod(temp_path.c_str(), st.st_mode & 07777) != 0)
        err = last_error();
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (err == 0 && env::current()->fsync(fd) != 0)
        err = last_error();
    // The descriptor is closed after a failure too, but an earlier error is the one reported.
    if (env::current()->close(fd) != 0 && err == 0)
        err = last_error();
    if (err != 0)
        return give_up(err);
    if (env::current()->rename(temp_path.c_str(), target.c_str()) != 0)
        return give_up(last_error());

    // Make the rename itself durable.  A failure here is reported: the new
    // content is in place but may not survive a crash.
    int dfd = env::current()->open(dir.mbcs_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY, 0);
    if (dfd < 0) {
        _error = last_error();
        return 0;
    }
    // The error number is taken before close, which could change errno.
    err = env::current()->fsync(dfd) != 0 ? last_error() : 0;
    env::current()->close(dfd);
    if (err != 0) {
        _error = err;
        return 0;
    }
    _error = 0;
    return 1;
}
