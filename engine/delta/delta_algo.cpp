/*
 * Builds a delta file from a base and a version, choosing the encoder by size. The base is read
 * whole in either case; the version is read whole for the matched encoder and streamed for the
 * prefixed one. Both encoders write through one sink on the delta file. Failures pass through
 * fail, which keeps the code and text until the next run or deinit.
 */
#include "engine/delta/delta_algo.h"

#include <atomic>
#include <vector>

#include "engine/archive/crc.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/delta_io.h"
#include "engine/files/env.h"

namespace {

// Copied by the constructor, so a change reaches only objects made afterwards.
std::atomic<uint64_t> process_match_limit{HPCPDeltaAlgo::default_match_limit};

// Reads the version of a prefixed delta from its file.
class file_version : public fsdelta::version_source {
  public:
    explicit file_version(fsdelta::env_file& f) : _file(f) {}
    long long read(void* buffer, size_t n) override { return _file.read(buffer, n); }

  private:
    fsdelta::env_file& _file;
};

// An error of 0 leaves the number out: the text ends after the quoted path, where error 2 would
// add ": 2".
std::string with_path(const char* what, const pathname& path, int error) {
    std::string text = what;
    text += " '";
    text += path.mbcs_str();
    text += "'";
    if (error != 0) {
        text += ": ";
        text += std::to_string(error);
    }
    return text;
}

}  // namespace

HPCPDeltaAlgo::HPCPDeltaAlgo() : _match_limit(process_match_limit.load()) {}
HPCPDeltaAlgo::~HPCPDeltaAlgo() = default;

void HPCPDeltaAlgo::set_default_match_limit(uint64_t bytes) {
    process_match_limit.store(bytes);
}

uint64_t HPCPDeltaAlgo::get_default_match_limit() {
    return process_match_limit.load();
}

long HPCPDeltaAlgo::get_error(std::string& text) const {
    text = _text.substr(0, 128);
    return _error;
}

void HPCPDeltaAlgo::deinit() {
    _error = 0;
    _text.clear();
}

// Returns the code it stores, so a caller can record the failure and leave in one statement.
int HPCPDeltaAlgo::fail(long code, const std::string& text) {
    _error = code;
    _text = text;
    return static_cast<int>(code);
}

int HPCPDeltaAlgo::delta_compression(const pathname& base, const pathname& version,
                                     const pathname& delta) {
    using namespace fsdelta;
    deinit();
    _method = 0;
    env_file base_file, version_file, delta_file;
    uint64_t base_size = 0, version_size = 0;
    if (!base_file.open_read(base) || !base_file.size(base_size))
        return fail(DELTA_BASE_UNREADABLE,
                    with_path("cannot read the base", base, base_file.error()));
    if (!version_file.open_read(version) || !version_file.size(version_size))
        return fail(DELTA_VERSION_UNREADABLE,
                    with_path("cannot read the version", version, version_file.error()));
    // Checked before the delta is opened, so a refused base leaves an existing delta file
    // untouched.
    if (base_size > max_base_size)
        return fail(DELTA_TOO_LARGE, with_path("the base is too large", base, 0));

    // The delta file is written as a file of its own (never through a link).
    int fd = env::current()->open(delta.mbcs_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(DELTA_OUTPUT_FAILED, with_path("cannot write the delta", delta, last_error()));
    env::current()->close(fd);
    if (!delta_file.open_write(delta))
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("cannot write the delta", delta, delta_file.error()));
    file_sink sink(delta_file);

    byte_buffer base_bytes;
    uint32_t base_crc = 0;
    bool too_large = false;
    if (!base_file.read_all(base_bytes, max_base_size, base_crc, too_large))
        return fail(too_large ? DELTA_TOO_LARGE : DELTA_BASE_UNREADABLE,
                    with_path("cannot read the base", base, base_file.error()));

    std::string detail;
    long rc = DELTA_OK;
    // Both sizes must fit, and a size equal to the limit still does. With the default of 256 MiB,
    // a 300 MiB base and a 1 MiB version take the prefixed branch.
    if (base_size <= _match_limit && version_size <= _match_limit) {
        byte_buffer version_bytes;
        uint32_t version_crc = 0;
        if (!version_file.read_all(version_bytes, _match_limit, version_crc, too_large))
            return fail(DELTA_VERSION_UNREADABLE,
                        with_path("cannot read the version", version, version_file.error()));
        rc = encode_matched(base_bytes.data(), base_bytes.size(), version_bytes.data(),
                            version_bytes.size(), _options, sink, detail);
        _method = 1;
    } else {
        // Nothing has been read from the version file yet, so the source starts at its first byte.
        file_version source(version_file);
        rc = encode_prefixed(base_bytes.data(), base_bytes.size(), base_crc, source, version_size,
                             _options, sink, detail);
        _method = 2;
    }
    // The method was set before the result was known, so it is taken back when the encoder fails.
    if (rc != DELTA_OK) {
        _method = 0;
        return fail(rc, detail);
    }
    // Closing counts as part of writing: success is reported only once it has worked.
    if (!delta_file.close_checked())
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("cannot write the delta", delta, delta_file.error()));
    return 0;
}
