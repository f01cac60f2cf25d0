// Test helpers for package archives: string channels, building archives in
// memory and reading them back whole.
#pragma once

#include <string>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/channel.h"

// Collects what is written into a string.
class string_sink : public output_channel {
  public:
    void write(int byte) override { data.push_back(static_cast<char>(byte)); }
    void write(unsigned char* buffer, int count) override {
        if (count > 0)
            data.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
    }
    void flush() override { ++flushes; }
    void close() override { ++closes; }
    int get_error() override { return error; }

    std::string data;
    int flushes = 0;
    int closes = 0;
    int error = 0;
};

// Delivers a string; block reads give at most `max_read` bytes (0: all).
class string_source : public input_channel {
  public:
    explicit string_source(std::string data, int max_read = 0)
        : _data(std::move(data)), _max_read(max_read) {}
    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    void close() override {}
    int get_error() override { return 0; }
    size_t position() const { return _position; }

  private:
    std::string _data;
    int _max_read;
    size_t _position = 0;
};

struct test_entry {
    std::string name;
    std::string data;
    int method = 0;  // 0 stored, 8 deflated
};

// An archive with `entries`, written with put_next_entry (stored entries
// carry their size).
std::string make_archive(const std::vector<test_entry>& entries);

struct read_back {
    std::vector<test_entry> entries;  // in archive order, data inflated
    std::vector<zip_entry> headers;   // the entries as the reader left them
    int error = 0;                    // reader error at the end
    int reached_end = 0;              // 1 when the central directory was read
};

// Reads every entry of `archive` to its end.
read_back read_archive(const std::string& archive, int max_read = 0);
// Reads every entry from `reader` (which keeps its source).
read_back read_all(unzipping_channel& reader);

// Deterministic data of `size` bytes: text-like when `text` is set (it
// compresses), else pseudo-random.
std::string sample_data(size_t size, bool text, unsigned seed = 1);
// The content of a file, or "" when it cannot be read.
std::string file_content(const std::string& path);
// Runs a shell command; its exit status (-1 when it could not run).
int run_command(const std::string& command, std::string* output = nullptr);
