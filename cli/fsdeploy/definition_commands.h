// The commands of fsdeploy that work with text definitions
// (engine/text/): build, show, and pack --definition-only.
//
// build DEFINITION -o PACKAGE [--var NAME=VALUE]...
//   Reads the definition (sources relative to the definition's directory
//   unless absolute; destinations relative to the install target, that is
//   below "$(target)", unless absolute or starting with "$("), gives the
//   package the variables of --var (over those of the definition), loads
//   every command (a directory with descend_dirs or a pattern expands into
//   commands for its source tree) and writes the package file.
// show PACKAGE [--source]
//   Prints the package's definition: the destination side (what is
//   installed or removed where), or with --source the build side too, which
//   build turns into an equivalent package again.
// pack SOURCE_DIR --definition-only
//   Prints the definition of the package pack would make of the tree: its
//   directory, expanded into a section for every file and directory.
//
// Each returns an exit status (exit_status in runner.h); faults of the
// definition are printed as "error NNN: text" lines naming line and key.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct build_options {
    std::string definition;
    std::string package;
    std::string plugin;
    std::vector<std::pair<std::string, std::string>> variables;  // --var
};

struct show_options {
    std::string package;
    std::string plugin;
    bool source = false;
};

struct definition_only_options {
    std::string source;  // the tree
    std::string plugin;
    std::string name = "package";
    std::string version = "1.0";
    bool store = false;
};

int build_command(const build_options& options, std::ostream& out, std::ostream& err);
int show_command(const show_options& options, std::ostream& out, std::ostream& err);
int definition_only_command(const definition_only_options& options, std::ostream& out,
                            std::ostream& err);

// "NAME=VALUE" of --var; false when there is no "=" or no name.
bool parse_variable(const std::string& text, std::pair<std::string, std::string>& out);
