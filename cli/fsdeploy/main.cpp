// fsdeploy: packs directory trees into packages and installs, verifies and
// removes them through the file-system plug-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/fsdeploy/db_commands.h"
#include "cli/fsdeploy/definition_commands.h"
#include "cli/fsdeploy/example.h"
#include "cli/fsdeploy/packer.h"
#include "cli/fsdeploy/runner.h"
#include "cli/fsdeploy/undo.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/net/http_text.h"
#include "engine/run/configuration.h"
#include "engine/run/trace.h"

namespace {

// The one place the program's version is kept.
#ifndef FSD_VERSION
#define FSD_VERSION "0.1.0"
#endif
#ifndef FSD_INSTALL_LIBDIR
// A build that installs its libraries elsewhere, in lib64 for example, defines this itself.
// default_plugin() joins it to the installation's prefix, so the value has to be relative.
#define FSD_INSTALL_LIBDIR "lib"
#endif
constexpr const char* fsdeploy_version = FSD_VERSION;

// One row of the option table, used both to parse and to print help. Whether `value` is null
// decides if main takes the next word of the command line as the option's value, so a wrong null
// here shifts every word that follows.
struct option_info {
    const char* name;
    const char* value;  // what the value stands for; null: a flag
    const char* help;
};

// One table serves all commands; which command accepts which option is kept in `commands`.
// "--version" stands here with a value for the sake of pack alone, as main catches it earlier for
// the other commands. "-h" is also caught before any lookup and is listed only so that
// option_lines() can print it.
const option_info all_options[] = {
    {"-0", nullptr, "store the files instead of deflating them"},
    {"--remove-extraneous", nullptr,
     "installing removes what the target holds that the package does not name"},
    {"--follow-links", nullptr, "pack what symbolic links lead to instead of the links"},
    {"--name", "N", "the package's name (default: the package file's name without its extension)"},
    {"--base", "OLD.fsp", "a delta package against the package OLD.fsp"},
    {"--base-dir", "DIR", "a delta package against the tree DIR"},
    {"--inventory", "FILE", "write the files' inventory records to FILE (JSON lines)"},
    {"--version", "V", "the package's version (default: 1.0)"},
    {"--transactional", nullptr, "stage every file in the service area first, then commit"},
    {"--break-at", "OFFSET,...", "simulate a package stream that breaks at these offsets"},
    {"--plugin", "PATH", "the plug-in library (default: libfsobjects.so in lib/ beside bin/)"},
    {"--working-dir", "DIR",
     "service control file, check and restart files (default: /var/lib/fsdeploy; "
     "not root: $XDG_STATE_HOME/fsdeploy)"},
    {"--staging-dir", "DIR",
     "the service area, relative DIR from the current directory (default: below each "
     "volume's root; not root: beside the target)"},
    {"--remote-root", "DIR", "remote sources are read beneath DIR only (default: the target)"},
    {"--config", "FILE", "configuration file (name = value lines)"},
    {"--trace", "LEVEL", "trace level from 0 (off) to 9"},
    {"--trace-file", "FILE", "where the trace goes"},
    {"--retries", "N", "a broken download is asked for again up to N times in a row (default: 5)"},
    {"--retry-wait", "SECONDS",
     "the wait before the first retry, doubled for each next (default: 1)"},
    {"--stall-timeout", "SECONDS",
     "a connection that brings no byte for this long is dropped and resumed (default: 30)"},
    {"--header", "'NAME: VALUE'", "an HTTP header sent with every request (repeatable)"},
    {"--cacert", "FILE", "trust the certificate authorities in FILE (PEM) instead of the system's"},
    {"--insecure", nullptr, "do not verify the server's TLS certificate"},
    {"--reinstall", nullptr, "install the version that is installed already once more"},
    {"--replace-files", nullptr, "overwrite existing files that belong to no package"},
    {"--force", nullptr,
     "also install over files of other packages (they pass to this one) and unowned files"},
    {"-o", "PACKAGE", "the package file to write"},
    {"--var", "NAME=VALUE", "set the package variable NAME (repeatable; over the definition's)"},
    {"--source", nullptr, "also print the build side (the sources and how to build the objects)"},
    {"--definition-only", nullptr, "print the tree's definition instead of packing it"},
    {"--undo-package", "FILE",
     "write the undo package of this install to FILE (default: undo/NAME.fsp in the working "
     "directory, for fsdeploy undo)"},
    {"-q", nullptr, "print only errors"},
    {"-v", nullptr, "print more detail (verify: every file, not only those that differ)"},
    {"-h", nullptr, "this help (also --help)"},
};

// Matches the whole word only: there are no abbreviations, and "--name=x" finds nothing because a
// value has to be a word of its own. The pointer leads into the static table and stays valid for
// the whole run; null means the option is unknown.
const option_info* find_option(const std::string& name) {
    for (const option_info& o : all_options)
        if (name == o.name)
            return &o;
    return nullptr;
}

// One row per command, from which the usage texts and the check in takes() are both drawn. A new
// command needs a row here and a branch in main that runs it.
struct command_info {
    const char* name;
    const char* operands;
    const char* summary;
    // Each name must also stand in all_options, because option_lines() uses the result of
    // find_option() without testing it. "-q", "-v" and "-h" are left out, since takes() and
    // command_usage() add them for every command.
    std::vector<std::string> options;
};

// Has to stay above `commands`: that table calls with_run_options() while static objects are being
// initialized, and within one source file this happens in the order of definition. Moved below,
// the vector would be read before it is constructed.
const std::vector<std::string> run_option_names = {
    "--plugin", "--working-dir", "--staging-dir", "--remote-root", "--config",
    "--trace",  "--trace-file",  "--retries",     "--retry-wait",  "--stall-timeout",
    "--header", "--cacert",      "--insecure",
};

// Takes the command's own options by value and appends the shared ones, so the help of a command
// lists its own options first.
std::vector<std::string> with_run_options(std::vector<std::string> own) {
    own.insert(own.end(), run_option_names.begin(), run_option_names.end());
    return own;
}

// The order of the rows is the order in general_usage(). Operands are only shown, not checked,
// from here; main and the functions it calls count them.
const command_info commands[] = {
    {"pack",
     "PACKAGE SOURCE_DIR | SOURCE_DIR --definition-only",
     "packs the tree SOURCE_DIR (files, directories, symbolic links as links and files with "
     "several names as hard links; special files are left out, each with a warning) into "
     "PACKAGE, or prints the tree's definition",
     {"-0", "--name", "--version", "--base", "--base-dir", "--inventory", "--remove-extraneous",
      "--follow-links", "--plugin", "--definition-only"}},
    {"build",
     "DEFINITION -o PACKAGE",
     "builds PACKAGE from the text definition DEFINITION (sources relative to its directory, "
     "destinations relative to the install target)",
     {"-o", "--var", "--plugin"}},
    {"show",
     "PACKAGE",
     "prints the definition of the package file PACKAGE: what it installs or removes where "
     "(with --source also what it was built from)",
     {"--source", "--plugin"}},
    {"undo", "NAME",
     "puts back what the last install of the package NAME replaced and removes what it added",
     with_run_options({})},
    {"rebuild",
     "OLD_PACKAGE PACKAGE",
     "writes PACKAGE anew from OLD_PACKAGE alone (no tree needed): the same file, byte for byte",
     {"--plugin"}},
    {"install", "PACKAGE TARGET_DIR",
     "installs PACKAGE (a file, an http:// or https:// URL, or - for standard input) into "
     "TARGET_DIR, directly or transactionally",
     with_run_options({"--transactional", "--break-at", "--reinstall", "--replace-files", "--force",
                       "--undo-package"})},
    {"verify", "PACKAGE TARGET_DIR",
     "compares TARGET_DIR with PACKAGE and lists the files that are missing or differ",
     with_run_options({})},
    {"remove", "NAME [TARGET_DIR] | PACKAGE TARGET_DIR",
     "removes what the installed package NAME owns (TARGET_DIR may be left out when it is "
     "installed in one place), or the files of the package file PACKAGE",
     with_run_options({})},
    {"list", "", "lists the installed packages", {"--working-dir", "--config"}},
    {"info",
     "NAME|PACKAGE [TARGET_DIR]",
     "shows the record of an installed package, or what a package file would install",
     {"--working-dir", "--config", "--plugin"}},
    {"files",
     "NAME [TARGET_DIR]",
     "lists the paths an installed package owns",
     {"--working-dir", "--config"}},
    {"owner",
     "PATH...",
     "names the installed package that owns each PATH",
     {"--working-dir", "--config"}},
    {"recover",
     "[TARGET_DIR]",
     "finishes or rolls back the runs that a process which died left unfinished",
     {"--working-dir", "--config", "--trace", "--trace-file"}},
    {"example",
     "",
     "packs, installs, verifies and removes a small tree in a temporary directory",
     {"--plugin", "--config", "--trace", "--trace-file"}},
};

// Null for an unknown name, which main turns into a usage error. As with options, only the full
// name matches.
const command_info* find_command(const std::string& name) {
    for (const command_info& c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Tells whether the command accepts the option. The three common options are answered here and not
// from the table, so a row need not repeat them.
bool takes(const command_info& c, const std::string& option) {
    return option == "-h" || option == "-q" || option == "-v" ||
           std::find(c.options.begin(), c.options.end(), option) != c.options.end();
}

// The numbers are written out by hand and have to be kept in step with exit_status, whose values
// main returns.
const char* exit_statuses =
    "exit status:\n"
    "  0  success\n"
    "  1  verify found differences\n"
    "  2  usage error (bad option, missing argument, unknown command)\n"
    "  3  the run failed: nothing or not all was done (the messages say which)\n";

// Formats one help line per name, in the order given. Every name must be known to find_option(),
// whose null result is not tested for.
std::string option_lines(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        const option_info* o = find_option(name);
        std::string left = "  " + name + (o->value != nullptr ? std::string(" ") + o->value : "");
        // Pads the left column to 26 characters, but keeps at least two blanks before the help
        // text. "  -q" is 4 long and grows to 26, while "  --stall-timeout SECONDS" is 25 long and
        // grows to 27, so its help starts one column further right.
        left.resize(std::max<size_t>(left.size() + 2, 26), ' ');
        text += left + o->help + "\n";
    }
    return text;
}

std::string usage_line(const command_info& c) {
    // Commands without operands, such as list, have an empty string there; the test keeps a
    // trailing blank off their line.
    return std::string("fsdeploy ") + c.name + " [OPTIONS]" + (*c.operands ? " " : "") + c.operands;
}

// Used for --help, for a call without arguments and behind the message about an unknown command,
// so it returns the text and leaves the choice of stream to the caller.
std::string general_usage() {
    std::string text = "usage:\n";
    for (const command_info& c : commands)
        text += "  " + usage_line(c) + "\n";
    text += "  fsdeploy --version\n";
    text += "options of install, verify and remove:\n" + option_lines(run_option_names);
    text += "options of every command:\n";
    text += option_lines({"-q", "-v", "-h"});
    text += "fsdeploy COMMAND --help lists the options of COMMAND.\n";
    return text + exit_statuses;
}

// Lists the command's own options and then the three common ones that its row leaves out.
std::string command_usage(const command_info& c) {
    std::string text = "usage: " + usage_line(c) + "\n" + c.summary + "\noptions:\n";
    std::vector<std::string> names = c.options;
    names.insert(names.end(), {"-q", "-v", "-h"});
    return text + option_lines(names) + exit_statuses;
}

// Finds the plug-in in this order: FSD_PLUGIN from the environment, lib/ beside the program's
// bin/, then the installation's library directory. The last path is returned without a test, so a
// missing library shows up only when it is loaded. The option --plugin replaces the result.
std::string default_plugin() {
    if (const char* p = std::getenv("FSD_PLUGIN"))
        return p;
    char self[4096];
    // readlink() writes no terminating zero, so one byte of the buffer is held back for the one
    // added below. Without a readable link there is no directory to start from, and the bare
    // library name has to do.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libfsobjects.so";
    self[n] = '\0';
    // Beside the runtime: lib/ of a build tree, or the library directory
    // of an installation, both relative to bin/.
    const pathname prefix = pathname(std::string(self)).get_parent().get_parent();
    // For a program at /opt/x/bin/fsdeploy the two steps up give /opt/x, and this is
    // /opt/x/lib/libfsobjects.so.
    const pathname built = prefix.join("lib").join("libfsobjects.so");
    if (file(built).exists())
        return built.to_mbcs();
    return prefix.join(FSD_INSTALL_LIBDIR).join("libfsobjects.so").to_mbcs();
}

// The service area's place as the configuration takes it: the path below
// the volume that holds `area` (absolute).
std::string below_its_volume(const pathname& area) {
    // The area itself need not exist yet, so the volume is asked of its nearest existing ancestor.
    const pathname existing = [&] {
        pathname p = area;
        while (!p.is_root() && !p.is_empty() && !file(p).is_directory())
            --p;
        return p;
    }();
    // On the root volume, or when none is found, the whole path is already the path below the
    // root. Otherwise the volume's own path is cut off the front: with the volume /data,
    // /data/srv/area becomes /srv/area. The result keeps its leading slash.
    const pathname volume = existing.get_volume();
    if (volume.is_empty() || volume.is_root())
        return area.to_mbcs();
    return area.to_mbcs().substr(volume.to_mbcs().size());
}

// Defaults for a user other than root, who cannot write /var/lib or the
// root of a volume: the working directory under $XDG_STATE_HOME (or
// ~/.local/state).
void apply_user_defaults() {
    // The effective user counts, as it is the one whose rights decide what can be written. Root
    // keeps the configuration's own defaults.
    if (::geteuid() == 0)
        return;
    std::string state;
    // A relative path in either variable is passed over, since it would make the working directory
    // depend on where the program is started. With HOME=/home/u alone, the result is
    // /home/u/.local/state/fsdeploy.
    if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/')
        state = x;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        state = std::string(home) + "/.local/state";
    // With neither variable usable, working_dir stays as it was and --working-dir or a
    // configuration file can still set it.
    if (!state.empty())
        base_configuration::set_var("working_dir", state + "/fsdeploy");
}

// For a user other than root who named no service area: the nearest
// directory above the target that is on the target's file system and
// writable, so that a transactional install works without options.
void choose_user_staging_area(const std::string& target) {
    // The value ".fsdeploy-service" is read as nobody having chosen an area. A path from
    // --staging-dir does not equal it, because below_its_volume() returns it with a leading slash.
    if (::geteuid() == 0 ||
        base_configuration::get_var("staging_dir").to_mbcs() != ".fsdeploy-service")
        return;
    const pathname absolute = pathname(target).make_absolute();
    pathname dir = absolute;
    // Climbs to the nearest directory that exists, as an install may name a target several levels
    // deep that is still to be made.
    while (!dir.is_root() && !dir.is_empty() && !file(dir).is_directory())
        --dir;
    // The device number found here stands for the target's file system and is what each candidate
    // is compared with. If it cannot be read, the setting is left alone.
    struct stat here {};
    if (::stat(dir.mbcs_str(), &here) != 0)
        return;
    // Above the target: its nearest existing ancestor when it is still to
    // be made, its parent when it exists.
    const bool exists = dir == absolute;
    // With an existing target /srv/app the search starts at /srv, so the area does not land inside
    // the tree being installed. If /srv/app is still missing, `dir` is already /srv and the search
    // starts there too.
    for (pathname p = exists && !dir.is_root() ? dir.get_parent() : dir;; p = p.get_parent()) {
        struct stat st {};
        // A different device means a mount point has been crossed. All directories further up are
        // then out of the question, so the search ends instead of skipping one level.
        if (::stat(p.mbcs_str(), &st) != 0 || st.st_dev != here.st_dev)
            break;
        // Creating an entry in a directory takes both write and search permission on it.
        if (::access(p.mbcs_str(), W_OK | X_OK) == 0) {
            // For a writable /data/apps on the volume /data, the setting becomes
            // /apps/.fsdeploy-service. When the loop ends without reaching this line, the former
            // setting stays.
            base_configuration::set_var("staging_dir",
                                        below_its_volume(p.join(".fsdeploy-service")));
            return;
        }
        // Tested after the directory has been tried, so the root itself is still a candidate;
        // without this test the climb would have no end there.
        if (p.is_root())
            break;
    }
}

// Reads a list such as "1000,5000" into the set and refuses empty parts, signs below zero and
// trailing text. Offsets read before a faulty part remain in `out`, so a caller must not go on
// after false. Repeated offsets collapse into one.
bool parse_offsets(const std::string& text, std::set<long>& out) {
    size_t pos = 0;
    // The comparison includes the end of the text so that the empty part after a trailing comma is
    // still looked at: "1000," sets `pos` to 5, which is the length, and is refused. An empty text
    // is refused the same way.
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

// A number of seconds from `low` on (and below a day); false when `text`
// is none.
bool parse_seconds(const std::string& text, double low, bool low_allowed, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v < 86400.0) and not as v >= 86400.0, because strtod() also accepts "nan", for
    // which every ordering comparison is false; this form refuses it along with infinity. The
    // empty text needs its own test, as it leaves `*end` at the terminating zero.
    if (text.empty() || *end != '\0' || !(v < 86400.0) || v < low || (!low_allowed && v == low))
        return false;
    out = v;
    return true;
}

// Hands the status back so that a caller can report and leave in one return statement.
int fail(const std::string& message, int status) {
    std::cerr << "fsdeploy: " << message << "\n";
    return status;
}

// A usage error of one command: the fault, then how the command is used.
int usage_error(const command_info& c, const std::string& message) {
    std::cerr << "fsdeploy: " << message << "\nusage: " << usage_line(c) << "\n"
              << "(fsdeploy " << c.name << " --help lists its options)\n";
    return exit_status::usage;
}

// Ends a run whose work is done without taking its package apart: a
// verify or an install holds thousands of decoded objects, and freeing them one by one
// (several milliseconds on one processor) only hands back memory that the
// process's end hands back anyway.  The streams are flushed and the static
// objects destroyed as at a normal end (std::exit); only main's locals, the
// package with them, are left to the system.  A sanitizer build returns
// normally instead, so that its leak check still sees every object freed.
#if defined(__SANITIZE_ADDRESS__)
#define FSD_FREES_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer by the macro tested first, Clang through __has_feature. The inner
// #if is nested because a preprocessor without __has_feature could not parse the call, even behind
// a defined() test in the same condition.
#define FSD_FREES_AT_EXIT 1
#endif
#endif

// Returns in a sanitizer build and does not in others, so each caller needs an ordinary way out
// after the call. Whatever must be complete on disk has to be closed before it, because the
// destructors of main's locals do not run.
void end_without_freeing(int status) {
#if defined(FSD_FREES_AT_EXIT)
    (void)status;
#else
    std::cout.flush();
    std::cerr.flush();
    std::exit(status);
#endif
}

// An option as the first pass over the command line recorded it; `value` is empty for a flag.
// Nothing is applied until the whole line has been found free of faults.
struct parsed_option {
    std::string name;
    std::string value;
};

}  // namespace

// Works in two passes: the first sorts the words into options and operands and notes the first
// fault, the second applies the options. The command is then dispatched by name, and what no
// earlier branch has taken runs as an install, verify or remove of a package file.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // Usage goes to standard error here because the call was wrong, but to standard output
        // when it was asked for.
        std::cerr << general_usage();
        return exit_status::usage;
    }
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << general_usage();
        return exit_status::ok;
    }
    if (args[0] == "--version") {
        std::cout << "fsdeploy " << fsdeploy_version << "\n";
        return exit_status::ok;
    }
    const command_info* command = find_command(args[0]);
    if (command == nullptr) {
        const bool option = !args[0].empty() && args[0][0] == '-';
        return fail(
            (option ? "unknown option " : "unknown command ") + args[0] + "\n" + general_usage(),
            exit_status::usage);
    }
    const std::string name = command->name;

    // Read the whole command line first: help wins over any fault in it.
    std::vector<parsed_option> options;
    std::vector<std::string> positional;
    std::optional<std::string> fault;
    bool help = false, version = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help is recognized wherever an option may stand, but not as the value of another option:
        // in "--name -h" the word is consumed below as the name.
        if (a == "-h" || a == "--help") {
            help = true;
            continue;
        }
        // For pack the word falls through to the table and takes the package's version as its
        // value; elsewhere it asks for the program's own version.
        if (a == "--version" && name != "pack") {
            version = true;
            continue;
        }
        // A lone "-" is an operand, since install reads it as standard input.
        if (a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        const option_info* o = find_option(a);
        if (o == nullptr) {
            // value_or() keeps a fault noted earlier, so the message names the first one on the
            // line although reading goes on.
            fault = fault.value_or("unknown option " + a);
            continue;
        }
        // Does not skip the option: its value must still be consumed below, or it would be taken
        // for an operand or an option of its own.
        if (!takes(*command, a)) {
            fault = fault.value_or("option " + a + " does not apply to " + name);
        }
        parsed_option p{a, ""};
        if (o->value != nullptr) {
            if (i + 1 >= args.size()) {
                fault = fault.value_or("option " + a + " needs a value (" + o->value + ")");
                continue;
            }
            // The next word is the value whatever it looks like, so "--retries -q" makes "-q" the
            // count, which is then refused when the options are applied.
            p.value = args[++i];
        }
        options.push_back(std::move(p));
    }
    if (help) {
        std::cout << command_usage(*command);
        return exit_status::ok;
    }
    if (version) {
        std::cout << "fsdeploy " << fsdeploy_version << "\n";
        return exit_status::ok;
    }
    if (fault)
        return usage_error(*command, *fault);

    run_options run;
    // These defaults are set before the options are applied, so that an option can replace them.
    run.plugin = default_plugin();
    apply_user_defaults();
    pack_options pack;
    db_flags recorded;
    build_options build;
    bool show_source = false, definition_only = false;
    std::string undo_file;
    // Options take effect in the order given. For a single setting such as --name the last one
    // wins, while --var, --header and --break-at add up. A faulty value ends the program at once,
    // after earlier options have been applied but before the command has begun.
    for (const parsed_option& p : options) {
        const std::string& a = p.name;
        const std::string& v = p.value;
        if (a == "-q" || a == "-v")
            run.verbosity = a == "-q" ? 0 : 2;
        else if (a == "-0")
            pack.store = true;
        else if (a == "--remove-extraneous")
            pack.remove_extraneous = true;
        else if (a == "--follow-links")
            pack.follow_links = true;
        else if (a == "--transactional")
            run.transactional = true;
        else if (a == "--reinstall")
            recorded.reinstall = true;
        else if (a == "--replace-files")
            recorded.replace_files = true;
        else if (a == "--force")
            recorded.force = true;
        else if (a == "--name")
            pack.name = v;
        else if (a == "--base" || a == "--base-dir" || a == "--inventory")
            (a == "--base"       ? pack.base
             : a == "--base-dir" ? pack.base_dir
                                 : pack.inventory) = pathname(v).make_absolute().to_mbcs();
        else if (a == "--version")
            pack.version = v;
        else if (a == "--plugin")
            run.plugin = v;
        else if (a == "-o")
            build.package = v;
        else if (a == "--source")
            show_source = true;
        else if (a == "--definition-only")
            definition_only = true;
        else if (a == "--undo-package")
            undo_file = v;
        else if (a == "--var") {
            std::pair<std::string, std::string> variable;
            if (!parse_variable(v, variable))
                return usage_error(*command, "option --var wants NAME=VALUE, not \"" + v + "\"");
            build.variables.push_back(std::move(variable));
        } else if (a == "--remote-root")
            run.remote_root = v;
        else if (a == "--working-dir")
            base_configuration::set_var("working_dir", v);
        else if (a == "--staging-dir")
            // The place itself, a relative one taken from the current
            // directory; the configuration keeps it as the path below its
            // volume's root.
            base_configuration::set_var("staging_dir",
                                        below_its_volume(pathname(v).make_absolute()));
        else if (a == "--trace-file")
            base_configuration::set_var("trace_file", v);
        else if (a == "--trace") {
            // Exactly one digit is accepted, so "10" and the empty string are refused.
            if (v.size() != 1 || v[0] < '0' || v[0] > '9')
                return usage_error(*command,
                                   "option --trace wants a level from 0 to 9, not \"" + v + "\"");
            base_configuration::set_var("trace_level", v);
        } else if (a == "--break-at") {
            if (!parse_offsets(v, run.breaks))
                return usage_error(*command, "option --break-at wants offsets such as 1000,5000");
        } else if (a == "--retries") {
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The upper limit also keeps the cast to int in range: strtol() returns LONG_MAX for a
            // number too large for it, which is refused here. An empty text would otherwise pass
            // as 0.
            if (v.empty() || *end != '\0' || n < 0 || n > 1000)
                return usage_error(
                    *command, "option --retries wants a count from 0 to 1000, not \"" + v + "\"");
            run.http.retries = static_cast<int>(n);
        } else if (a == "--retry-wait") {
            if (!parse_seconds(v, 0.0, true, run.http.retry_wait))
                return usage_error(*command,
                                   "option --retry-wait wants seconds such as 1 or 0.5, "
                                   "not \"" +
                                       v + "\"");
        } else if (a == "--stall-timeout") {
            if (!parse_seconds(v, 0.0, false, run.http.stall_timeout))
                return usage_error(
                    *command, "option --stall-timeout wants seconds above 0, not \"" + v + "\"");
        } else if (a == "--header") {
            std::string why;
            if (!is_valid_header(v, why))
                return usage_error(*command, "option --header: " + why);
            run.http.headers.push_back(v);
        } else if (a == "--cacert") {
            run.http.cacert = v;
        } else if (a == "--insecure") {
            run.http.insecure = true;
        } else if (a == "--config") {
            std::string why;
            // An unreadable file is a failed run and not a usage error, so the status differs from
            // that of the faults around it.
            if (!base_configuration::load(pathname(v), &why))
                return fail("cannot read the configuration " + v + ": " + why, exit_status::failed);
        }
    }
    // Waits until all options are applied, because the trace level and file may be set by options
    // in any order.
    trace::configure();
    // What errors-only leaves out goes nowhere.
    std::ostream nowhere(nullptr);
    std::ostream& out = run.verbosity == 0 ? nowhere : std::cout;

    if (name == "example") {
        if (!positional.empty())
            return usage_error(*command, "example takes no arguments");
        return run_example(run.plugin, out, std::cerr);
    }
    if (name == "build") {
        if (positional.size() != 1 || build.package.empty())
            return usage_error(*command, "build wants DEFINITION -o PACKAGE");
        build.definition = positional[0];
        build.plugin = run.plugin;
        return build_command(build, out, std::cerr);
    }
    if (name == "show") {
        if (positional.size() != 1)
            return usage_error(*command, "show wants PACKAGE");
        // Writes to standard output even with -q, since the definition is the result that was
        // asked for.
        return show_command({positional[0], run.plugin, show_source}, std::cout, std::cerr);
    }
    // Must come before the general pack branch: this form has one operand, the source tree, where
    // that branch insists on two.
    if (name == "pack" && definition_only) {
        if (positional.size() != 1)
            return usage_error(*command, "pack --definition-only wants SOURCE_DIR");
        return definition_only_command(
            {positional[0], run.plugin, pack.name, pack.version, pack.store}, std::cout, std::cerr);
    }
    if (name == "undo") {
        if (positional.size() != 1)
            return usage_error(*command, "undo wants NAME");
        return undo_last_install(positional[0],
                                 pathname(base_configuration::get_var("working_dir")), run, out,
                                 std::cerr);
    }
    if (name == "pack" || name == "rebuild") {
        if (positional.size() != 2)
            return usage_error(*command, name == "pack" ? "pack wants PACKAGE SOURCE_DIR"
                                                        : "rebuild wants OLD_PACKAGE PACKAGE");
        // The two commands name their files in opposite order: pack has the package first and its
        // source second, rebuild has the old package first and the one to write second.
        pack.package = positional[name == "pack" ? 0 : 1];
        pack.source = positional[name == "pack" ? 1 : 0];
        if (pack.name.empty())
            pack.name = default_package_name(pack.package);
        // The package's commands and objects come from the plug-in's
        // factories.
        std::string why;
        if (!factory_registry::instance().load_library(run.plugin, &why))
            return fail("cannot load the plug-in " + run.plugin + ": " + why, exit_status::failed);
        // Warnings are left out with -q, as the rest but errors.
        std::ostream& warnings = run.verbosity == 0 ? nowhere : std::cerr;
        std::string error;
        // Ends the process with success when called, so the packer may call it only once the
        // package is completely written. In a sanitizer build it returns, and the status below is
        // used.
        pack.when_packed = [] { end_without_freeing(exit_status::ok); };
        const int status = name == "pack" ? pack_tree(pack, out, warnings, error)
                                          : rebuild_package(pack, out, std::cerr, error);
        if (status != 0)
            return fail(error, exit_status::failed);
        return exit_status::ok;
    }
    // The operands are passed too, because the name alone does not decide: remove takes either an
    // installed package's name or a package file. What is not claimed here goes on to work with a
    // package file.
    if (is_db_command(name, positional)) {
        if (const std::optional<std::string> fault = db_usage_fault(name, positional))
            return usage_error(*command, *fault);
        return run_db_command(name, positional, run, std::cout, std::cerr);
    }
    if (positional.size() != 2)
        return usage_error(*command, name + " wants PACKAGE TARGET_DIR");
    run.package = positional[0];
    run.target = positional[1];
    // Done before the target is created below. For a missing /home/u/a/b the search then starts at
    // /home/u; afterwards it would start at /home/u/a, a directory that this install itself made.
    choose_user_staging_area(run.target);
    // Any other name would end up as a removal here, so a new command must be dispatched further
    // up.
    run.command = name == "install"  ? run_command::install
                  : name == "verify" ? run_command::verify
                                     : run_command::remove;

    // The working directory must exist before any object needs it.
    pathname work(base_configuration::get_var("working_dir"));
    if (!file(work).is_directory() && !file(work).mk_tree())
        return fail("cannot create the working directory " + work.to_mbcs() +
                        " (set it with --working-dir)",
                    exit_status::failed);
    if (name == "install") {
        // The undo package of the install, taken before it changes anything.
        auto undo_path = std::make_shared<pathname>();
        // The hook is stored in `run`, so it captures a copy of the target and does not refer back
        // to `run`. `undo_path` is shared with after_changes, which needs the path but cannot work
        // it out before the package's name is known.
        run.before_changes = [undo_file, work, target = run.target, undo_path](
                                 cm_package& p, env* confined, std::string& error) {
            const pathname path = undo_file.empty()
                                      ? undo_package_path(work, p.get_name().to_mbcs())
                                      : pathname(undo_file).make_absolute();
            *undo_path = path;
            // The path may hold the undo package of an earlier install of the same name, so that
            // one is moved out of the way before the new one is written. If writing fails,
            // settling with false treats the run as one that changed nothing.
            set_aside_undo_package(path);
            if (make_undo_package(p, target, path, confined, error))
                return true;
            settle_undo_package(path, false);
            return false;
        };
        // A run that changed nothing leaves the undo package of the run
        // before it in place.
        run.after_changes = [undo_path](bool changed) { settle_undo_package(*undo_path, changed); };
    }
    // Only an install may create its target; for verify and remove a missing one is left as it is.
    if (name == "install" && !file(pathname(run.target)).is_directory() &&
        !file(pathname(run.target)).mk_tree())
        return fail("cannot create the target " + run.target, exit_status::failed);

    // A package that changed on the server before the run changed anything
    // is taken again from its start, a bounded number of times.
    for (int round = 0;; ++round) {
        package_run package(run);
        std::string error;
        const bool opened = package.open(error);
        // The chain runs nothing when opening failed. A verify's status passes through unchanged,
        // so differences found end the program with 1.
        const int status =
            !opened             ? exit_status::failed
            : name == "install" ? run_recorded(name, package, run, recorded, std::cout, std::cerr)
            : name == "verify"  ? package.verify(std::cout, std::cerr)
                                : run_recorded(name, package, run, recorded, std::cout, std::cerr);
        // An install's database is closed and its undo package settled by
        // now.
        if (opened && (name == "verify" || name == "install") && !package.may_start_again())
            end_without_freeing(status);
        // `opened` is not tested, so a package that changed while it was being opened is taken
        // again as well. Once the rounds are used up, the last status is returned.
        if (package.may_start_again() && round < run.http.retries) {
            std::cerr << "fsdeploy: the package changed on the server before anything was "
                         "changed here; starting again with the new package\n";
            continue;
        }
        // `error` is filled by open() alone; verify and run_recorded() are given standard error
        // for their own messages.
        return opened ? status : fail(error, exit_status::failed);
    }
}
