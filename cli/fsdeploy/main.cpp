// fsdeploy: packs directory trees into packages and installs, verifies and
// removes them through the file-system plug-in.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/fsdeploy/example.h"
#include "cli/fsdeploy/packer.h"
#include "cli/fsdeploy/runner.h"
#include "engine/files/file.h"
#include "engine/run/configuration.h"
#include "engine/run/trace.h"

namespace {

const char* usage =
    "usage:\n"
    "  fsdeploy pack [-0] [--name N] [--version V] PACKAGE SOURCE_DIR\n"
    "  fsdeploy install [--transactional] [--break-at OFFSET,...] PACKAGE TARGET_DIR\n"
    "  fsdeploy verify PACKAGE TARGET_DIR\n"
    "  fsdeploy remove PACKAGE TARGET_DIR\n"
    "  fsdeploy example\n"
    "common options:\n"
    "  --plugin PATH        the plug-in library (default: lib/libfsobjects.so beside bin/)\n"
    "  --working-dir DIR    service control file, check and restart files\n"
    "  --staging-dir DIR    service area below each volume's root\n"
    "  --remote-root DIR    remote sources are read beneath DIR only (default: the target)\n"
    "  --config FILE        configuration file (name = value lines)\n"
    "  --trace LEVEL        trace level (0 = off); --trace-file FILE\n"
    "exit status:\n"
    "  0  success\n"
    "  1  verify found differences\n"
    "  2  usage error (bad option, missing argument, unknown command)\n"
    "  3  the run failed: nothing or not all was done (the messages say which)\n";

std::string default_plugin() {
    if (const char* p = std::getenv("FSD_PLUGIN"))
        return p;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libfsobjects.so";
    self[n] = '\0';
    pathname bin = pathname(std::string(self)).get_parent();
    return bin.get_parent().join("lib").join("libfsobjects.so").to_mbcs();
}

bool parse_offsets(const std::string& text, std::set<long>& out) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string part =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        char* end = nullptr;
        long v = std::strtol(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0' || v < 0)
            return false;
        out.insert(v);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

int fail(const std::string& message, int status = exit_status::usage) {
    std::cerr << "fsdeploy: " << message << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << usage;
        return args.empty() ? exit_status::usage : exit_status::ok;
    }
    std::string command = args[0];
    run_options run;
    run.plugin = default_plugin();
    pack_options pack;
    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= args.size())
                return nullptr;
            (void)what;
            return &args[++i];
        };
        const std::string* v = nullptr;
        if (a == "-0") {
            pack.store = true;
        } else if (a == "--transactional") {
            run.transactional = true;
        } else if (a == "--name" || a == "--version" || a == "--plugin" || a == "--working-dir" ||
                   a == "--staging-dir" || a == "--config" || a == "--trace" ||
                   a == "--trace-file" || a == "--break-at" || a == "--remote-root") {
            if ((v = value(a.c_str())) == nullptr)
                return fail("option " + a + " needs a value");
            if (a == "--name")
                pack.name = *v;
            if (a == "--version")
                pack.version = *v;
            if (a == "--plugin")
                run.plugin = *v;
            if (a == "--remote-root")
                run.remote_root = *v;
            if (a == "--working-dir")
                base_configuration::set_var("working_dir", *v);
            if (a == "--staging-dir")
                base_configuration::set_var("staging_dir", *v);
            if (a == "--trace")
                base_configuration::set_var("trace_level", *v);
            if (a == "--trace-file")
                base_configuration::set_var("trace_file", *v);
            if (a == "--config") {
                std::string why;
                if (!base_configuration::load(pathname(*v), &why))
                    return fail("cannot read the configuration " + *v + ": " + why,
                                exit_status::failed);
            }
            if (a == "--break-at" && !parse_offsets(*v, run.breaks))
                return fail("--break-at wants offsets such as 1000,5000");
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return fail("unknown option " + a + "\n" + usage);
        } else {
            positional.push_back(a);
        }
    }
    trace::configure();

    if (command == "example") {
        if (!positional.empty())
            return fail("example takes no arguments");
        return run_example(run.plugin, std::cout, std::cerr);
    }
    if (command == "pack") {
        if (positional.size() != 2)
            return fail(std::string("pack wants PACKAGE SOURCE_DIR\n") + usage);
        pack.package = positional[0];
        pack.source = positional[1];
        std::string error;
        if (pack_tree(pack, std::cout, error) != 0)
            return fail(error, exit_status::failed);
        return exit_status::ok;
    }
    if (command != "install" && command != "verify" && command != "remove")
        return fail("unknown command " + command + "\n" + usage);
    if (positional.size() != 2)
        return fail(command + " wants PACKAGE TARGET_DIR\n" + usage);
    run.package = positional[0];
    run.target = positional[1];
    run.command = command == "install"  ? run_command::install
                  : command == "verify" ? run_command::verify
                                        : run_command::remove;

    // The working directory must exist before any object needs it.
    pathname work(base_configuration::get_var("working_dir"));
    if (!file(work).is_directory() && !file(work).mk_tree())
        return fail("cannot create the working directory " + work.to_mbcs() +
                        " (set it with --working-dir)",
                    exit_status::failed);
    if (command == "install" && !file(pathname(run.target)).is_directory() &&
        !file(pathname(run.target)).mk_tree())
        return fail("cannot create the target " + run.target, exit_status::failed);

    package_run package(run);
    std::string error;
    if (!package.open(error))
        return fail(error, exit_status::failed);
    int status = command == "install"  ? package.install(std::cout)
                 : command == "verify" ? package.verify(std::cout)
                                       : package.remove(std::cout);
    package.print_messages(std::cerr);
    return status;
}
