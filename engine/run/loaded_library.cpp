/*
 * Opens a shared library in the constructor and looks up its functions by name, keeping the
 * dynamic loader's words when either step fails.
 */
#include "engine/run/loaded_library.h"

#include <dlfcn.h>

loaded_library::loaded_library(const char* soname) : _soname(soname) {
    _handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        const char* err = dlerror();
        _why = "cannot load " + _soname + (err != nullptr ? std::string(": ") + err : "");
    }
}

void* loaded_library::find(const char* name) {
    if (_handle == nullptr)
        return nullptr;
    // Clears any older loader error, so that the text read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* sym = dlsym(_handle, name);
    if (sym == nullptr) {
        const char* err = dlerror();
        _why = _soname + ": no function " + name +
               (err != nullptr ? std::string(" (") + err + ")" : std::string());
    }
    return sym;
}
