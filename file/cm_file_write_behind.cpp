// cm_file's part in writing behind: the entry read whole on the driver's
// thread, written, given its attributes and read back on a worker.
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/channels/file_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/phases.h"
#include "file/cm_file.h"
#include "file/file_write_behind.h"
#include "objects/phase_path.h"
#include "service/check_file.h"
#include "service/staging_path.h"

namespace {

// The work left for one file: it holds the open destination and the data,
// and lends the object a package of its own for its messages until
// finish() gives them to the run's package.
class file_written_behind : public deferred_work {
  public:
    file_written_behind(cm_file& object, write_behind& behind,
                        std::unique_ptr<file_output_channel> out, const entry_write& how,
                        written_data data, size_t size, uint32_t entry_crc)
        : _object(object),
          _behind(behind),
          _package(object.get_package()),
          _out(std::move(out)),
          _how(how),
          _data(std::move(data)),
          _size(size),
          _entry_crc(entry_crc) {
        _object.set_package(&_own);
    }
    ~file_written_behind() override {
        if (!_finished)
            _object.set_package(_package);
    }
    file_written_behind(const file_written_behind&) = delete;
    file_written_behind& operator=(const file_written_behind&) = delete;

    void run() override {
        bool refused = false;
        _rc = _object.write_entry(_out, _how, _data.bytes.get(), _size, _entry_crc, refused);
        if (refused)
            set_in_check();
        _out.reset();
    }
    int finish() override {
        _finished = true;
        _object.set_package(_package);
        if (_package != nullptr)
            _package->get_messages().append(_own.get_messages());
        if (_staged_for != nullptr && _rc == cm_file::staging_path_taken) {
            // Written here, in this command's turn: what fails or is
            // refused in it is this command's.
            failure_capture capture;
            _rc = _staged_for->stage_at_settled_path(_object, _how, _data.bytes.get(), _size,
                                                     _entry_crc);
            set_failed(capture.result());
            if (!capture.refused().empty())
                env::current()->record_refusals(capture.refused());
        }
        _behind.give_back(std::move(_data.bytes), _data.capacity);
        if (_staged_for != nullptr)
            return _staged_for->finish_prepare(_object, _rc);
        return _rc;
    }
    // The object is a copy that stages `original`: the work keeps it, and
    // its finish ends the original's PHASE_PREPARE.
    void stage_for(std::unique_ptr<cm_file> copy, cm_file& original) {
        _owned = std::move(copy);
        _staged_for = &original;
    }

  private:
    cm_file& _object;
    write_behind& _behind;
    cm_package* _package;
    cm_package _own;
    std::unique_ptr<file_output_channel> _out;
    entry_write _how;
    written_data _data;
    size_t _size;
    uint32_t _entry_crc;
    int _rc = RC_FAILED;
    bool _finished = false;
    std::unique_ptr<cm_file> _owned;  // the staging copy the work was left by
    cm_file* _staged_for = nullptr;
};

}  // namespace

write_behind_object::mode cm_file::write_behind_mode(int phase, size_t& key) {
    if (phase != PHASE_EXECUTE && phase != PHASE_PREPARE)
        return none;
    // The hash that names the destination's check file: two files whose
    // check files would share a name are not written at once.
    key = _destination.hash_code();
    return deferred;
}

bool cm_file::is_plain_data() const {
    return _remote == 0 && _translate == 0 && _substitute_variables == 0 && _base_crc == 0 &&
           _restart_flag == 0 && _restart_file.is_empty() && _service_path.is_empty();
}

bool cm_file::can_write_behind(const write_behind* behind) const {
    return behind != nullptr && is_plain_data() && _file_size >= 0 &&
           _file_size <= write_behind_limit;
}

bool cm_file::makes_parents_on_open() const {
    return _create_dirs != 0 && is_plain_data();
}

bool cm_file::open_making_parents(std::unique_ptr<file_output_channel>& out, int open_mode) {
    out = std::make_unique<file_output_channel>(_destination, open_mode);
    // A missing parent, or a file where one should be (the parents' own
    // failure is reported then, naming the parent).
    const int err = out->get_errno();
    if (out->get_error() == 0 || (err != ENOENT && err != ENOTDIR) || !makes_parents_on_open())
        return true;
    out->close();
    out.reset();
    if (create_parent_dirs() == 0)
        return false;
    out = std::make_unique<file_output_channel>(_destination, open_mode);
    return true;
}

bool cm_file::writes_behind() const {
    return _package != nullptr && can_write_behind(_package->get_write_behind()) &&
           _package->get_bounded_entries() != 0;
}

int cm_file::write_entry(std::unique_ptr<file_output_channel>& out, const entry_write& how,
                         const unsigned char* data, size_t size, uint32_t entry_crc,
                         bool& refused) {
    if (how.probe_lock && refuse_if_locked()) {
        refused = true;
        return RC_LOCKED;
    }
    // The destination is opened, then marked as being written until its
    // data is whole, as add_execute does it in one step.
    if (!out) {
        if (!open_making_parents(out, how.open_mode))
            return RC_FAILED;
        if ((how.open_mode & file_output_channel::exclusive) != 0 && out->get_error() != 0 &&
            out->get_errno() == EEXIST) {
            // The staging path is taken: the driver's thread settles it.
            out->close();
            out.reset();
            return staging_path_taken;
        }
        if (out->get_error() != 0) {
            _error = 1;
            if (!how.quiet_open_failure)
                log_channel_error(25, _destination, out->get_error(), out->get_errno());
            out->close();
            return RC_FAILED;
        }
    }
    {
        check_file marker(_destination, 1);
        marker.create();
        if (size > 0)
            out->write(const_cast<unsigned char*>(data), static_cast<int>(size));
    }
    int attributes = -1;
    bool read_back = false;
    uint32_t crc = 0;
    if (out->get_error() == 0 && out->get_fd() >= 0) {
        file target(_destination, out->get_fd());
        attributes = write_attributes_to(target);
        read_back = how.check_through_fd && out->readable() &&
                    crc_through_descriptor(out->get_fd(), static_cast<long long>(size), crc);
    }
    out->close();
    if (out->get_error() != 0) {
        log_message(125, _destination);
        file(_destination).remove(1);
        return RC_FAILED;
    }
    if (attributes < 0)
        attributes = write_attributes();
    if (attributes == 0)
        return RC_FAILED;
    if (_compute_crc != 0) {
        _crc = entry_crc;
        if (read_back ? crc != _crc : check_crc() == 0) {
            log_message(205, _destination);
            return RC_FAILED;
        }
        _installed_crc_known = true;
    }
    return RC_OK;
}

int cm_file::stage_at_settled_path(cm_file& copy, const entry_write& how, const unsigned char* data,
                                   size_t size, uint32_t entry_crc) {
    pathname failed_dir;
    if (settle_taken_staging_path(_service_path, failed_dir) == 0) {
        log_message(33, failed_dir);
        return RC_FAILED;
    }
    copy._destination = *phase_path(*this, PHASE_PREPARE);
    copy._exclusive_output = false;
    entry_write again = how;
    again.open_mode &= ~file_output_channel::exclusive;
    std::unique_ptr<file_output_channel> out;
    bool refused = false;
    return copy.write_entry(out, again, data, size, entry_crc, refused);
}

std::unique_ptr<deferred_work> make_file_written_behind(cm_file& object, write_behind& behind,
                                                        std::unique_ptr<file_output_channel> out,
                                                        const entry_write& how, written_data data,
                                                        size_t size, uint32_t entry_crc) {
    return std::make_unique<file_written_behind>(object, behind, std::move(out), how,
                                                 std::move(data), size, entry_crc);
}

void finish_staging_behind(deferred_work& work, std::unique_ptr<cm_file> copy, cm_file& original) {
    static_cast<file_written_behind&>(work).stage_for(std::move(copy), original);
}
