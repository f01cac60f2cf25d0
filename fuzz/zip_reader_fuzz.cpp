// Feeds arbitrary bytes to the archive reader and reads every entry to its
// end: the reader must end in an error or at the central directory without
// crashing, hanging or allocating beyond its fixed buffer.
//
// The first byte chooses how the source delivers (block reads of at most
// that many bytes, 0: all at once) and whether the input is read as the
// resumed data of a deflated or stored entry.  Seeds: fuzz/corpus/zip_reader
// (archives written by fsarchive, Info-ZIP zip to a file and to a pipe, and
// Python's zipfile to a stream).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/archive/unzipping_channel.h"
#include "engine/channels/channel.h"

namespace {

class memory_source : public input_channel {
  public:
    memory_source(const uint8_t* data, size_t size, int max_read)
        : _data(data), _size(size), _max_read(max_read) {}
    int read() override {
        unsigned char b = 0;
        return read(&b, 1) == 1 ? b : -1;
    }
    int read(unsigned char* buffer, int count) override {
        if (count <= 0)
            return 0;
        if (_at >= _size)
            return -1;
        size_t n = _size - _at;
        if (n > static_cast<size_t>(count))
            n = static_cast<size_t>(count);
        if (_max_read > 0 && n > static_cast<size_t>(_max_read))
            n = static_cast<size_t>(_max_read);
        std::memcpy(buffer, _data + _at, n);
        _at += n;
        return static_cast<int>(n);
    }
    long ignore(long) override { return 0; }
    void close() override {}
    int get_error() override { return 0; }

  private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
    int _max_read;
};

void drain(unzipping_channel& reader, std::vector<unsigned char>& chunk) {
    while (reader.read(chunk.data(), static_cast<int>(chunk.size())) >= 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    memory_source source(data, size, mode & 0x3f);
    source.inhibit(1);
    unzipping_channel reader(&source);
    std::vector<unsigned char> chunk(1 + (mode & 0x3f) * 97);
    if ((mode & 0xc0) != 0) {
        // The resume case: the input is an entry's data, header given.
        zip_entry e{ustring("restart_entry")};
        e.set_method((mode & 0x40) != 0 ? 8 : 0);
        e.set_flags(0x0808);
        e.set_size((mode & 0x80) != 0 ? -1 : static_cast<long long>(size / 2));
        reader.set_current_entry(e);
        reader.set_entry_size(e.get_size());
        reader.set_bytes_read(0);
        drain(reader, chunk);
        (void)reader.get_bytes_read();
    }
    while (reader.get_next_entry() != nullptr) {
        (void)reader.get_bytes_read();
        drain(reader, chunk);
    }
    return 0;
}
