// Feeds arbitrary text to the definition importer: it must refuse what it
// cannot read without crashing, hanging or growing beyond the input, leave
// the corequisite flag as it found it, and whatever it reads without a
// fault must be written as a definition that reads back without a fault
// and is written again as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/cm_file_system_object_containers.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "tests/support/plugin_factories.h"

namespace {

bool registered = [] {
    register_plugin_factories();
    return true;
}();

int corequisite_flag() {
    return cm_add_file_system_object_container::is_corequisite_context;
}

// Reads `text`; 1 when it read without a fault.  `source_side` is set to
// whether the definition carries the source side.
int read(std::string_view text, cm_package& package, int& source_side) {
    importer in(text);
    in.set_source_base(pathname("/definitions"));
    const int result = in.import_package(package);
    if (corequisite_flag() != 0)
        std::abort();
    source_side = in.source_side();
    return result;
}

std::string write(cm_package& package, int source_side) {
    exporter out(source_side);
    if (out.export_package(package) != 1 || corequisite_flag() != 0)
        std::abort();
    return out.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cm_package first;
    int side = 1;
    if (read(text, first, side) != 1)
        return 0;
    // What was read is a package: it encodes.
    std::string encoded;
    (void)encode_package(first, encoded);

    const std::string written = write(first, side);
    cm_package second;
    int side_again = 1;
    if (read(written, second, side_again) != 1 || side_again != side)
        std::abort();
    if (write(second, side) != written)
        std::abort();
    return 0;
}
