// The factory registry: creates objects from their class identifiers.
//
// A class "a.b.c.Name" is created by the function "make_Name" (no arguments,
// returns a new object the caller owns).  The registry looks the function
// up first among registered functions, then with dlsym in every library
// loaded with load_library, in load order.  Loaded libraries stay loaded
// until the process ends (objects they created may outlive the registry).
//
// The engine's own codable classes register their factories at start-up
// with a static factory_registration in their source file, e.g.
//   static const factory_registration zip_entry_factory("make_ZipEntry", &make_ZipEntry);
#pragma once

#include <string>
#include <vector>

class codable;

using factory_function = codable* (*)();

class factory_registry {
  public:
    static factory_registry& instance();

    // dlopen(path, RTLD_NOW | RTLD_LOCAL).  1 or 0 (error text in `error`).
    int load_library(const std::string& path, std::string* error = nullptr);
    // Registers `f` under `function_name` ("make_Name"); a second
    // registration of the same name replaces the first.  Null is ignored.
    void register_factory(const std::string& function_name, factory_function f);
    // "make_" + the last dot-separated component of `class_identifier`.
    static std::string factory_name(const std::string& class_identifier);
    // The factory for an identifier, or null.
    factory_function find(const std::string& class_identifier);
    // A new object, or null when no factory is known.
    codable* create(const std::string& class_identifier);

    ~factory_registry();

  private:
    factory_registry() = default;
    struct registered {
        std::string name;
        factory_function f;
    };
    std::vector<registered> _registered;
    std::vector<void*> _libraries;
};

// Registers a factory when constructed (use as a static object).
struct factory_registration {
    factory_registration(const char* function_name, factory_function f) {
        factory_registry::instance().register_factory(function_name, f);
    }
};
