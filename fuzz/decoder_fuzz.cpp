// Feeds arbitrary bytes to the binary decoder: it must reject what it cannot
// read without crashing, hanging, leaking or allocating beyond the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/codec/codable.h"
#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/variable_list.h"
#include "objects/file_system_object.h"

namespace {

// Reads one field of every kind and nests itself through field 6.
struct node : codable {
    std::unique_ptr<codable> child;
    const char* codable_name() const override { return "fuzz.Node"; }
    codable* decode_object(decoder& d, long) override {
        ustring s;
        int i = 0;
        long l = 0;
        short sh = 0;
        d.decode_string_field(1, s);
        d.decode_integer_field(2, i);
        d.decode_long_field(3, l);
        d.decode_short_field(4, sh);
        d.decode_boolean_field(5, i);
        codable* c = nullptr;
        if (d.decode_object_field(6, c))
            child.reset(c);
        return d.ok() ? this : nullptr;
    }
};

codable* make_node() {
    return new node;
}

bool registered = [] {
    factory_registry::instance().register_factory("make_Node", make_node);
    factory_registry::instance().register_factory("make_FileSystemObject", make_FileSystemObject);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<codable> root = decoder::decode(input);
    if (root) {
        // Whatever decodes must encode again.
        (void)encoder::encode(*root);
    }

    // The same bytes with string processing on.
    variable_list vars;
    vars.set("a", "value");
    decoder d(input);
    d.set_variables(&vars);
    codable* object = nullptr;
    if (d.decode_object_field(0, object))
        delete object;
    return 0;
}
