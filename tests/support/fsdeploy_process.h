// Runs the fsdeploy front end as a separate process, as a user would.
#pragma once

#include <string>

struct fsdeploy_result {
    int status = -1;     // exit status; -1 when the command did not exit normally
    std::string output;  // what it wrote (standard error too, when redirected to it)
};

// The fsdeploy program of the build (in FSD_BIN_DIR when that is set).
std::string fsdeploy_binary();
// Runs `command` through the shell and collects its standard output.
fsdeploy_result run_shell(const std::string& command);
// Runs "fsdeploy ARGS 2>&1", with the arguments passed through the shell as
// they stand.
fsdeploy_result run_fsdeploy(const std::string& args);
