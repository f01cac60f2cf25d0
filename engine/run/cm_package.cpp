#include "engine/run/cm_package.h"

#include "engine/archive/unzipping_channel.h"
#include "engine/channels/channel.h"
#include "engine/run/cm_command.h"

cm_package::cm_package() = default;

void cm_package::set_raw_stream(std::unique_ptr<input_channel> raw) {
    // The readers wrap the raw stream; they must never destroy it.
    if (raw)
        raw->inhibit(1);
    if (_raw)
        _retired_raw.push_back(std::move(_raw));
    _raw = std::move(raw);
}

cm_command* cm_package::find(const ustring& name, int exact) const {
    for (cm_command* c : _commands) {
        if (c != nullptr && c->get_name().compare(name, exact ? 0 : 1) == 0)
            return c;
    }
    return nullptr;
}

cm_package::~cm_package() {
    // Readers first: they wrap the raw stream (inhibited, so they leave it).
    _reader = nullptr;
    _readers.clear();
    _raw.reset();
    _retired_raw.clear();
}

void cm_package::set_reader(std::unique_ptr<unzipping_channel> reader) {
    _reader = reader.get();
    if (reader)
        _readers.push_back(std::move(reader));
}
