/*
 * Builds each diagnostic line in a thread-local string and writes it to one shared output. The
 * macros ask enabled() first, then call header, text and write in that order on the same thread,
 * since each adds to what the one before left. Tags, descriptor and captured text share one mutex,
 * while the level is a separate atomic that can be read without it.
 */
#include "engine/run/trace.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/files/env.h"
#include "engine/run/configuration.h"
#include "engine/strings/util.h"

namespace {

constexpr const char* library_tag = "common";

struct trace_state {
    std::mutex mutex;
    std::vector<std::string> tags{library_tag};
    int fd = -1;  // -1: standard error
    bool capture = false;
    std::string captured;
};

std::atomic<int> current_level{0};

trace_state& state() {
    static trace_state s;
    return s;
}

// The line being built by this thread.
thread_local std::string pending_line;

// The caller holds the mutex. Standard error, stored as -1, is never closed here.
void close_output(trace_state& s) {
    if (s.fd >= 0)
        env::current()->close(s.fd);
    s.fd = -1;
}

}  // namespace

int trace::level() {
    return current_level.load(std::memory_order_relaxed);
}

void trace::set_level(int level) {
    current_level.store(level, std::memory_order_relaxed);
}

bool trace::check_tags(const char* tag) {
    if (tag == nullptr)
        return false;
    trace_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& t : s.tags)
        if (t == tag)
            return true;
    return false;
}

void trace::configure() {
    int saved = errno;
    std::string level_text = base_configuration::get_var("trace_level").to_mbcs();
    char* end = nullptr;
    long value = std::strtol(level_text.c_str(), &end, 10);
    // Text without digits, trailing characters as in "3x", or a value outside 0 to 1000 turns the
    // trace off.
    if (end == level_text.c_str() || *end != '\0' || value < 0 || value > 1000)
        value = 0;

    std::vector<std::string> tags;
    std::string list = base_configuration::get_var("trace_tags").to_mbcs();
    size_t pos = 0;
    // For "a, b" the first pass takes "a" and moves pos to 2; the second takes " b", trims it to
    // "b" and leaves pos at 5, past the size of 4, which ends the loop. Blank entries are dropped,
    // so an empty list enables no tag.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        std::string tag = list.substr(pos, comma - pos);
        size_t b = tag.find_first_not_of(" \t");
        size_t e = tag.find_last_not_of(" \t");
        if (b != std::string::npos)
            tags.push_back(tag.substr(b, e - b + 1));
        pos = comma + 1;
    }
    {
        trace_state& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.tags = std::move(tags);
    }
    // set_output locks the same non-recursive mutex, so the block above has to release it first.
    set_output(base_configuration::get_var("trace_file").to_mbcs());
    set_level(static_cast<int>(value));
    errno = saved;
}

int trace::set_output(const std::string& path) {
    int saved = errno;
    trace_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    close_output(s);
    int ok = 1;
    if (!path.empty()) {
        s.fd = env::current()->open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0666);
        if (s.fd < 0)
            ok = 0;  // falls back to standard error
    }
    errno = saved;
    return ok;
}

void trace::prepare_header(const char* tag, const char* function) {
    pending_line = get_time_stamp().to_mbcs();
    pending_line += tag != nullptr ? tag : "";
    pending_line += function != nullptr ? function : "";
    pending_line += ": ";
}

void trace::prepare_text(const char* format, ...) {
    int saved = errno;
    char small[512];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second attempt needs its own copy.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // n does not count the terminator: 511 characters still fit in small, 512 take the larger
    // buffer. A negative n, a formatting error, adds nothing.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        pending_line.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, copy);
        pending_line.append(big.data(), static_cast<size_t>(n));
    }
    va_end(copy);
    errno = saved;
}

void trace::write_trace_text() {
    // Tracing must not disturb the errno that the traced code reports next.
    int saved = errno;
    pending_line += '\n';
    trace_state& s = state();
    {
        // Held over the whole loop, so that lines of different threads do not mix when a write
        // takes only part of one.
        std::lock_guard<std::mutex> lock(s.mutex);
        int fd = s.fd >= 0 ? s.fd : STDERR_FILENO;
        size_t done = 0;
        while (done < pending_line.size()) {
            ssize_t n =
                env::current()->write(fd, pending_line.data() + done, pending_line.size() - done);
            if (n <= 0)
                break;  // a trace that cannot be written is dropped
            done += static_cast<size_t>(n);
        }
        // Capture receives the full line even when the write above failed.
        if (s.capture)
            s.captured += pending_line;
    }
    pending_line.clear();
    errno = saved;
}

bool trace::enabled(int threshold) {
    // The level is tested first, so a line above the current level costs neither the lock nor the
    // tag search. Threshold 4 needs level 5 or more.
    return level() > threshold && check_tags(library_tag);
}

void trace::set_capture(bool on) {
    trace_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.capture = on;
    if (!on)
        s.captured.clear();
}

std::string trace::take_captured() {
    trace_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string out;
    out.swap(s.captured);
    return out;
}

// ---------------------------------------------------------------- trace_scope

trace_scope::trace_scope(const char* function) : _function(function) {
    // Only the pointer is kept, so the name must outlive the scope: the destructor reads it again.
    FSD_TRACE_LINE_(4, " [I] ", _function, ">>>> ENTRY >>>>> ");
}

trace_scope::~trace_scope() {
    FSD_TRACE_LINE_(4, " [I] ", _function, "<<<<< EXIT <<<<<");
}

int trace_scope::result(int value) const {
    FSD_TRACE_LINE_(4, " [I] ", _function, "return data = %d", value);
    return value;
}
