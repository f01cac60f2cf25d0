#include "file/piece_buffer.h"

#include <mutex>

namespace {

struct spare {
    size_t size = 0;
    std::unique_ptr<unsigned char[]> data;
};

// Enough for the buffers the threads of a run hold at once: a copy and a
// check on the reading thread, a check on each of its workers.
constexpr int spare_count = 8;

std::mutex& spare_mutex() {
    static std::mutex m;
    return m;
}

spare* spares() {
    static spare s[spare_count];
    return s;
}

}  // namespace

piece_buffer::piece_buffer(size_t size) : _size(size) {
    {
        const std::lock_guard<std::mutex> lock(spare_mutex());
        spare* s = spares();
        for (int i = 0; i < spare_count; ++i) {
            if (s[i].data && s[i].size == size) {
                _data = std::move(s[i].data);
                break;
            }
        }
    }
    if (!_data)
        _data = std::make_unique_for_overwrite<unsigned char[]>(size);
}

piece_buffer::~piece_buffer() {
    const std::lock_guard<std::mutex> lock(spare_mutex());
    spare* s = spares();
    for (int i = 0; i < spare_count; ++i) {
        if (!s[i].data) {
            s[i].size = _size;
            s[i].data = std::move(_data);
            return;
        }
    }
}
