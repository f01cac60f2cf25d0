/*
 * Draws and erases one status line on a terminal. Each update first passes the checks on time,
 * then builds its text from the counts and the average rate since construction, and writes it over
 * the line before. Whether something is on the screen is remembered, so that erasing without a
 * drawn line writes nothing.
 */
#include "cli/fsdeploy/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string megabytes(double bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f MB", bytes / 1e6);
    return buffer;
}

}  // namespace

progress_line::progress_line(int fd, bool enabled, long total_bytes)
    : _fd(fd),
      _active(enabled && ::isatty(fd) == 1),
      _total_bytes(total_bytes),
      _start(std::chrono::steady_clock::now()),
      _last(_start) {
    // One value sets both times; 0 makes every update draw at once.
    if (const char* delay = std::getenv("FSD_PROGRESS_DELAY_MS")) {
        _delay = std::chrono::milliseconds(std::atol(delay));
        _interval = _delay;
    }
}

void progress_line::update(const char* doing, size_t done, size_t total, long bytes) {
    if (!_active)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The last update (done equal to total) skips the wait between drawings but not the initial
    // delay, so a quick run stays silent.
    if (now - _start < _delay || (_drawn && now - _last < _interval && done < total))
        return;
    _last = now;
    const double seconds = std::chrono::duration<double>(now - _start).count();
    std::string text = std::string(doing) + " " + std::to_string(done) + "/" +
                       std::to_string(total) + " entries  " + megabytes(static_cast<double>(bytes));
    if (_total_bytes > 0)
        text += " of " + megabytes(static_cast<double>(_total_bytes));
    if (seconds > 0 && bytes > 0) {
        const double rate = static_cast<double>(bytes) / seconds;
        text += "  " + megabytes(rate) + "/s";
        if (_total_bytes > bytes) {
            // With 94.6 MB left at 18.2 MB/s this is 5.19, cut to 5 seconds and shown as 0:05.
            const long left = static_cast<long>(static_cast<double>(_total_bytes - bytes) / rate);
            char eta[32];
            std::snprintf(eta, sizeof eta, "  %ld:%02ld left", left / 60, left % 60);
            text += eta;
        }
    }
    draw(text);
}

void progress_line::draw(const std::string& text) {
    // Back to the start of the line, the new text, the rest of the line erased.
    const std::string line = "\r" + text + "\033[K";
    if (::write(_fd, line.data(), line.size()) > 0)
        _drawn = true;
}

void progress_line::clear() {
    if (!_drawn)
        return;
    static const char erase[] = "\r\033[K";
    // The array's closing zero byte is not sent.
    if (::write(_fd, erase, sizeof erase - 1) < 0) {
        // Nothing more to do for a terminal that went away.
    }
    _drawn = false;
}
