/*
 * Writes a package into a temporary file and renames it over the target, and reads the first entry
 * of a package back into its objects. Data goes from the commands through the zipping channel into
 * the file channel beneath it. The calls run in order: open, then an optional reserve, then
 * write_package, then finish. write_package encodes the package first, because the entry that
 * describes it must be the first in the archive, where read_package_file looks for it. The
 * temporary name doubles as state: while it is set, the destructor removes that file.
 */
#include "cli/fsdeploy/package_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "cli/fsdeploy/package_file.h"
#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/codec.h"
#include "engine/files/env.h"
#include "engine/files/file.h"
#include "engine/run/cm_command.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"

package_file_writer::package_file_writer() = default;

package_file_writer::~package_file_writer() {
    // The reserving thread uses the sink's bare descriptor number, so it must end before the sink
    // goes: a closed number could be given to another file.
    if (_reserving.joinable())
        _reserving.join();
    // The zipping channel was built on a plain pointer to the sink, so it is destroyed first.
    _writer.reset();
    _sink.reset();
    // Still set after any failure past the creation of the file, and empty once finish() has
    // renamed it.
    if (!_temp.is_empty())
        file(_temp).remove(0);
    // Destroying a thread that is still joinable would end the program, so the close of the
    // replaced file is waited for here.
    if (_letting_go.joinable())
        _letting_go.join();
}

bool package_file_writer::open(const pathname& package, std::string& error) {
    _package = package.make_absolute();
    // The temporary file shares the package's directory because a rename cannot cross file
    // systems.
    const pathname dir = _package.get_parent();
    std::optional<pathname> temp =
        file::get_temp_name(dir, ustring(".") + _package.get_file() + ustring("."), 1, 0644);
    if (!temp) {
        error = "cannot create a file in " + dir.to_mbcs() + " for " + package.to_mbcs() + ": " +
                std::strerror(errno);
        return false;
    }
    _temp = *temp;
    _sink = std::make_unique<file_output_channel>(_temp, 0);
    if (_sink->get_error() != 0) {
        error = "cannot write " + _temp.to_mbcs();
        return false;
    }
    _writer = std::make_unique<zipping_channel>(_sink.get());
    return true;
}

void package_file_writer::reserve(long long bytes) {
    const int fd = _sink != nullptr ? _sink->get_fd() : -1;
    // Does nothing before open(), and nothing on a second call while the first thread is unjoined:
    // assigning over a joinable thread terminates the program.
    if (fd < 0 || bytes <= 0 || _reserving.joinable())
        return;
    try {
        _reserving = std::thread([fd, bytes] {
            // In pieces, so that a write waits for one piece at most (the
            // file is locked while room is made).  A failure (no room, or a
            // file system that cannot) ends it: the writes take what they
            // need as they go.
            constexpr long long piece = 4LL << 20;
            // The last piece is cut to what is left: 10 MiB is reserved as 4, 4 and 2 MiB.
            for (long long at = 0; at < bytes; at += piece) {
                if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, std::min(piece, bytes - at)) != 0)
                    break;
            }
        });
    } catch (const std::exception&) {
        // No thread: nothing is reserved.
    }
}

bool package_file_writer::finish(std::string& error) {
    if (_reserving.joinable())
        _reserving.join();
    // Closing the zipping channel still writes to the sink, so the sink is closed after it, and
    // both errors are checked before the rename.
    _writer->close();
    const int code = _writer->get_error();
    _sink->close();
    if (code != 0 || _sink->get_error() != 0) {
        error = "cannot write " + _package.to_mbcs() + " (error " +
                std::to_string(code != 0 ? code : _sink->get_error()) + ")";
        return false;
    }
    // What is at the package's name now, held without opening it for
    // reading (nothing happens to a device or a FIFO there).
    env* e = env::current();
    // Negative when nothing has the name yet. A symbolic link there is held itself, not its
    // target, just as the rename replaces the link itself.
    int replaced = e->open(_package.mbcs_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    file temp(_temp);
    if (temp.rename_to(_package, 0) == 0) {
        const int why = temp.get_error();
        if (replaced >= 0)
            e->close(replaced);
        error =
            "cannot put the package in place as " + _package.to_mbcs() + ": " + std::strerror(why);
        return false;
    }
    // The temporary name is gone now, so the destructor must have nothing to remove.
    _temp = pathname();
    if (replaced >= 0) {
        try {
            _letting_go = std::thread([e, replaced] { e->close(replaced); });
        } catch (const std::exception&) {
            // Without a thread the close happens here; the package is already in place, so this
            // costs only time.
            e->close(replaced);
        }
    }
    return true;
}

bool write_package(cm_package& package, package_file_writer& writer, std::string& error) {
    std::string entry;
    if (!encode_package(package, entry, &error))
        return false;
    // The sizes the first entry declares, to find the sources that change
    // before their data is in the package.  (Saving may set what the
    // definition left to it, such as a CRC-32 nobody asked to check.)
    std::vector<cm_object*> objects;
    std::vector<long long> declared;
    // This walk also enters containers, while the saving loop below goes through the top-level
    // list only.
    for (cm_command* c = cm_command::first_in_sequence(package.get_commands()); c != nullptr;
         c = c->next_in_sequence()) {
        if (cm_object* o = c->get_object()) {
            objects.push_back(o);
            declared.push_back(o->get_declared_size());
        }
    }
    if (!write_package_entry(writer.writer(), entry, 0, error))
        return false;
    for (cm_command* c = package.get_commands().first(); c != nullptr; c = c->get_next()) {
        if (c->save_command(&writer.writer()) != 0) {
            error = "cannot write the data of " + c->get_name().to_mbcs();
            return false;
        }
    }
    // Both lists were filled together, so index i is the same object before and after saving: one
    // declared at 1000 bytes that now says 1200 fails the write.
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->get_declared_size() != declared[i]) {
            error = objects[i]->get_name().to_mbcs() + " changed while it was packed: build again";
            return false;
        }
    }
    return true;
}

bool write_package_file(cm_package& package, const pathname& path, std::string& error) {
    package_file_writer w;
    // The first step that fails stops the rest, and the writer's destructor then clears up the
    // temporary file.
    return w.open(path, error) && write_package(package, w, error) && w.finish(error);
}

bool read_package_file(const pathname& path, cm_package& package, std::string& error) {
    file_input_channel source(path);
    if (source.get_error() != 0) {
        error = "cannot open the package " + path.to_mbcs();
        return false;
    }
    source.inhibit(1);  // outlives the reader
    unzipping_channel reader(&source);
    zip_entry* head = reader.get_next_entry();
    if (head == nullptr || head->get_name() != ustring(package_entry_name)) {
        error = path.to_mbcs() + " does not start with the package entry " + package_entry_name;
        return false;
    }
    std::string data;
    unsigned char buffer[65536];
    for (;;) {
        // A negative count ends the loop both at the end of the entry and on an error; get_error()
        // tells them apart afterwards.
        const int n = reader.read(buffer, sizeof buffer);
        if (n < 0)
            break;
        data.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        // Checked after each append, so the data held passes the limit by one buffer at most,
        // whatever size the archive claims.
        if (static_cast<long>(data.size()) > max_package_entry_size) {
            error = "the package entry of " + path.to_mbcs() + " is too large";
            return false;
        }
    }
    if (reader.get_error() != 0) {
        error = "cannot read the package entry of " + path.to_mbcs();
        return false;
    }
    return decode_package_entry(data, ustring(), package, error);
}
