/*
 * Reduces a class identifier to a function name and calls the function found under that name. The
 * lookup scans the registered table first, so a registered function hides one of the same name
 * exported by a loaded library. One process-wide instance holds the table and the library handles,
 * and a failed lookup ends in null.
 */
#include "engine/codec/factory.h"

#include <dlfcn.h>

#include <algorithm>

factory_registry& factory_registry::instance() {
    // Built on first use, so static registrations in other source files may run in any order.
    static factory_registry registry;
    return registry;
}

factory_registry::~factory_registry() {
    // The handles are deliberately not closed: objects made by a library's
    // factories may still be destroyed after the registry is gone.
    _libraries.clear();
}

int factory_registry::load_library(const std::string& path, std::string* error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) {
            const char* text = dlerror();
            *error = text != nullptr ? text : "cannot load " + path;
        }
        return 0;
    }
    // dlopen returns the same handle for a library already open, so comparing handles also catches
    // one library named by two paths.
    if (std::find(_libraries.begin(), _libraries.end(), handle) != _libraries.end()) {
        // Already loaded: drop the extra reference dlopen just took.
        dlclose(handle);
    } else {
        _libraries.push_back(handle);
    }
    return 1;
}

void factory_registry::register_factory(const std::string& function_name, factory_function f) {
    if (f == nullptr)
        return;
    for (registered& r : _registered) {
        if (r.name == function_name) {
            r.f = f;
            return;
        }
    }
    _registered.push_back({function_name, f});
}

std::string factory_registry::factory_name(const std::string& class_identifier) {
    // "a.b.c.Name" has its last dot at 5 and gives "make_Name", as does plain "Name"; identifiers
    // that share their last component share a factory.
    size_t dot = class_identifier.rfind('.');
    return "make_" +
           (dot == std::string::npos ? class_identifier : class_identifier.substr(dot + 1));
}

factory_function factory_registry::find(const std::string& class_identifier) {
    if (class_identifier.empty())
        return nullptr;
    const std::string name = factory_name(class_identifier);
    for (const registered& r : _registered) {
        if (r.name == name)
            return r.f;
    }
    for (void* handle : _libraries) {
        if (void* sym = dlsym(handle, name.c_str())) {
            return reinterpret_cast<factory_function>(sym);
        }
    }
    return nullptr;
}

codable* factory_registry::create(const std::string& class_identifier) {
    factory_function f = find(class_identifier);
    return f != nullptr ? f() : nullptr;
}
