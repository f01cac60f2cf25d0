#include "cli/fsdeploy/package_pieces.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "cli/fsdeploy/parallel_for.h"
#include "engine/codec/codec.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"

namespace {

// Commands encoded as one range: about 13 KB of encoding for a file, enough
// that joining the ranges costs little, few enough that the threads share
// the work evenly.
constexpr size_t range_size = 16;
// Commands that pay for a thread of their own.
constexpr size_t commands_per_thread = 512;

// The fields of the package's head (package_codec.h), in the order
// encode_package writes them.
void encode_head(encoder& e, const cm_package& package, size_t command_count) {
    const auto& vars = package.get_variables().all();
    e.encode_integer_field(1, package_format_version);
    e.encode_string_field(2, package.get_name());
    e.encode_string_field(3, package.get_version());
    e.encode_integer_field(4, static_cast<int>(vars.size()));
    e.encode_integer_field(5, static_cast<int>(command_count));
    int i = 0;
    for (const auto& [name, value] : vars) {
        e.encode_string_field(10 + 2 * i, name);
        e.encode_string_field(10 + 2 * i + 1, value);
        ++i;
    }
}

}  // namespace

bool encode_package_in_pieces(const cm_package& head, size_t count, const command_maker& command_at,
                              std::vector<std::string>& pieces, std::string& error) {
    if (head.get_variables().all().size() > static_cast<size_t>(package_max_variables)) {
        error = "the package has too many variables";
        return false;
    }
    if (count > static_cast<size_t>(INT32_MAX - package_first_command_field)) {
        error = "the package has too many commands";
        return false;
    }
    // Every range is encoded apart, its fields only, into a string sized
    // at once like the last range of the same thread (ranges are much
    // alike), so that it seldom grows.
    const size_t ranges = (count + range_size - 1) / range_size;
    std::vector<std::string> encoded(ranges);
    std::vector<char> failed(ranges, 0);
    std::vector<size_t> last_size(parallel_for_threads, 0);
    parallel_for(ranges, commands_per_thread / range_size, [&](size_t r, unsigned slot) {
        encoder e(encoder::fields_only);
        e.reserve(last_size[slot] + last_size[slot] / 8);
        const size_t end = std::min(count, (r + 1) * range_size);
        std::unique_ptr<cm_command> made;
        for (size_t i = r * range_size; i < end; ++i) {
            const cm_command* c = command_at(i, made);
            if (c == nullptr)
                failed[r] = 1;
            else if (failed[r] == 0)
                e.encode_object_field(package_first_command_field + static_cast<int>(i), c);
            made.reset();
        }
        if (!e.ok())
            failed[r] = 1;
        encoded[r] = e.take();
        last_size[slot] = encoded[r].size();
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        error = "the package's commands cannot be encoded (nested too deeply?)";
        return false;
    }
    encoder e;
    encode_head(e, head, count);
    if (!e.ok()) {
        error = "the package's head cannot be encoded";
        return false;
    }
    encoded.insert(encoded.begin(), e.take());
    pieces = std::move(encoded);
    return true;
}
