/*
 * Runs a command line through popen, drains its output and decodes its wait status; fsdeploy runs
 * are built on top of that.
 */
#include "tests/support/fsdeploy_process.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

std::string fsdeploy_binary() {
    const char* dir = std::getenv("FSD_BIN_DIR");
    return std::string(dir != nullptr ? dir : FSD_BINARY_DIR "/bin") + "/fsdeploy";
}

fsdeploy_result run_shell(const std::string& command) {
    fsdeploy_result r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    const int status = pclose(p);
    // An exit code of 3 reaches this line as wait status 768 on Linux.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

fsdeploy_result run_fsdeploy(const std::string& args) {
    return run_shell(fsdeploy_binary() + " " + args + " 2>&1");
}
