// Runs the fsdeploy front end as a separate process, as a user would.
#pragma once

#include <string>

struct fsdeploy_result {
    int status = -1;     // exit status; -1 when fsdeploy did not exit normally
    std::string output;  // standard output and standard error
};

// Runs "fsdeploy ARGS" from the build's bin directory (FSD_BIN_DIR when set),
// with the arguments passed through the shell as they stand.
fsdeploy_result run_fsdeploy(const std::string& args);
