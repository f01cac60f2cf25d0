// Passing over a file's archive entry without installing it.
#include "engine/archive/unzipping_channel.h"
#include "engine/run/cm_package.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"

namespace {
// Size of a data descriptor with its signature, which follows the data of
// every entry of a package archive.
constexpr long descriptor_size = 16;
}  // namespace

int cm_file::skip_data() {
    TRACE_SCOPE("cm_file::skip_data");
    if (_remote != 0) {
        TRACE_I("the file is remote ; so no skip to perform");
        return TRACE_RETURN(RC_OK);
    }
    unzipping_channel* reader = _package != nullptr ? _package->get_reader() : nullptr;
    if (reader == nullptr) {
        log_message(82);
        TRACE_E("failure reading next entry in the packgae");
        return TRACE_RETURN(RC_FAILED);
    }
    TRACE_I(" bytes read after the header are %ld", reader->get_bytes_read());

    bool have_entry = false;
    int method = 0;
    long long size = 0;
    long after_header = 0;
    if (zip_entry* entry = reader->get_next_entry()) {
        TRACE_I("size= %ld", static_cast<long>(entry->get_size()));
        TRACE_I("compressed_size= %ld", static_cast<long>(entry->get_compressed_size()));
        have_entry = true;
        method = entry->get_method();
        size = entry->get_size();
        after_header = reader->get_bytes_read();
        TRACE_I("bytes read after the header are %ld", after_header);
        unsigned char scratch[4096];
        while (reader->read(scratch, static_cast<int>(sizeof scratch)) != -1) {
        }
    }

    const int err = reader->get_error();
    if (err == 0)
        return TRACE_RETURN(RC_OK);
    if (err == CHANNEL_NETWORK_ERROR) {
        // A stored entry of known size ends at a known offset: the engine can
        // resume the stream right after it.
        if (have_entry && method == 0 && size >= 0) {
            TRACE_I("stored");
            const long next = after_header + static_cast<long>(size) + descriptor_size;
            reader->set_bytes_read(next);
            TRACE_I("network error bytes_read= %ld", next);
            TRACE_I("setting skipping flag");
            _package->set_skipping(1);
            _package->set_current_offset(next);
        } else {
            TRACE_I("compressed");
        }
        TRACE_E("network error");
        return TRACE_RETURN(RC_NETWORK_ERROR);
    }
    log_message(82);
    TRACE_E("failure reading next entry in the packgae");
    return TRACE_RETURN(RC_FAILED);
}
