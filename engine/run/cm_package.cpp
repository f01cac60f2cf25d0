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

cm_command* cm_package::add_command(std::unique_ptr<cm_command> c) {
    if (!c)
        return nullptr;
    c->set_package(this);
    return _commands.push_back(std::move(c));
}

cm_command* cm_package::find(const ustring& name, int exact) const {
    for (cm_command* c = _commands.first(); c != nullptr; c = c->get_next()) {
        if (cm_command* found = c->find(name, exact))
            return found;
    }
    return nullptr;
}

cm_package::~cm_package() {
    // Commands first: their objects may point into the readers' entries.
    _commands.clear();
    // Then the readers: they wrap the raw stream (inhibited, so they leave it).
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
