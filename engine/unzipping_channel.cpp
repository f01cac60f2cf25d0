/*
 * Presents a reader over a source channel that yields no entries: lookups give null, reads give -1
 * and ignore() passes over 0 bytes. The entry and the byte count sit in a private state object and
 * change only through their setters, so reading never moves the count. Closing is left to the
 * filter base.
 */
#include "engine/unzipping_channel.h"

struct unzipping_channel::state {
    zip_entry entry;
    long count = 0;
    // Nothing here assigns it again, so get_error() gives this value before and after close().
    int error = CHANNEL_FORMAT_ERROR;
};

unzipping_channel::unzipping_channel(input_channel* source)
    : filter_input_channel(source), _s(std::make_unique<state>()) {}
unzipping_channel::~unzipping_channel() = default;
zip_entry* unzipping_channel::get_next_entry() {
    return nullptr;
}
zip_entry* unzipping_channel::get_next_directory_entry() {
    return nullptr;
}
zip_entry* unzipping_channel::get_current_entry() {
    return nullptr;
}
void unzipping_channel::set_current_entry(const zip_entry& entry) {
    _s->entry = entry;
}
void unzipping_channel::set_entry_size(long long) {}
long unzipping_channel::get_bytes_read() const {
    return _s->count;
}
void unzipping_channel::set_bytes_read(long count) {
    _s->count = count;
}
long long unzipping_channel::copy_file(output_channel*) {
    return -1;
}
int unzipping_channel::copy_file(const pathname&) {
    return 0;
}
int unzipping_channel::read() {
    return -1;
}
int unzipping_channel::read(unsigned char*, int) {
    return -1;
}
long unzipping_channel::ignore(long) {
    return 0;
}
void unzipping_channel::close() {
    filter_input_channel::close();
}
int unzipping_channel::get_error() {
    return _s->error;
}
