#include "tests/support/fsdeploy_process.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

fsdeploy_result run_fsdeploy(const std::string& args) {
    fsdeploy_result r;
    const char* dir = std::getenv("FSD_BIN_DIR");
    const std::string bin = dir != nullptr ? dir : FSD_BINARY_DIR "/bin";
    const std::string command = bin + "/fsdeploy " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        r.output.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
