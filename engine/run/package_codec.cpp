/*
 * Converts a package to and from a string of numbered fields: format version, name, version, two
 * counts, then the variables and the top-level commands. The counts tell the decoder how many
 * variable pairs and commands to ask for, so both directions must use the same numbering. Decoding
 * gathers everything in local objects and touches the package only after the last command has been
 * read, so a decoding error reported here leaves it as it was.
 */
#include "engine/run/package_codec.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"

namespace {

constexpr int field_format = 1;
constexpr int field_name = 2;
constexpr int field_version = 3;
constexpr int field_variable_count = 4;
constexpr int field_command_count = 5;
// Variables take two fields each, name then value: variable 0 uses 10 and 11, variable 3 uses 16
// and 17.
constexpr int first_variable_field = 10;

// Returns false so that callers can report and leave in one statement; `error` may be null.
bool fail(std::string* error, const std::string& reason) {
    if (error != nullptr)
        *error = reason;
    return false;
}

}  // namespace

bool encode_package(const cm_package& package, std::string& out, std::string* error) {
    const auto& vars = package.get_variables().all();
    if (vars.size() > static_cast<size_t>(package_max_variables))
        return fail(error, "the package has too many variables");
    const command_list& commands = package.get_commands();
    // Keeps the field number of the last command within an int.
    if (commands.count() > static_cast<size_t>(INT32_MAX - package_first_command_field))
        return fail(error, "the package has too many commands");

    encoder e;
    e.encode_integer_field(field_format, package_format_version);
    e.encode_string_field(field_name, package.get_name());
    e.encode_string_field(field_version, package.get_version());
    e.encode_integer_field(field_variable_count, static_cast<int>(vars.size()));
    e.encode_integer_field(field_command_count, static_cast<int>(commands.count()));
    int i = 0;
    for (const auto& [name, value] : vars) {
        e.encode_string_field(first_variable_field + 2 * i, name);
        e.encode_string_field(first_variable_field + 2 * i + 1, value);
        ++i;
    }
    i = 0;
    for (const cm_command* c = commands.first(); c != nullptr; c = c->get_next(), ++i)
        e.encode_object_field(package_first_command_field + i, c);
    // The encoder is checked once, after all fields are written; `out` is assigned only if it
    // succeeded.
    if (!e.ok())
        return fail(error, "the package's commands cannot be encoded (nested too deeply?)");
    out = e.take();
    return true;
}

bool decode_package(const std::string& data, cm_package& package, std::string* error,
                    const package_decode_options& options) {
    decoder d(data);
    int format = 0;
    // A failed decode with the decoder still ok() means that the field is absent; otherwise the
    // data itself is bad and d.error() says how. The checks below make the same distinction.
    if (!d.decode_integer_field(field_format, format))
        return fail(error, d.ok() ? "not a package: no package format version"
                                  : "not a package: " + d.error());
    if (format != package_format_version)
        return fail(error, "unsupported package format version " + std::to_string(format) +
                               " (this program reads version " +
                               std::to_string(package_format_version) + ")");
    ustring name, version;
    int variables = 0, count = 0;
    if (!d.decode_string_field(field_name, name) ||
        !d.decode_string_field(field_version, version) ||
        !d.decode_integer_field(field_variable_count, variables) ||
        !d.decode_integer_field(field_command_count, count))
        return fail(error, d.ok() ? "the package lacks its name, version or counts" : d.error());
    // The counts come from the data, so they are checked before they drive the loops and the field
    // arithmetic.
    if (variables < 0 || variables > package_max_variables || count < 0 ||
        count > INT32_MAX - package_first_command_field)
        return fail(error, "the package's counts are out of range");

    variable_list vars;
    for (int i = 0; i < variables; ++i) {
        ustring key, value;
        if (!d.decode_string_field(first_variable_field + 2 * i, key) ||
            !d.decode_string_field(first_variable_field + 2 * i + 1, value))
            return fail(error,
                        d.ok() ? "variable " + std::to_string(i) + " is missing" : d.error());
        vars.set(key, value);
    }
    // Holds the values offered for substitution in the commands. The caller's variables are set
    // after the package's own, and they stay out of `vars`, so the package does not receive them.
    variable_list substituted;
    if (options.substitute_variables || options.variables != nullptr) {
        if (options.substitute_variables)
            substituted = vars;
        if (options.variables != nullptr)
            for (const auto& [key, value] : options.variables->all())
                substituted.set(key, value);
        // Set only now, after the name, version and variables have been read, so it affects just
        // the commands. The decoder is given the list's address, so the list must stay alive while
        // they are decoded.
        d.set_variables(&substituted);
    }

    std::vector<std::unique_ptr<cm_command>> commands;
    for (int i = 0; i < count; ++i) {
        codable* value = nullptr;
        if (!d.decode_object_field(package_first_command_field + i, value))
            return fail(error, d.ok() ? "command " + std::to_string(i) + " is missing"
                                      : "command " + std::to_string(i) + ": " + d.error());
        // Owns the decoded object until it is known to be a command, so that one of another type
        // is deleted on the error return. The cast also gives null for a null value, and the
        // message tells the two cases apart.
        std::unique_ptr<codable> owned(value);
        auto* c = dynamic_cast<cm_command*>(value);
        if (c == nullptr)
            return fail(error, "command " + std::to_string(i) +
                                   (value == nullptr ? " is null or could not be decoded"
                                                     : " is not a command"));
        owned.release();
        commands.emplace_back(c);
    }

    package.set_name(name);
    package.set_version(version);
    for (const auto& [key, value] : vars.all())
        package.get_variables().set(key, value);
    // Appended in their encoded order, after any commands the package already holds; nothing is
    // cleared first.
    for (auto& c : commands)
        package.add_command(std::move(c));
    return true;
}
