// object_command: what the six add and remove commands of the file system
// objects share, on top of the engine's cm_add_object / cm_remove_object
// (`Base`): the class of the object they wrap (`Object`).
//
// Constructors:
//   - default: wraps a new default `Object` (the command owns it);
//   - from an `Object*`: adopts it (the caller gives up ownership);
//   - from a `Base&` (and the implicit copy constructor): every setting of
//     the source, in no list, and a clone of its object (none when it has
//     none);
//   - from a `cm_command&` and an `Object*`: every setting of that command,
//     wrapping the given object (adopted).
// Decoding refuses (answers null) a stored object of another class than
// `Object`, so a command never holds an object it does not expect.
#pragma once

#include "engine/codec/codec.h"
#include "engine/run/cm_add_object.h"

template <class Base, class Object>
class object_command : public Base {
  public:
    object_command() : Base(new Object()) {}
    explicit object_command(Object* object) : Base(object) {}
    explicit object_command(const Base& other) : Base(other) {}
    object_command(const object_command& other) = default;
    object_command(const cm_command& settings, Object* object) : Base(settings, object) {}

    long codable_version() const override { return 1; }
    codable* decode_object(decoder& d, long version) override {
        if (Base::decode_object(d, version) == nullptr)
            return nullptr;
        if (this->get_object() != nullptr && wrapped() == nullptr)
            return nullptr;
        return this;
    }

    // The wrapped object as its class; null when there is none.
    Object* wrapped() const { return dynamic_cast<Object*>(this->get_object()); }
};
