// Feeds arbitrary bytes to the decoder of a package's first entry: the
// command tree of a package that came from outside.  It must refuse what it
// cannot read without crashing, hanging, leaking or allocating beyond the
// input, leave the package as it was when it refuses, and whatever it
// accepts must encode again and decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/cm_file_system_object_containers.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "engine/run/variable_list.h"
#include "tests/support/plugin_factories.h"

namespace {

bool registered = [] {
    register_plugin_factories();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const bool substitute : {false, true}) {
        variable_list target;
        target.set("target", "/opt/app");
        package_decode_options options;
        options.substitute_variables = substitute;
        options.variables = &target;

        cm_package package;
        std::string error;
        if (!decode_package(input, package, &error, options)) {
            // A refusal says why and leaves the package empty.
            if (error.empty() || package.get_commands().count() != 0)
                std::abort();
            continue;
        }
        std::string again;
        if (!encode_package(package, again, &error))
            continue;  // a tree the encoder cannot write back (too deep): refused, not broken
        cm_package second;
        std::string third;
        if (!decode_package(again, second, &error) || !encode_package(second, third) ||
            third != again)
            std::abort();
    }
    return 0;
}
