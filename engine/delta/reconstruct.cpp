/*
 * Rebuilds a file in a fixed order: delta header, base, temporary file, decoding, close, rename.
 * Each step runs only if the one before it succeeded, and each failure goes through fail, which
 * stores the code and text for get_error and returns -1. Cheap checks on sizes come before the
 * base is loaded, and the temporary file is made only after the base and the result size are
 * accepted. Objects on the stack own the descriptors and the temporary name, so an early return
 * cleans up by itself.
 */
#include "engine/delta/reconstruct.h"

#include <climits>
#include <optional>
#include <vector>

#include "engine/delta/delta_decoder.h"
#include "engine/delta/delta_format.h"
#include "engine/delta/delta_io.h"
#include "engine/files/env.h"
#include "engine/files/file.h"

namespace {

std::string with_path(const char* what, const pathname& path, int error) {
    std::string text = what;
    text += " '";
    text += path.mbcs_str();
    text += "'";
    // The number is an errno value; 0 means that no system call failed, and the suffix is left
    // out.
    if (error != 0) {
        text += ": ";
        text += std::to_string(error);
    }
    return text;
}

// The temporary result: removed unless it was renamed onto the target.
class temporary_result {
  public:
    explicit temporary_result(pathname path) : _path(std::move(path)) {}
    ~temporary_result() {
        if (!_kept)
            file(_path).remove(0);
    }
    temporary_result(const temporary_result&) = delete;
    temporary_result& operator=(const temporary_result&) = delete;
    const pathname& path() const { return _path; }
    // Call only after the rename succeeded; from then on the destructor leaves the path alone.
    void keep() { _kept = true; }

  private:
    pathname _path;
    bool _kept = false;
};

}  // namespace

Reconstruct::Reconstruct() = default;
Reconstruct::~Reconstruct() = default;

long Reconstruct::get_error(std::string& text) const {
    text = _text.substr(0, 128);
    return _error;
}

void Reconstruct::deinit() {
    _error = 0;
    _text.clear();
}

int Reconstruct::fail(long code, const std::string& text) {
    _error = code;
    _text = text;
    return -1;
}

int Reconstruct::delta_reconstruction(const pathname& base, const pathname& target,
                                      const pathname& delta) {
    using namespace fsdelta;
    // Clears the previous outcome, so a successful run leaves code 0 and an empty text.
    deinit();
    env_file delta_file;
    uint64_t delta_size = 0;
    if (!delta_file.open_read(delta) || !delta_file.size(delta_size))
        return fail(DELTA_INPUT_UNREADABLE,
                    with_path("cannot read the delta", delta, delta_file.error()));
    file_input input(delta_file, delta_size);
    header h;
    std::string detail;
    long rc = read_delta_header(input, h, detail);
    if (rc != DELTA_OK)
        return fail(rc, detail);
    // The sign is tested first, because a negative _expected cast to unsigned would become a huge
    // size.
    if (_expected >= 0 && h.result_size != static_cast<uint64_t>(_expected))
        return fail(DELTA_UNEXPECTED_SIZE, "the delta rebuilds " + std::to_string(h.result_size) +
                                               " bytes, the file is " + std::to_string(_expected));

    // The base: its size first, so that nothing is allocated for a base
    // that cannot match.
    env_file base_file;
    uint64_t base_size = 0;
    if (!base_file.open_read(base) || !base_file.size(base_size))
        return fail(DELTA_BASE_UNREADABLE,
                    with_path("cannot read the base", base, base_file.error()));
    if (base_size != h.base_size)
        return fail(DELTA_BASE_SIZE_MISMATCH,
                    with_path("the base is not the file the delta was made against", base, 0));
    byte_buffer base_bytes;
    uint32_t base_crc = 0;
    bool too_large = false;
    // The header's size is the limit, so a base that grew since the check above comes back as
    // too_large and is reported as a size mismatch, not as a read error.
    if (!base_file.read_all(base_bytes, h.base_size, base_crc, too_large))
        return fail(too_large ? DELTA_BASE_SIZE_MISMATCH : DELTA_BASE_UNREADABLE,
                    with_path("cannot read the base", base, base_file.error()));
    // From here on only the copy in memory is used, so the target may even be the base's own path.
    base_file.close();
    if (base_crc != h.base_crc)
        return fail(DELTA_BASE_CRC_MISMATCH,
                    with_path("the base is not the file the delta was made against", base, 0));
    if (h.result_size > _max_result)
        return fail(DELTA_TOO_LARGE, "the result would be " + std::to_string(h.result_size) +
                                         " bytes, more than allowed");

    // The temporary file goes into the target's directory so that the rename stays within one file
    // system; across two it would fail.
    const pathname dir = target.get_parent();
    std::optional<pathname> name = file::get_temp_name(dir, ustring("nf"), 1, 0666);
    if (!name)
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("no temporary file for the result in", dir, last_error()));
    // Declared before the output file, so on an early return the descriptor is closed first and
    // the name is removed after.
    temporary_result result(*name);
    env_file out;
    if (!out.open_write(result.path()))
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("cannot write the result", result.path(), out.error()));
    file_sink sink(out);
    rc = apply_delta(h, base_bytes.data(), base_bytes.size(), base_crc, input, sink, _max_result,
                     detail);
    // The sink reports a failed write only as false; the error number is in the output file, so
    // the text is rebuilt from there.
    if (rc == DELTA_OUTPUT_FAILED)
        detail = with_path("cannot write the result", result.path(), out.error());
    if (rc != DELTA_OK)
        return fail(rc, detail);
    // Some file systems report a failed write only at close, so this must succeed before the
    // target is replaced.
    if (!out.close_checked())
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("cannot write the result", result.path(), out.error()));
    // Rename replaces an existing target in one step: a reader opening it sees the old file or the
    // complete new one.
    if (env::current()->rename(result.path().mbcs_str(), target.mbcs_str()) != 0)
        return fail(DELTA_OUTPUT_FAILED,
                    with_path("cannot rename the result to", target, last_error()));
    result.keep();
    // A result of 3221225472 bytes returns 2147483647, so the value cannot turn negative and look
    // like a failure.
    return h.result_size > static_cast<uint64_t>(INT_MAX) ? INT_MAX
                                                          : static_cast<int>(h.result_size);
}
