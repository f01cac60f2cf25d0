/*
 * Turns text definitions into packages and packages back into text. The three commands share one
 * path: the plug-in is loaded first, since the objects of a package come from its factory, then a
 * cm_package is filled from a definition or a package file, and then it is written or exported.
 * build and pack --definition-only both go through read_and_load, which imports the text, sets
 * variables, places destinations and loads the commands, in that order. A step that fails prints
 * its reason to the error stream and ends the command with a failure status, so build writes no
 * package from a definition that did not load.
 */
#include "cli/fsdeploy/definition_commands.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "cli/fsdeploy/package_file.h"
#include "cli/fsdeploy/package_writer.h"
#include "cli/fsdeploy/runner.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_composite_command.h"
#include "engine/run/cm_package.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "engine/text/text_syntax.h"

namespace {

bool load_plugin(const std::string& plugin, std::ostream& err) {
    std::string why;
    if (factory_registry::instance().load_library(plugin, &why))
        return true;
    err << "fsdeploy: cannot load the plug-in " << plugin << ": " << why << "\n";
    return false;
}

void print_messages(const spmessage& messages, std::ostream& err) {
    for (const message_entry& m : messages.entries())
        err << "error " << spmessage::format(m) << "\n";
}

// Every object of a command tree, the root directories of containers
// included, in tree order.
template <typename F>
void for_each_object(const command_list& list, F&& f) {
    // A container's root directory is visited before the container's own object, and both before
    // the children. The recursion reaches nested containers too, so `f` also sees objects that are
    // not at the top level.
    for (cm_command* c = list.first(); c != nullptr; c = c->get_next()) {
        if (auto* container = dynamic_cast<cm_object_container*>(c)) {
            if (cm_command* root = container->get_root(); root != nullptr && root->get_object())
                f(*root->get_object());
        }
        if (cm_object* o = c->get_object())
            f(*o);
        if (const command_list* children = c->get_children())
            for_each_object(*children, f);
    }
}

// Destinations relative to the install target go below "$(target)".
bool place_below_target(cm_package& package, std::string& error) {
    const ustring target = ustring("$(") + ustring(target_variable) + ustring(")");
    bool ok = true;
    for_each_object(package.get_commands(), [&](cm_object& o) {
        const pathname d = destination_of(o);
        // The test for emptiness comes first because d[0] needs a character. A destination such as
        // "/etc/app" or "$(home)/x" stays as written, while "bin/tool" ends up below "$(target)".
        // An empty destination is not exempt: it is placed as well.
        if (!d.is_empty() && (d[0] == u'/' || d.starts_with(ustring("$("))))
            return;
        pathname placed(target);
        placed += d;
        // A result of 0 means the object refused the key. The walk has no early exit, so the
        // remaining objects are still placed, and with several refusals `error` names the last
        // one.
        if (o.set_definition(ustring("destination"), placed) == 0) {
            error = "the plug-in's " + std::string(o.codable_name()) + " takes no destination";
            ok = false;
        }
    });
    return ok;
}

// What a package adds (files and directories) and removes.
std::string summary(const cm_package& package) {
    size_t files = 0;
    size_t directories = 0;
    size_t removals = 0;
    // Walks the whole tree in sequence rather than the top level alone, so commands made by
    // expanding a directory are counted.
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        // A command without an object installs and removes nothing itself, so it stays out of the
        // counts.
        if (c->get_object() == nullptr)
            continue;
        const std::string id = c->codable_name();
        // The order of the tests matters: a class whose name holds both "Remove" and "Directory"
        // counts as a removal. Whatever matches neither word counts as a file.
        if (id.find("Remove") != std::string::npos)
            ++removals;
        else if (id.find("Directory") != std::string::npos)
            ++directories;
        else
            ++files;
    }
    // One file, two directories and no removals give "1 file and 2 directories"; three removals
    // would add ", 3 removals".
    std::string text = std::to_string(files) + (files == 1 ? " file" : " files") + " and " +
                       std::to_string(directories) +
                       (directories == 1 ? " directory" : " directories");
    if (removals != 0)
        text += ", " + std::to_string(removals) + (removals == 1 ? " removal" : " removals");
    return text;
}

bool read_definition(const std::string& path, std::string& text, std::ostream& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err << "fsdeploy: cannot read the definition " << path << "\n";
        return false;
    }
    std::ostringstream all;
    // An empty file gives an empty text and still returns true; whether that is a sound definition
    // is left to the importer.
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Reads `text` into `package` and loads its commands.  0, or an exit
// status with what went wrong printed.
int read_and_load(const std::string& text, const std::string& shown, const pathname& base,
                  const std::vector<std::pair<std::string, std::string>>& variables,
                  cm_package& package, std::ostream& err) {
    importer in(text);
    // Has to be set before the import, which resolves relative sources against it.
    in.set_source_base(base);
    package.set_operation_name(ustring("prepare"));
    if (in.import_package(package) == 0) {
        print_messages(in.messages(), err);
        err << "fsdeploy: " << shown << " is not a sound definition: nothing was built\n";
        return exit_status::failed;
    }
    // Set after the import, so that these values win over those the definition gives, and before
    // the commands are loaded, so that loading sees them.
    for (const auto& [name, value] : variables)
        package.get_variables().set(ustring(name), ustring(value));
    std::string error;
    // Done before loading: a directory expands into further commands then, and its own destination
    // must already be below the target.
    if (!place_below_target(package, error)) {
        err << "fsdeploy: " << error << "\n";
        return exit_status::failed;
    }
    for (cm_command* c = package.get_commands().first(); c != nullptr; c = c->get_next()) {
        c->load_command(0);
        // load_command reports through the command's result, so that is checked after each call.
        // The first failure stops the loop and leaves later commands unloaded.
        if (c->get_result() != 0) {
            print_messages(package.get_messages(), err);
            err << "fsdeploy: cannot load " << c->get_name().to_mbcs() << " of " << shown << "\n";
            return exit_status::failed;
        }
    }
    return 0;
}

}  // namespace

bool parse_variable(const std::string& text, std::pair<std::string, std::string>& out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c", and "A=" gives
    // an empty value. `out` is left untouched when the text is refused.
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

int build_command(const build_options& o, std::ostream& out, std::ostream& err) {
    if (!load_plugin(o.plugin, err))
        return exit_status::failed;
    std::string text;
    if (!read_definition(o.definition, text, err))
        return exit_status::failed;
    cm_package package;
    // Made absolute before taking the parent, since a bare file name has no directory part of its
    // own.
    const pathname base = pathname(o.definition).make_absolute().get_parent();
    if (const int status = read_and_load(text, o.definition, base, o.variables, package, err))
        return status;
    std::string error;
    if (!write_package_file(package, pathname(o.package), error)) {
        print_messages(package.get_messages(), err);
        err << "fsdeploy: " << error << "\n";
        return exit_status::failed;
    }
    out << "built " << summary(package) << " into " << o.package << "\n";
    return exit_status::ok;
}

int show_command(const show_options& o, std::ostream& out, std::ostream& err) {
    if (!load_plugin(o.plugin, err))
        return exit_status::failed;
    cm_package package;
    std::string error;
    if (!read_package_file(pathname(o.package), package, error)) {
        err << "fsdeploy: " << error << "\n";
        return exit_status::failed;
    }
    exporter text(o.source ? 1 : 0);
    const int written = text.export_package(package);
    // Printed before the result is looked at, so the text produced so far appears even when the
    // command then fails.
    out << text.text();
    if (written == 0) {
        err << "fsdeploy: a command of " << o.package << " has no text form\n";
        return exit_status::failed;
    }
    return exit_status::ok;
}

int definition_only_command(const definition_only_options& o, std::ostream& out,
                            std::ostream& err) {
    if (!load_plugin(o.plugin, err))
        return exit_status::failed;
    // The absolute path goes into the definition as its location, which is why read_and_load can
    // be given an empty base below.
    const pathname tree = pathname(o.source).make_absolute();
    if (!file(tree).is_directory()) {
        err << "fsdeploy: not a directory: " << o.source << "\n";
        return exit_status::failed;
    }
    // The directory as pack defines it, expanded by loading it.
    const std::string definition = "package = " + text_syntax::quote(ustring(o.name)) + "\n" +
                                   "version = " + text_syntax::quote(ustring(o.version)) + "\n" +
                                   "add_directory\n"
                                   "  location = " +
                                   text_syntax::quote(tree) + "\n" + "  destination = \"$(" +
                                   target_variable + ")\"\n" +
                                   "  descend_dirs = y\n  compute_crc = y\n  verify_crc = y\n" +
                                   "  compression_method = " + (o.store ? "0" : "8") + "\nend\n";
    cm_package package;
    if (const int status = read_and_load(definition, o.source, pathname(), {}, package, err))
        return status;
    // The build side is included, so the output names its sources and build can read it.
    exporter text(1);
    text.export_package(package);
    out << text.text();
    return exit_status::ok;
}
