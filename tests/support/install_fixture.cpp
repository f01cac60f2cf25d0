/*
 * Gives a test a temporary directory tree with the engine's configuration pointed at it, and
 * helpers that write, read and archive files. The configuration is shared static state, so two
 * sandboxes alive at once would overwrite each other's settings. The destructor finishes deferred
 * directory syncs first, then resets the configuration and removes the tree.
 */
#include "tests/support/install_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/archive/unzipping_channel.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/files/file.h"
#include "engine/run/cm_package.h"
#include "engine/run/configuration.h"
#include "service/directory_sync.h"

install_sandbox::install_sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fsd-file-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` holds the real directory name from here
    // on.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    _root = pathname(pattern);
    file(work()).mk_tree();
    file(area()).mk_tree();
    base_configuration::reset();
    base_configuration::set_var("working_dir", work());
    base_configuration::set_var("staging_dir", area().get_dir());
}

install_sandbox::~install_sandbox() {
    // Directory syncs that commits left for the end of their run are done
    // now: the directories are about to go.
    int error = 0;
    sync_deferred_directories(error);
    base_configuration::reset();
    file(_root).remove(1);
}

std::vector<std::string> install_sandbox::work_files() const {
    std::vector<pathname> names;
    file(work()).list(names, ustring("*"));
    std::vector<std::string> out;
    for (const pathname& n : names)
        out.push_back(n.to_mbcs());
    // Sorted so that tests can compare the list without depending on the order of the directory
    // listing.
    std::sort(out.begin(), out.end());
    return out;
}

void write_file(const pathname& path, const std::string& data) {
    file(path.get_parent()).mk_tree();
    std::ofstream out(path.to_mbcs(), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.to_mbcs());
}

std::string read_file(const pathname& path) {
    // A file that cannot be opened reads as an empty string, whereas write_file() throws.
    std::ifstream in(path.to_mbcs(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool path_exists(const pathname& path) {
    return file(path).exists() != 0;
}

std::string random_bytes(size_t size, unsigned seed) {
    // The standard fixes the sequence of mt19937, so the same seed and size give the same bytes
    // everywhere.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

std::vector<long> write_archive(const pathname& path, const std::vector<archive_member>& members) {
    std::vector<long> offsets;
    file_output_channel out(path, 0);
    {
        // The inner scope destroys the writer before the channel beneath it is closed.
        zipping_channel zip(&out);
        for (const archive_member& m : members) {
            // Taken before the entry is opened, so it marks where the member begins in the
            // archive, not where its data begins.
            offsets.push_back(static_cast<long>(zip.get_bytes_written()));
            zip_entry entry{ustring(m.name)};
            entry.set_method(m.method);
            if (zip.put_next_entry(entry) == 0)
                throw std::runtime_error("put_next_entry failed");
            std::string data = m.data;
            size_t done = 0;
            while (done < data.size()) {
                // 150000 bytes go out as 65536, 65536 and 18928.
                const int n = static_cast<int>(std::min<size_t>(65536, data.size() - done));
                zip.write(reinterpret_cast<unsigned char*>(data.data() + done), n);
                done += static_cast<size_t>(n);
            }
            if (zip.close_entry() == 0)
                throw std::runtime_error("close_entry failed");
        }
        zip.close();
        if (zip.get_error() != 0)
            throw std::runtime_error("archive writer failed");
    }
    out.close();
    if (out.get_error() != 0)
        throw std::runtime_error("cannot write " + path.to_mbcs());
    return offsets;
}

void start_reader(cm_package& package, long offset) {
    auto reader = std::make_unique<unzipping_channel>(package.get_raw_stream());
    // Starts the reader's count at `offset`; nothing here moves the raw stream itself.
    reader->set_bytes_read(offset);
    package.set_reader(std::move(reader));
}
