/*
 * Keeps a destination channel it does not own and accepts no entries: the add and entry calls give
 * 0, and writes, flush and close leave the destination untouched. get_error() gives
 * CHANNEL_WRITE_ERROR from construction on.
 */
#include "engine/zipping_channel.h"

struct zipping_channel::state {
    output_channel* dest = nullptr;
    int error = CHANNEL_WRITE_ERROR;
};

zipping_channel::zipping_channel(output_channel* dest) : _s(std::make_unique<state>()) {
    _s->dest = dest;
}
// Defaulted here, where state is complete, because unique_ptr needs the full type to delete it.
zipping_channel::~zipping_channel() = default;
int zipping_channel::add(const pathname&, int, const ustring&) {
    return 0;
}
int zipping_channel::add(const pathname&, int, const ustring&, int, unsigned long) {
    return 0;
}
int zipping_channel::put_next_entry(const zip_entry&) {
    return 0;
}
int zipping_channel::close_entry() {
    return 0;
}
zip_entry* zipping_channel::get_current_entry() {
    return nullptr;
}
long long zipping_channel::get_bytes_written() const {
    return 0;
}
void zipping_channel::write(int) {}
void zipping_channel::write(unsigned char*, int) {}
void zipping_channel::flush() {}
void zipping_channel::close() {}
int zipping_channel::get_error() {
    return _s->error;
}
