/*
 * Builds package archives in memory, reads them back, and supplies the test data, file reading and
 * shell calls around that. make_archive writes its entries through a zipping channel into a
 * string; read_archive wraps such a string in a string_source and hands the reader to read_all.
 * The source can cap its block reads, so the reader can be tested against short reads.
 */
#include "tests/support/archive_helpers.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

int string_source::read() {
    unsigned char b = 0;
    // Goes through the block read, so both forms share one position; the unsigned byte keeps 0xff
    // apart from -1.
    return read(&b, 1) == 1 ? b : -1;
}

int string_source::read(unsigned char* buffer, int count) {
    if (count <= 0)
        return 0;
    if (_position >= _data.size())
        return -1;
    size_t n = std::min(static_cast<size_t>(count), _data.size() - _position);
    if (_max_read > 0 && n > static_cast<size_t>(_max_read))
        n = static_cast<size_t>(_max_read);
    std::memcpy(buffer, _data.data() + _position, n);
    _position += n;
    return static_cast<int>(n);
}

long string_source::ignore(long count) {
    if (count <= 0)
        return 0;
    // `_position` never passes the size of the data, so the subtraction cannot wrap.
    const size_t n = std::min(static_cast<size_t>(count), _data.size() - _position);
    _position += n;
    return static_cast<long>(n);
}

std::string make_archive(const std::vector<test_entry>& entries) {
    string_sink sink;
    zipping_channel zip(&sink);
    for (const test_entry& t : entries) {
        zip_entry e{ustring(t.name)};
        e.set_method(t.method);
        // The size is set before put_next_entry, because stored entries carry it in their header.
        e.set_size(static_cast<long long>(t.data.size()));
        zip.put_next_entry(e);
        if (!t.data.empty())
            zip.write(reinterpret_cast<unsigned char*>(const_cast<char*>(t.data.data())),
                      static_cast<int>(t.data.size()));
        zip.close_entry();
    }
    // Must come before `sink.data` is taken, since a zip archive ends with its central directory.
    zip.close();
    return sink.data;
}

read_back read_all(unzipping_channel& reader) {
    read_back out;
    std::vector<unsigned char> chunk(7000);
    while (zip_entry* e = reader.get_next_entry()) {
        test_entry t;
        t.name = e->get_name().to_mbcs();
        t.method = e->get_method();
        for (;;) {
            const int n = reader.read(chunk.data(), static_cast<int>(chunk.size()));
            if (n < 0)
                break;
            t.data.append(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(n));
        }
        // Leaves before the entry is stored, so an entry that broke off is not in the result.
        if (reader.get_error() != 0)
            break;
        // Taken after the data has been read, so the copy shows the header as the reader left it.
        out.headers.push_back(*reader.get_current_entry());
        out.entries.push_back(std::move(t));
    }
    out.error = reader.get_error();
    out.reached_end = out.error == 0 ? 1 : 0;
    return out;
}

read_back read_archive(const std::string& archive, int max_read) {
    unzipping_channel reader(new string_source(archive, max_read));
    return read_all(reader);
}

std::string sample_data(size_t size, bool text, unsigned seed) {
    std::string out;
    out.reserve(size);
    unsigned x = seed * 2654435761u + 12345u;
    static const char* words[] = {"package ", "install ", "file ",   "stream ", "archive ",
                                  "restart ", "delta ",   "entry\n", "crc ",    "offset "};
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if (text) {
            out += words[(x >> 16) % 10];
        } else {
            out.push_back(static_cast<char>(x >> 24));
        }
    }
    // The last word may overshoot `size`; this trims it.
    out.resize(size);
    return out;
}

std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int run_command(const std::string& command, std::string* output) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (output != nullptr)
        *output = text;
    // A command ended by a signal has no exit status and gives -1, like a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
