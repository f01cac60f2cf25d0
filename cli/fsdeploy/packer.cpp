#include "cli/fsdeploy/packer.h"

#include <memory>
#include <vector>

#include "cli/fsdeploy/manifest.h"
#include "engine/archive/crc.h"
#include "engine/archive/zipping_channel.h"
#include "engine/channels/file_channel.h"
#include "engine/files/file.h"

namespace {

// Collects the regular files below `dir` ("/"-separated paths relative to
// the tree), in name order, depth first.
bool collect(const pathname& root, const std::string& relative, std::vector<file_record>& out,
             std::string& error) {
    pathname dir = relative.empty() ? root : root.join(ustring(relative));
    std::vector<pathname> names;
    if (file(dir).list(names, "*") < 0) {
        error = "cannot list " + dir.to_mbcs();
        return false;
    }
    for (const pathname& name : names) {
        std::string rel = relative.empty() ? name.to_mbcs() : relative + "/" + name.to_mbcs();
        if (rel.find("$(") != std::string::npos) {
            error = "cannot pack a name that holds \"$(\": " + rel;
            return false;
        }
        pathname path = root.join(ustring(rel));
        file f(path);
        if (f.is_link())
            continue;  // links are not packed by this front end
        if (f.is_directory()) {
            if (!collect(root, rel, out, error))
                return false;
            continue;
        }
        if (!f.is_file())
            continue;
        file_record r;
        r.relative = rel;
        int uid = -1, gid = -1;
        if (!f.get_attributes(r.unix_mask, uid, gid)) {
            error = "cannot read the attributes of " + path.to_mbcs();
            return false;
        }
        r.access_time = f.last_access_time();
        r.write_time = f.last_write_time();
        r.size = static_cast<long>(f.get_size());
        out.push_back(r);
    }
    return true;
}

// CRC-32 of a file's content.
bool crc_of(const pathname& path, uint32_t& crc, std::string& error) {
    file_input_channel in(path);
    unsigned char buffer[65536];
    uint32_t value = crc32_initial;
    int n;
    while ((n = in.read(buffer, sizeof buffer)) > 0)
        value = crc32_update(value, buffer, static_cast<size_t>(n));
    if (in.get_error() != 0) {
        error = "cannot read " + path.to_mbcs();
        return false;
    }
    crc = value;
    return true;
}

}  // namespace

int pack_tree(const pack_options& options, std::ostream& out, std::string& error) {
    pathname root = pathname(options.source).make_absolute();
    if (!file(root).is_directory()) {
        error = "not a directory: " + options.source;
        return 2;
    }
    std::vector<file_record> files;
    if (!collect(root, "", files, error))
        return 1;
    for (file_record& r : files) {
        r.compression_method = options.store ? 0 : 8;
        if (!crc_of(root.join(ustring(r.relative)), r.crc, error))
            return 1;
    }
    std::string manifest = encode_manifest(options.name, options.version, files);
    if (manifest.empty()) {
        error = "cannot encode the package manifest";
        return 1;
    }

    file_output_channel sink(pathname(options.package), 0);
    if (sink.get_error() != 0) {
        error = "cannot create " + options.package;
        return 1;
    }
    {
        zipping_channel writer(&sink);
        zip_entry head{ustring(manifest_entry_name)};
        head.set_method(0);
        if (!writer.put_next_entry(head)) {
            error = "cannot write the package manifest";
            return 1;
        }
        writer.write(reinterpret_cast<unsigned char*>(manifest.data()),
                     static_cast<int>(manifest.size()));
        writer.close_entry();
        for (const file_record& r : files) {
            if (!writer.add(root.join(ustring(r.relative)), options.store ? 0 : 1,
                            ustring(r.relative))) {
                error = "cannot add " + r.relative + " to the package (error " +
                        std::to_string(writer.get_error()) + ")";
                return 1;
            }
        }
        writer.close();
        if (writer.get_error() != 0) {
            error = "cannot write " + options.package + " (error " +
                    std::to_string(writer.get_error()) + ")";
            return 1;
        }
    }
    sink.close();
    if (sink.get_error() != 0) {
        error = "cannot write " + options.package;
        return 1;
    }
    out << "packed " << files.size() << " files into " << options.package << "\n";
    return 0;
}
