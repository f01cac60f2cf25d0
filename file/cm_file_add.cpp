// cm_file::add in every phase, and the operations it is built from.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/archive/compressing_channel.h"
#include "engine/archive/compressor.h"
#include "engine/archive/crc.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/channels/token_input_channel.h"
#include "engine/channels/translate_input_channel.h"
#include "engine/files/env.h"
#include "engine/files/fd_guard.h"
#include "engine/files/file.h"
#include "engine/files/text_file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "engine/run/trace.h"
#include "engine/strings/util.h"
#include "file/cm_file.h"
#include "file/durable_rename.h"
#include "file/file_write_behind.h"
#include "file/piece_buffer.h"
#include "objects/phase_path.h"
#include "service/check_file.h"
#include "service/staging_path.h"
#include "streams/buffered_input_channel.h"
#include "streams/buffered_output_channel.h"
#include "streams/composite_input_channel.h"

namespace {

// Every file written or read during installation passes through buffers of
// this size; copies move pieces of chunk_size bytes.
constexpr int buffer_size = 20480;
constexpr int chunk_size = 4096;
// copy_stream moves larger pieces: one write for each of them.
constexpr int copy_piece = 65536;

// The phases of add and its steps trace as add itself: their lines carry
// add's name, and only add writes entry and exit lines.
struct add_trace {
    const char* function() const { return "cm_file::add"; }
};

// The most bytes an object's entry may hold.  Plain data is the file as
// declared; data translated to UTF-8 when it was packed can take up to four
// bytes for each declared one, and a delta up to the whole file again plus
// its instructions.
long long entry_limit(int32_t declared, int translate, uint32_t base_crc) {
    const long long size = declared > 0 ? declared : 0;
    if (base_crc != 0)
        return 2 * size + 65536;
    return translate != 0 ? 4 * size + 4096 : size;
}

pathname working_dir() {
    return pathname(base_configuration::get_var("working_dir"));
}

}  // namespace

// The CRC-32 of what the open file `fd` holds, read from its start through
// the descriptor: the check of the written file without opening it again.
// `size` is what was written.  Each read asks for one byte more than is
// left, so a file read whole needs no further read to find its end, and a
// file that grew meanwhile shows its extra bytes.  The reads are
// positioned (pread): no seek back to the start first.  False when the
// file cannot be read.
bool crc_through_descriptor(int fd, long long size, uint32_t& crc) {
    env* e = env::current();
    // One piece holds most files whole; it is kept for the next file.
    constexpr size_t piece = 256 * 1024;
    const piece_buffer buffer(piece);
    uint32_t value = crc32_initial;
    long long done = 0;
    for (;;) {
        const long long left = size > done ? size - done : 0;
        const size_t want =
            left < static_cast<long long>(piece) ? static_cast<size_t>(left) + 1 : piece;
        const ssize_t n = e->pread(fd, buffer.get(), want, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        value = crc32_update(value, buffer.get(), static_cast<size_t>(n));
        done += n;
        if (static_cast<size_t>(n) < want && done == size)
            break;
    }
    crc = value;
    return true;
}

int cm_file::add(int phase) {
    TRACE_SCOPE("cm_file::add");
    TRACE_I("source file  %s ", _source.mbcs_str());
    TRACE_I("target file  %s ", _destination.mbcs_str());
    TRACE_I("Remote flag is : %d", _remote);
    // The working copy has no service path and no restart file.  It is
    // made only by the phases that act through it (a copy per file costs
    // every one of its strings).
    int rc = RC_OK;
    switch (phase) {
        case PHASE_EXECUTE:
            rc = add_execute();
            break;
        case PHASE_PREPARE: {
            if (write_behind* behind =
                    _package != nullptr ? _package->get_write_behind() : nullptr) {
                // The staging may be left to a worker: the copy that stages
                // the file then lives as long as that work.
                auto copy = std::make_unique<cm_file>(*this);
                rc = add_prepare(*copy);
                if (rc == RC_PENDING)
                    finish_staging_behind(*behind->newest(), std::move(copy), *this);
                break;
            }
            cm_file copy(*this);
            rc = add_prepare(copy);
            break;
        }
        case PHASE_COMMIT:
            // A rename commits the staged file; only the copy in its place
            // (add_commit's last resort) works on a copy of the object.
            rc = add_commit(*this);
            break;
        case PHASE_BEFORE_REBOOT:
            rc = before_reboot_action(0) != 0 ? RC_OK : RC_FAILED;
            break;
        case PHASE_AFTER_REBOOT: {
            cm_file copy(*this);
            rc = add_after_reboot(copy);
            break;
        }
        case PHASE_EXECUTE_END:
            if (_temporary != 0) {
                TRACE_I("\n the flag _temporary is set ");
                rc = remove(PHASE_EXECUTE);
            }
            break;
        case PHASE_PREPARE_END:
            break;
        case PHASE_COMMIT_END:
            rc = add_commit_end();
            break;
        case PHASE_BACKUP:
            rc = add_backup();
            break;
        default:
            TRACE_W("failure , bad phase");
            break;
    }
    return TRACE_RETURN(rc);
}

int cm_file::create_parent_dirs() {
    const add_trace trace_scope_{};
    TRACE_I("_create_dirs flag is set");
    TRACE_I("attempting to create intermediate directories");
    pathname parent = _destination.get_parent();
    file dir(parent);
    if (dir.mk_tree() != 0)
        return 1;
    const int err = dir.get_error();
    TRACE_E("error creating '%s'. errno = %d", parent.mbcs_str(), err);
    log_system_error(25, parent, err);
    return 0;
}

int cm_file::add_execute() {
    const add_trace trace_scope_{};
    cm_package* pkg = _package;
    _installed_crc_known = false;
    // The check left the look for locks to the work that writes the file:
    // when there is none after all, it is made here, before anything.
    const bool probe_left = std::exchange(_lock_probe_left, false);
    if (probe_left && !writes_behind() && refuse_if_locked()) {
        skip_data();
        return RC_LOCKED;
    }

    // 1. A locked destination cannot be moved aside here; try to write it.
    if (_rename_if_locked != 0 && file(_destination).is_locked(0) != 0) {
        if (rename_locked_file() == 0) {
            TRACE_W("Rename of locked file failed. Hope it can be overridden...");
        }
    }

    // 2. Parent directories (or, for plain data, when the destination's
    // open finds them missing).  The entry is passed over on every early
    // failure so that the following objects find their own entries.
    const bool parents_on_open = makes_parents_on_open();
    if (_create_dirs != 0 && !parents_on_open && create_parent_dirs() == 0) {
        skip_data();
        return RC_FAILED;
    }

    // 3. Delta preparation.
    if (prepare_delta_reconstruction() != 0) {
        TRACE_E("error preparing delta reconstruction");
        skip_data();
        return RC_FAILED;
    }

    // A remote source is checked before the destination is opened: opening
    // truncates it, and a source that cannot be read must not cost the file
    // that is there.
    if (_remote != 0) {
        if (load_source_attributes() == 0) {
            TRACE_E("error getting source file attrs on file %s,rc=%d", _source.mbcs_str(), 0);
            cleanup_delta_reconstruction();
            return RC_FAILED;
        }
        if (file(_source).is_locked(1) != 0) {
            log_message(116, _source);
            cleanup_delta_reconstruction();
            return RC_FAILED;
        }
    }

    // 4. Output.  `out` is declared after `fout`, so it is released first.
    // Data installed as packed is checked against the entry's CRC: the
    // destination is opened for reading too, so that the check reads it
    // back through the same descriptor.
    const bool check_through_fd = _compute_crc != 0 && _remote == 0 && _translate == 0 &&
                                  _substitute_variables == 0 && _base_crc == 0;
    // Plain data may be read whole here and written by a worker while the
    // next objects are read.  The worker also opens the destination (a
    // staged copy's too: a staging path it finds taken is settled when the
    // work is taken back, write_entry).
    write_behind* behind = writes_behind() ? pkg->get_write_behind() : nullptr;
    const int open_mode = (check_through_fd ? file_output_channel::own_readable : 0) |
                          (_exclusive_output ? file_output_channel::exclusive : 0);
    std::unique_ptr<file_output_channel> fout;
    // Opens the destination into `fout`: RC_OK, or what add gives when it
    // cannot be opened (the entry passed over when it is still unread).
    auto open_destination = [&](bool entry_unread) -> int {
        if (!open_making_parents(fout, open_mode)) {
            if (entry_unread)
                skip_data();
            return RC_FAILED;
        }
        if (fout->get_error() == 0)
            return RC_OK;
        if (_exclusive_output && fout->get_errno() == EEXIST) {
            // The staging path is taken: the caller settles it and comes
            // back, so the entry stays unread.
            cleanup_delta_reconstruction();
            fout->close();
            return staging_path_taken;
        }
        const int code = fout->get_error();
        _error = 1;
        TRACE_E("error creating a file_output_channel instance");
        if (pkg == nullptr || !pkg->any_lock_deferral()) {
            TRACE_I("add the message !!!");
            log_channel_error(25, _destination, code, fout->get_errno());
        } else {
            TRACE_W("the file should be locked and will be moved later !!!");
        }
        if (entry_unread)
            skip_data();
        cleanup_delta_reconstruction();
        fout->close();
        return RC_FAILED;
    };
    if (behind == nullptr) {
        if (const int rc = open_destination(true); rc != RC_OK)
            return rc;
    }
    // Data left to a worker goes to the destination in one write.
    std::unique_ptr<buffered_output_channel> out;
    if (behind == nullptr)
        out = std::make_unique<buffered_output_channel>(fout.get(), buffer_size);

    // 5. Input.  `reader` is the archive reader that delivers the entry (it
    // belongs to the package); `filters` owns what was built on top of it.
    unzipping_channel* reader = nullptr;
    std::unique_ptr<input_channel> filters;
    input_channel* in = nullptr;
    token_input_channel* token = nullptr;
    file_input_channel* restart_in = nullptr;  // owned by the resumed reader

    if (_remote == 0 && pkg != nullptr && pkg->get_connected() != 0 && _restart_flag != 0) {
        // 5.1 Resume from the restart file, then the package stream.
        TRACE_I("connected + restart");
        _restart_flag = 0;
        auto restart_channel = std::make_unique<file_input_channel>(_restart_file);
        input_channel* raw = pkg->get_raw_stream();
        unzipping_channel* old_reader = pkg->get_reader();
        if (_restart_entry == nullptr || raw == nullptr || old_reader == nullptr) {
            cleanup_delta_reconstruction();
            TRACE_I(" connected + restart... error");
            return RC_FAILED;
        }
        _restart_entry->set_name(ustring("restart_entry"));
        TRACE_I("restart file=%s", _restart_file.mbcs_str());
        if (restart_channel->get_error() != 0) {
            cleanup_delta_reconstruction();
            TRACE_I(" connected+restart. error opening restart file");
            return RC_FAILED;
        }
        restart_in = restart_channel.get();
        auto composite = std::make_unique<composite_input_channel>(restart_channel.release(), raw);
        auto resumed = std::make_unique<unzipping_channel>(composite.release());
        resumed->set_current_entry(*_restart_entry);
        resumed->set_entry_size(_restart_entry->get_size());
        const long n = old_reader->get_bytes_read();
        TRACE_I("bytes read from the network = %ld", n);
        const long l = static_cast<long>(file(_restart_file).get_size());
        TRACE_I("restart_file_len=%ld", l);
        resumed->set_bytes_read(n - l);
        TRACE_I("start file content offset %ld", n - l);
        reader = resumed.get();
        pkg->set_reader(std::move(resumed));
    } else if (_remote == 0) {
        // 5.2 The next entry of the package's reader.
        reader = pkg != nullptr ? pkg->get_reader() : nullptr;
        zip_entry* entry = reader != nullptr ? reader->get_next_entry() : nullptr;
        if (entry == nullptr) {
            TRACE_E("error getting zip entry from unzipping channel");
            const int err = reader != nullptr ? reader->get_error() : 0;
            if (out)
                out->close();
            out.reset();
            fout.reset();
            // The destination was opened empty for data that never came (or
            // would have been, had it not been left to a worker): it goes,
            // whatever stopped the reader, so no empty file stands in for
            // the one the package holds.
            file dest(_destination);
            if (dest.remove(1) == 0)
                TRACE_E("error deleting '%s'!", _destination.mbcs_str());
            // After the destination went: a base moved aside comes back.
            cleanup_delta_reconstruction();
            if (err == CHANNEL_NETWORK_ERROR) {
                TRACE_E("network error!");
                return RC_NETWORK_ERROR;
            }
            return RC_BAD_PHASE;
        }
    }

    if (_remote == 0) {
        // The entry may deliver no more than the object declares: a package
        // whose data outgrows its definition is refused as it passes it.
        if (pkg == nullptr || pkg->get_bounded_entries() != 0)
            reader->set_entry_limit(entry_limit(_file_size, _translate, _base_crc));
        // Filter chain: translation first, then substitution.  The reader
        // belongs to the package and must survive its filters.
        reader->inhibit(1);
        in = reader;
        if (_substitute_variables == 0) {
            TRACE_I("no  remote and no token substitution");
            if (_translate != 0)
                in = new translate_input_channel(in);
        } else {
            TRACE_I("token substitution required");
            if (_translate != 0)
                in = new translate_input_channel(in);
            token = new token_input_channel(in, &pkg->get_variables());
            in = token;
        }
        if (in != reader)
            filters.reset(in);
    } else {
        // 5.3 A source on this machine, never translated.
        auto* source = new file_input_channel(_source);
        if (_substitute_variables == 0) {
            in = new buffered_input_channel(source, buffer_size);
        } else {
            TRACE_I("token substitution required");
            token =
                new token_input_channel(source, pkg != nullptr ? &pkg->get_variables() : nullptr);
            in = token;
        }
        filters.reset(in);
    }

    // 6. Copy: the entry read whole and left to a worker, or copied here.
    TRACE_I("\n unzipping file %s ", _destination.mbcs_str());
    long long written = 0;
    if (behind != nullptr && in == reader) {
        const size_t size = static_cast<size_t>(_file_size);
        // One byte more than declared: the reader refuses data beyond the
        // declared size, so the loop ends at the entry's end.
        written_data data;
        data.bytes = behind->take_buffer(size + 1, data.capacity);
        size_t n = 0;
        while (n < size + 1) {
            const int r = in->read(data.bytes.get() + n,
                                   static_cast<int>(std::min<size_t>(size + 1 - n, INT_MAX)));
            if (r < 0)
                break;
            n += static_cast<size_t>(r);
        }
        if (in->get_error() == 0 && n <= size) {
            zip_entry* entry = reader->get_current_entry();
            const uint32_t entry_crc = entry != nullptr ? entry->get_crc() : 0;
            entry_write how;
            how.open_mode = open_mode;
            how.quiet_open_failure = pkg->any_lock_deferral();
            how.check_through_fd = check_through_fd;
            how.probe_lock = probe_left;
            behind->post(make_file_written_behind(*this, *behind, std::move(fout), how,
                                                  std::move(data), n, entry_crc),
                         n);
            return RC_PENDING;
        }
        // The entry broke off: what arrived is written here, as a copy
        // would have written it, and the failure is handled below.  A
        // locked destination is left as it is.
        if (probe_left && refuse_if_locked())
            return RC_LOCKED;
        if (!fout) {
            if (const int rc = open_destination(false); rc == staging_path_taken) {
                // Another staging holds the path, and the entry is half
                // read: it cannot be staged again, so it fails here.
                log_channel_error(25, _destination, in->get_error());
                return RC_FAILED;
            } else if (rc != RC_OK) {
                return rc;
            }
        }
        out = std::make_unique<buffered_output_channel>(fout.get(), buffer_size);
        check_file marker(_destination, 1);
        marker.create();
        if (n > 0)
            out->write(data.bytes.get(), static_cast<int>(n));
        out->flush();
        if (in->get_error() == CHANNEL_READ_ERROR)
            log_message(233, _source);
        written = static_cast<long long>(n);
    } else {
        if (!out)
            out = std::make_unique<buffered_output_channel>(fout.get(), buffer_size);
        written = copy_stream(in, out.get());
    }
    const int in_error = in->get_error();
    // Step 10 comes early for a whole file that no delta rebuilds: its
    // attributes are set through the open descriptor (no path resolved
    // again) once its data is written, before it is closed.
    int attributes = -1;                // not written yet
    std::optional<uint32_t> read_back;  // the CRC of the written file, read through fout
    if (in_error == 0 && _base_crc == 0) {
        out->flush();
        if (out->get_error() == 0 && fout->get_fd() >= 0) {
            file target(_destination, fout->get_fd());
            attributes = write_attributes_to(target);
            uint32_t crc = 0;
            if (check_through_fd && fout->readable() &&
                crc_through_descriptor(fout->get_fd(), written, crc))
                read_back = crc;
        }
    }
    out->close();
    const int out_error = out->get_error();
    out.reset();
    fout.reset();
    if (restart_in != nullptr)
        restart_in->close();
    const int pending = token != nullptr ? token->get_pending_state() : 0;
    filters.reset();

    // 7. Output error.
    if (out_error != 0) {
        TRACE_E("Error writing to the file '%s'. Error from file_output_channel is %d",
                _destination.mbcs_str(), out_error);
        log_message(125, _destination);
        file(_destination).remove(1);
        cleanup_delta_reconstruction();
        return RC_FAILED;
    }

    // 8. Input error.
    if (in_error != 0) {
        TRACE_I("\n input channel error = %hx", static_cast<unsigned short>(in_error));
        const bool resumable = _remote == 0 && in_error == CHANNEL_NETWORK_ERROR &&
                               _translate == 0 && (_substitute_variables == 0 || pending == 0);
        if (!resumable) {
            file(_destination).remove(0);
            log_channel_error(25, _destination, in_error);
            cleanup_delta_reconstruction();
            return RC_FAILED;
        }
        return save_restart_data(reader);
    }

    // 9. Delta.
    if (complete_delta_reconstruction() == -1) {
        log_message(423, "-1");
        if (pkg != nullptr && !get_delta_error().empty())
            pkg->get_messages().set_last_reason(get_delta_error());
        return RC_FAILED;
    }

    // 10. Attributes.
    if (attributes < 0)
        attributes = write_attributes();
    if (attributes == 0) {
        TRACE_E("Unable to set attributes on target file %s", _destination.mbcs_str());
        return RC_FAILED;
    }

    // 11. CRC.
    if ((_remote == 0 && _translate != 0) || _substitute_variables != 0) {
        // The installed bytes differ from the packaged ones.
        load_attributes(_destination);
        if (_verify_crc != 0 || _compute_crc != 0) {
            _crc = static_cast<uint32_t>(perform_crc(_destination));
        }
    } else if (_compute_crc != 0 && _remote == 0) {
        zip_entry* entry = reader != nullptr ? reader->get_current_entry() : nullptr;
        if (entry != nullptr)
            _crc = entry->get_crc();
        if (read_back ? *read_back != _crc : check_crc() == 0) {
            TRACE_E("the installed file and the one in the package have different crc");
            log_message(205, _destination);
            return RC_FAILED;
        }
        _installed_crc_known = true;
    }

    // 12. The staged copy is no longer needed.
    if (!_service_path.is_empty() && commit_cleanup() != 0)
        _service_path.clear();

    // 13. Restart data of an earlier attempt.
    if (!_restart_file.is_empty()) {
        TRACE_I("\n delete the restart file %s", _restart_file.mbcs_str());
        file(_restart_file).remove(1);
    }
    return RC_OK;
}

int cm_file::save_restart_data(unzipping_channel* reader) {
    const add_trace trace_scope_{};
    cm_package* pkg = _package;
    // 8.1 The previous restart file is replaced.
    if (!_restart_file.is_empty()) {
        file old(_restart_file);
        TRACE_I("\n delete the old restart file %s", _restart_file.mbcs_str());
        TRACE_I("\n old restart filesize= %ld", static_cast<long>(old.get_size()));
        old.remove(1);
    }
    // 8.2 A new restart file in the working directory.
    std::optional<pathname> name = file::get_temp_name(working_dir(), ustring("re"), 1);
    if (!name) {
        // Without a restart file the entry is read again from its start:
        // the network error stands, with no restart data left.
        TRACE_E("error getting a restart file name in '%s'", working_dir().mbcs_str());
        file(_destination).remove(0);
        cleanup_delta_reconstruction();
        return RC_NETWORK_ERROR;
    }
    // 8.3 - 8.5 What the destination holds so far goes into the restart file.
    {
        file_output_channel restart_out(*name, 0);
        file_input_channel written(_destination);
        if (_compression_method == 0) {
            copy_stream(&written, &restart_out);
        } else {
            save_compressed_stream(&written, &restart_out);
        }
        restart_out.close();
        if (restart_out.get_error() != 0) {
            const int code = restart_out.get_error();
            TRACE_E("Error writing to the file '%s'. Error from file_output_channel is %d",
                    name->mbcs_str(), code);
            log_message(125, *name);
            restart_out.close();
            written.close();
            file(*name).remove(0);
            file(_destination).remove(0);
            cleanup_delta_reconstruction();
            return RC_FAILED;
        }
    }
    const long l = static_cast<long>(file(*name).get_size());
    TRACE_I("\n temp_file_len=%ld", l);
    // 8.6 Where the engine resumes the package stream.
    unzipping_channel* current = pkg != nullptr ? pkg->get_reader() : reader;
    long b = current != nullptr ? current->get_bytes_read() : 0;
    if (_compression_method != 0) {
        TRACE_I("\n compression_method");
        b += l;
    }
    // 8.7
    _restart_flag = 1;
    TRACE_I("\n current_offset= %ld", pkg != nullptr ? pkg->get_current_offset() : 0L);
    TRACE_I("\n bytes_read= %ld", b);
    if (pkg != nullptr)
        pkg->set_current_offset(b);
    // 8.8 The entry header is kept with the object: the reader's own header
    // is valid only until it reads the next one.
    if (_restart_entry == nullptr && current != nullptr) {
        zip_entry* entry = current->get_current_entry();
        if (entry != nullptr && !entry->get_name().is_empty()) {
            own_restart_entry(std::make_shared<zip_entry>(*entry));
        }
    }
    // 8.9
    _restart_file = *name;
    file(_destination).remove(0);
    cleanup_delta_reconstruction();
    TRACE_I("\n network error");
    return RC_NETWORK_ERROR;
}

int cm_file::add_prepare(cm_file& copy) {
    const add_trace trace_scope_{};
    _staged_crc_known = false;
    int prepared = 0;
    {
        // The staged file is created as a new file below, which finds a
        // taken staging path in the same call as a look at it would.
        const staging_path_check_deferred deferred;
        prepared = prepare();
    }
    if (prepared == 0) {
        TRACE_E("error preparing the add for cm_file object");
        // The entry is passed over, so that the next object finds its own.
        skip_data();
        return RC_FAILED;
    }
    copy._destination = *phase_path(*this, PHASE_PREPARE);
    copy.set_unix_attributes(_unix_file_attributes);
    copy.take_restart_state(*this);
    copy._base_crc = _base_crc;
    copy._base_path = _destination;
    copy._exclusive_output = true;
    int r = copy.add(PHASE_EXECUTE);
    if (r == RC_PENDING)
        return r;  // finish_prepare follows when the work is done
    if (r == staging_path_taken) {
        pathname failed_dir;
        if (settle_taken_staging_path(_service_path, failed_dir) == 0) {
            TRACE_E("error getting temporary file name");
            log_message(33, failed_dir);
            TRACE_E("error preparing the add for cm_file object");
            return RC_FAILED;
        }
        copy._destination = *phase_path(*this, PHASE_PREPARE);
        copy._exclusive_output = false;
        r = copy.add(PHASE_EXECUTE);
        if (r == RC_PENDING)
            return r;
    }
    return finish_prepare(copy, r);
}

int cm_file::finish_prepare(cm_file& copy, int r) {
    if (r == RC_OK && (_substitute_variables != 0 || _remote != 0)) {
        load_attributes(_service_path);
        if (_verify_crc != 0 || _compute_crc != 0) {
            _crc = static_cast<uint32_t>(perform_crc(_service_path));
        }
    } else if (r == RC_OK && copy._installed_crc_known && copy._crc == _crc) {
        // The staged copy was read back and matched the package's CRC-32.
        _staged_crc_known = true;
    }
    take_restart_state(copy);
    return r;
}

bool cm_file::in_commit_or_verify_container() const {
    if (_container == nullptr)
        return false;
    const ustring& name = _container->get_name();
    return name == ustring("commit") || name == ustring("verify");
}

int cm_file::add_commit(cm_file& from) {
    const add_trace trace_scope_{};
    TRACE_I("commit phase");
    if (in_commit_or_verify_container()) {
        if (_create_dirs != 0 && create_parent_dirs() == 0)
            return RC_FAILED;
        file staged(_service_path);
        if (_service_path.is_empty() || staged.exists() == 0) {
            const int err = staged.get_error();
            if (!_service_path.is_empty() && err != ENOENT && err != ENOTDIR) {
                // The staged file could not be looked at: that is no proof
                // that there is nothing to commit.
                TRACE_E("Service file '%s' cannot be looked at. errno = %d",
                        _service_path.mbcs_str(), err);
                return RC_FAILED;
            }
            TRACE_W("Service file '%s' does not exist", _service_path.mbcs_str());
            return RC_OK;
        }
        file dest(_destination);
        if (staged.copy(dest, 0) != 0)
            return RC_OK;
    } else {
        if (_service_path.is_empty()) {
            TRACE_W("Service file '%s' does not exist", _service_path.mbcs_str());
            return RC_OK;
        }
        // The staged file is renamed first (its sync looks at it, which
        // shows it is there), and the destination's parents are made only
        // when the rename finds them missing: the directory objects ahead
        // of it in the package have made them, as a rule.  The directory
        // of the new name is synced at the end of the commit
        // (commit_cleanup), whose failure fails that phase.
        int error = 0, synced = 0;
        struct stat status {};
        int renamed = durable_rename(_service_path, _destination, error, synced, &status);
        if (renamed == 0 && synced != 0 && error == ENOENT && _create_dirs != 0) {
            if (create_parent_dirs() == 0)
                return RC_FAILED;
            renamed = durable_rename(_service_path, _destination, error, synced, &status);
        }
        if (renamed != 0) {
            // The attributes the staged file has already (the staging set
            // them, and its read-back left the access time alone) are not
            // set again; one that differs is set through a descriptor of
            // the file now at the destination.  A file whose status was not
            // read, or that is no plain file, is opened for them, or given
            // them by its path where it cannot be opened.
            if (S_ISREG(status.st_mode)) {
                file target = file::open_when_changed(_destination, status);
                if (write_attributes_to(target) != 0)
                    return RC_OK;
            } else {
                fd_guard opened(env::current()->open(
                    _destination.mbcs_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0));
                file target(_destination, opened.get());
                if ((opened.get() >= 0 ? write_attributes_to(target) : write_attributes()) != 0)
                    return RC_OK;
            }
            TRACE_E("Unable to set attributes on target file %s", _destination.mbcs_str());
            return RC_FAILED;
        }
        if (synced == 0) {
            if (error == ENOENT || error == ENOTDIR) {
                TRACE_W("Service file '%s' does not exist", _service_path.mbcs_str());
                return RC_OK;
            }
            // The staged data is not known to be on disk (or could not be
            // looked at): replacing the destination with it could leave an
            // empty file after a power cut.  The destination stays as it is.
            TRACE_E("Unable to sync the service file '%s'. errno = %d", _service_path.mbcs_str(),
                    error);
            return RC_FAILED;
        }
    }
    TRACE_W("Remove and Rename *FAILED*");
    TRACE_I("--> File is either Locked or on different file systems");
    TRACE_I("Testing to see if file is locked");
    bool moved_aside = false;
    if (file(_destination).is_locked(0) != 0) {
        TRACE_I("File *IS* locked");
        if (backup_locked_file() == 0) {
            TRACE_E("Backup of locked file *FAILED*");
            return RC_FAILED;
        }
        moved_aside = true;
    } else {
        TRACE_I("File is *NOT* locked");
    }
    // The staged file is copied onto the destination by a copy of the
    // object that takes it for its source (`from` may be this object).
    cm_file copy(from);
    copy._source = _service_path;
    copy._remote = 1;
    copy._service_path.clear();
    copy._base_crc = 0;
    const int rc = copy.add(PHASE_EXECUTE);
    if (rc != RC_OK && moved_aside) {
        // The replacement did not arrive: the original goes back to its
        // place instead of waiting under its "BK" name for the end of the
        // run, which deletes what was moved aside.
        if (file(_locked_backup).rename_to(_destination, 0) != 0) {
            TRACE_W("the locked file '%s' is back in place", _destination.mbcs_str());
            _locked_backup.clear();
        } else {
            TRACE_E("the locked file stays at '%s'", _locked_backup.mbcs_str());
        }
    }
    return rc;
}

int cm_file::add_after_reboot(cm_file& copy) {
    copy._service_path = _service_path;
    copy._rename_if_locked = 1;
    const int rc = copy.add(PHASE_COMMIT);
    // A locked destination that the copy moved aside is this object's to
    // delete at the end of the commit (cleanup_locked_file); an original
    // that the copy put back leaves the name empty again.
    _locked_backup = copy._locked_backup;
    return rc;
}

int cm_file::add_commit_end() {
    const add_trace trace_scope_{};
    if (_temporary != 0 && remove(PHASE_EXECUTE) != RC_OK)
        return RC_FAILED;
    if (commit_cleanup() == 0) {
        TRACE_W("failure cleaning up the service area of '%s'", _destination.mbcs_str());
        return RC_FAILED;
    }
    if (clean_restart_file() == 0) {
        TRACE_W("failure  deleting the restart statement in the restart  file ");
        return RC_FAILED;
    }
    return RC_OK;
}

int cm_file::add_backup() {
    const add_trace trace_scope_{};
    const bool locked = file(_destination).is_locked(0) != 0;
    if (locked)
        TRACE_I("file %s, is locked put it in service for backup", _source.mbcs_str());
    TRACE_I("create backup copy for file '%s'", _source.mbcs_str());
    const pathname area = init_service_path();

    ustring key;
    if (_package != nullptr)
        key = _package->get_name();
    key += ustring(" ");
    if (_package != nullptr)
        key += _package->get_version();
    key += ustring(" ");
    key += _destination.get_volume();
    key += ustring(" :: ");
    // The backup directories are named with this platform's separator, so
    // the pattern uses it too and a second backup of the package finds the
    // line of the first.
    ustring pattern = key;
    pattern += area;
    pattern += ustring("/bk*");

    pathname control = working_dir();
    control += ustring("service.ctl");
    text_file lines(control);
    TRACE_I("Looking for info '%s' in service control file '%s'", pattern.mbcs_str(),
            control.mbcs_str());
    const int found = lines.find_line_matching_pattern(pattern, 0);
    pathname backup_dir;
    if (found < 0) {
        TRACE_I("Software Package '%s' not found in service control file. Adding...",
                key.mbcs_str());
        // The service area may not exist yet when nothing was staged on
        // this volume before.
        file(area).mk_tree();
        std::optional<pathname> name = file::get_temp_name(area, ustring("bk"), 0);
        if (!name) {
            TRACE_F("Error getting temporary file name");
            log_message(33, _service_path);
            return RC_FAILED;
        }
        backup_dir = *name;
        ustring line = key;
        line += backup_dir;
        if (lines.add_line(line, 1, ustring()) == 0) {
            TRACE_F("Error attempting to insert in '%s' the string '%s'", control.mbcs_str(),
                    line.mbcs_str());
            log_message(125, control);
            return RC_FAILED;
        }
        if (lines.commit_changes() == 0) {
            TRACE_F("Error committing changes in '%s'", control.mbcs_str());
            log_message(125, control);
            return RC_FAILED;
        }
    } else {
        backup_dir = lines[found].substr(key.length());
        TRACE_I("service directory is '%s'", backup_dir.mbcs_str());
    }

    const pathname backup = *phase_path(*this, PHASE_BACKUP, {.backup_dir = &backup_dir});
    _source = backup;
    file(backup.get_parent()).mk_tree();
    file dest(_destination);
    file target(backup);
    if (dest.copy(target, 0) != 0)
        return RC_OK;

    TRACE_W("copy from '%s' to '%s' failed!", _destination.mbcs_str(), backup.mbcs_str());
    if (!locked) {
        TRACE_E("error coping the file");
        return RC_FAILED;
    }
    // A locked file would have to be copied aside at the next boot, and
    // nothing can be scheduled for then on this platform
    // (prepare_move_file schedules nothing): the undo package would have no
    // copy to restore from.
    TRACE_E("no backup of the locked file '%s'. errno = %d", _destination.mbcs_str(),
            dest.get_error());
    log_message(115, _destination);
    return RC_FAILED;
}

int cm_file::copy_stream(input_channel* in, output_channel* out) const {
    TRACE_SCOPE("cm_file::copy_stream");
    // Marks _destination as being written until the copy ends.
    check_file marker(_destination, 1);
    marker.create();
    // Pieces are gathered whole (a reader may deliver less per read), so
    // that each one reaches the file in one write past the output's buffer.
    const piece_buffer buffer(copy_piece);
    long long total = 0;
    bool more = true;
    while (more && out->get_error() == 0) {
        int n = 0;
        while (n < copy_piece) {
            const int r = in->read(buffer.get() + n, copy_piece - n);
            if (r < 0) {
                more = false;
                break;
            }
            n += r;
        }
        if (n > 0)
            out->write(buffer.get(), n);
        total += n;
    }
    // What the output still buffers is written while the marker stands: a
    // crash before the last bytes reach the file leaves the marker behind.
    out->flush();
    if (in->get_error() == CHANNEL_READ_ERROR) {
        TRACE_E("Got an error reading from input channel");
        log_message(233, _source);
    }
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int cm_file::save_compressed_stream(input_channel* in, output_channel* out) const {
    TRACE_SCOPE("cm_file::save_compressed_stream");
    compressor deflater(-1, 0);
    compressing_channel compressed(out, &deflater, 512);
    unsigned char buffer[chunk_size];
    long long total = 0;
    for (;;) {
        // A piece is gathered whole even from a source that delivers less
        // per read.
        int n = 0;
        while (n < chunk_size) {
            const int r = in->read(buffer + n, chunk_size - n);
            if (r < 0)
                break;
            n += r;
        }
        if (n == 0)
            break;
        if (n < chunk_size) {
            TRACE_I("breaking...read %ld bytes", static_cast<long>(n));
            break;
        }
        TRACE_I("writing %ld bytes", static_cast<long>(n));
        // The channel ends every whole piece with a sync flush, as the
        // archive writer does.
        compressed.write(buffer, n);
        total += n;
    }
    TRACE_I("len = %ld", static_cast<long>(total));
    TRACE_I("exiting.....");
    // The compressed stream is left unfinished (the channel is not closed):
    // the rest of the original entry's data follows it.
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

long cm_file::perform_crc(const pathname& path) const {
    TRACE_SCOPE("cm_file::perform_crc");
    uint32_t crc = crc32_initial;
    buffered_input_channel in(new file_input_channel(path), buffer_size);
    unsigned char buffer[chunk_size];
    for (;;) {
        const int n = in.read(buffer, chunk_size);
        if (n < 0)
            break;
        crc = crc32_update(crc, buffer, static_cast<size_t>(n));
    }
    return static_cast<long>(crc);
}

bool cm_file::get_installed_crc(uint32_t& crc) const {
    if (!_installed_crc_known)
        return false;
    crc = _crc;
    return true;
}

bool cm_file::get_staged_crc(uint32_t& crc) const {
    if (!_staged_crc_known)
        return false;
    crc = _crc;
    return true;
}

int cm_file::check_crc() {
    TRACE_SCOPE("cm_file::check_crc");
    return TRACE_RETURN(static_cast<uint32_t>(perform_crc(_destination)) == _crc ? 1 : 0);
}

int cm_file::load_source_attributes() {
    TRACE_SCOPE("cm_file::load_source_attributes");
    pathname path = _source;
    if (_package != nullptr)
        path = _package->get_variables().substitute_variables(_source);
    if ((_verify_crc != 0 || _compute_crc != 0) && _substitute_variables == 0) {
        _crc = static_cast<uint32_t>(perform_crc(path));
    }
    _file_version = file(_source).get_version();
    return TRACE_RETURN(load_attributes(path));
}

int cm_file::rename_locked_file() {
    TRACE_SCOPE("cm_file::rename_locked_file");
    // A locked file is never moved aside on this platform: the caller writes
    // over it in place.  No name is reserved for a rename that cannot
    // happen, so the destination's directory is not touched.
    TRACE_E("Looks like you are running on a not supported platform !!!");
    TRACE_E("<><><><><> QUITTING");
    log_message(309, _destination);
    log_message(358, _destination);
    return TRACE_RETURN(0);
}
