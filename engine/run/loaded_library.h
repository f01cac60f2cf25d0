// loaded_library: a system library opened by its name when it is first
// needed, rather than linked and loaded with the program.
//
// Libraries that only some runs use (the HTTP client with its TLS stack,
// the digest of the package database) cost every run their loading and
// relocation when they are linked.  Opened here, they cost only the runs
// that call them.  A library once opened stays loaded until the process
// ends (its functions may be held anywhere), so the handle is never closed.
#pragma once

#include <string>

class loaded_library {
  public:
    // Opens `soname` (RTLD_NOW | RTLD_LOCAL).  When it cannot be opened,
    // ok() is false and why() says so in the dynamic loader's words.
    explicit loaded_library(const char* soname);

    bool ok() const { return _handle != nullptr && _why.empty(); }
    const std::string& why() const { return _why; }

    // Sets `fn` to the function `name` of the library.  False, with why()
    // naming the function, when the library is not open or lacks it.
    template <typename F>
    bool resolve(const char* name, F& fn) {
        void* sym = find(name);
        if (sym == nullptr)
            return false;
        fn = reinterpret_cast<F>(sym);
        return true;
    }

  private:
    void* find(const char* name);

    std::string _soname;
    void* _handle = nullptr;
    std::string _why;
};
