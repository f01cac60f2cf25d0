// progress_line: how far a run is, on one line of a terminal, redrawn in
// place: "installing 412/7961 entries  23.4 MB of 118.0 MB  18.2 MB/s  0:05 left"
// (entries: the files and directories of the package).
//
// It draws only on a terminal and only once the run has taken longer than a
// second (FSD_PROGRESS_DELAY_MS sets another delay, which is also the least
// time between two drawings; normally that is a tenth of a second), so a
// quick run and a run whose standard error is a pipe or a file show nothing.
#pragma once

#include <chrono>
#include <string>

class progress_line {
  public:
    // `fd`: where to draw (standard error); `enabled`: the user wants it
    // (not -q); `total_bytes`: the package's size, 0 when unknown.
    progress_line(int fd, bool enabled, long total_bytes);
    ~progress_line() { clear(); }
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    void update(const char* doing, size_t done, size_t total, long bytes);
    // Whether it can ever draw (enabled, on a terminal): when not, nobody
    // needs to tell it how far the run is.
    bool active() const { return _active; }
    // Erases the line, so that what follows starts on a clean line.
    void clear();

  private:
    void draw(const std::string& text);

    int _fd;
    bool _active;
    long _total_bytes;
    std::chrono::steady_clock::time_point _start;
    std::chrono::steady_clock::time_point _last;
    std::chrono::milliseconds _delay{1000};
    std::chrono::milliseconds _interval{100};
    bool _drawn = false;
};
