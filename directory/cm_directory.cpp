// cm_directory: the class, its copies and defaults, and tree loading.
#include "directory/cm_directory.h"

#include <memory>
#include <vector>

#include "engine/files/file.h"
#include "engine/run/export.h"
#include "engine/run/trace.h"
#include "file/cm_file.h"

cm_directory::cm_directory() {
    init();
}

cm_directory::cm_directory(const ustring& destination, const ustring& source) {
    // Defaults go in before the paths, so that nothing init() sets can replace the values given by
    // the caller.
    init();
    _destination = destination;
    _source = source;
}

cm_directory::cm_directory(const pathname& destination, const pathname& source) {
    init();
    _destination = destination;
    _source = source;
}

// Takes over the general object settings only. Even if the argument is really a cm_directory, its
// tree is not copied here, because the parameter is seen as a file_system_object.
cm_directory::cm_directory(const file_system_object& other) : file_system_object(other) {
    init();
}

cm_directory::cm_directory(const file_system_object& other, const pathname& destination,
                           const pathname& source)
    : file_system_object(other) {
    init();
    _destination = destination;
    _source = source;
}

cm_directory::cm_directory(const cm_directory& other) : file_system_object(other) {
    init();
    copy_from(other);
}

cm_directory& cm_directory::operator=(const cm_directory& other) {
    // Self-assignment has to stop here, before any member is written.
    if (this == &other)
        return *this;
    file_system_object::operator=(other);
    copy_from(other);
    return *this;
}

cm_directory::~cm_directory() = default;

void cm_directory::init() {
    // This table also drives copy_from, so a field listed in it is both initialised and copied.
    // The tree is not handled through it and needs its own code.
    field_table::init(*this, directory_fields());
}

void cm_directory::copy_from(const cm_directory& other) {
    // Without this test a self-copy would clear the tree before reading it.
    if (this == &other)
        return;
    // get_tree appends, so the old entries must go first or they would stay in front of the copied
    // ones.
    release_tree();
    other.get_tree(_tree);
    field_table::copy(*this, other, directory_fields());
}

cm_directory* cm_directory::build() {
    return new cm_directory();
}

cm_directory* cm_directory::clone() const {
    return new cm_directory(*this);
}

void cm_directory::set_default_attributes() {
    // Fixed values, set without looking at the source directory; load_source_attributes is the
    // call that works from _source.
    _fat_file_attributes = 0;
    _netware_file_attributes = 0x2000;
    _ntfs_file_attributes = 0;
    _unix_file_attributes = 0x02A9C000;
}

int cm_directory::load_source_attributes() {
    TRACE_SCOPE("cm_directory::load_source_attributes");
    return TRACE_RETURN(load_attributes(_source));
}

ustring cm_directory::get_log(int) {
    return get_name();
}

FSD_EXPORT codable* make_CmDirectory() {
    return cm_directory::build();
}

// ---------------------------------------------------------------- tree

void cm_directory::get_tree(vector& out) const {
    for (size_t i = 0; i < _tree.count(); ++i) {
        const codable* item = _tree[i];
        // Entries are cloned, so the two trees share no objects and either can be released alone.
        // A null entry stays null to keep the positions equal.
        out.push_back(item != nullptr ? item->clone() : nullptr);
    }
}

void cm_directory::release_tree() {
    _tree.clear();
}

int cm_directory::load_source_tree(int load_attributes, int descend, const ustring& pattern,
                                   int directories_last) {
    // load_tree only appends, so a second load without this would list the entries twice. If the
    // load then fails, the entries added up to that point remain in the tree.
    release_tree();
    // The order of the two flags differs: load_source_tree takes load_attributes before descend,
    // load_tree takes descend first. Both are ints, so the compiler does not notice a swap.
    return load_tree(*this, _source, descend, load_attributes, pattern, directories_last);
}

int cm_directory::load_source_tree() {
    return load_source_tree(0, 1, ustring("*"), 0);
}

int cm_directory::load_target_tree() {
    // Source and target scans fill the same _tree, so loading one discards the other.
    release_tree();
    return load_tree(*this, _destination, 1, 0, ustring("*"), 0);
}

// Returns 1 on success and 0 on failure. Recursive calls run on the same object, so entries of all
// levels land in this one flat _tree, and the subdirectory objects in it have empty trees of their
// own.
int cm_directory::load_tree(const file_system_object& prototype, const pathname& directory,
                            int descend, int load_attributes, const ustring& pattern,
                            int directories_last) {
    TRACE_SCOPE("cm_directory::load_tree");
    // The scan may be of a member of the prototype (its source or
    // destination): keep the path while objects are made from it.
    const pathname scanned(directory);
    file dir(scanned);
    if (!dir.exists()) {
        TRACE_E("Searching path '%s' does not exist", scanned.mbcs_str());
        return TRACE_RETURN(0);
    }
    std::vector<pathname> names;
    // When descending, everything is listed, because a pattern such as *.txt would hide a
    // subdirectory named docs and the text files inside it. The pattern is then applied to the
    // file entries in the loop, while subdirectories are taken whatever their name.
    const int listed = dir.list(names, descend != 0 ? ustring("*") : pattern);
    // Nothing listed counts as success, unlike a directory that does not exist.
    if (listed <= 0) {
        TRACE_I("Directory '%s' is empty", scanned.mbcs_str());
        return TRACE_RETURN(1);
    }
    TRACE_I("Got File list..(%d elements)", listed);

    // Entry paths are built from the prototype, not from the scanned path, so a target scan also
    // gives its entries a source. With destination /opt/app, source /src/app and the name bin, the
    // entry gets /opt/app/bin and /src/app/bin.
    const pathname& base_destination = prototype.get_destination();
    const pathname& base_source = prototype.get_source();
    for (const pathname& name : names) {
        const pathname entry = scanned.join(name);
        file f(entry);
        // A symbolic link is a file entry, whatever it points to: a tree is
        // never entered through a link.
        const bool is_file_entry = f.is_file() != 0 || f.is_link() != 0;
        if (is_file_entry) {
            if (!entry.get_file().matches_pattern(pattern, 0))
                continue;
            auto object = std::make_unique<cm_file>(prototype, base_destination.join(name),
                                                    base_source.join(name));
            TRACE_I("Adding the following cm_file object to file list:");
            TRACE_I("cm_file object: Current target path: %s",
                    object->get_destination().mbcs_str());
            TRACE_I("cm_file object: Current source path: %s", object->get_source().mbcs_str());
            // Attributes are read before the object is added, so a file whose attributes cannot be
            // loaded never enters the tree. The 0 ends the scan at every level above as well.
            if (load_attributes != 0 && object->load_source_attributes() == 0) {
                TRACE_E("Cannot load attributes on file '%s'", object->get_source().mbcs_str());
                return TRACE_RETURN(0);
            }
            _tree.push_back(std::move(object));
            TRACE_I("Size of file list is now: %d", static_cast<int>(_tree.count()));
            continue;
        }
        if (descend == 0 || f.is_directory() == 0)
            continue;  // devices, pipes, sockets; directories when not descending

        // This local object is the prototype for the level below, which extends its two paths by
        // one more name. The tree receives clones of it.
        cm_directory sub(prototype, base_destination.join(name), base_source.join(name));
        if (load_attributes != 0 && sub.load_attributes(sub._source) == 0) {
            TRACE_E("Cannot load attributes on directory '%s'", sub._source.mbcs_str());
            return TRACE_RETURN(0);
        }
        // With a subdirectory sub holding b.txt, directories_last 0 gives sub, then sub/b.txt; any
        // other value gives sub/b.txt, then sub, so that contents come before their directory.
        if (directories_last == 0)
            _tree.push_back(sub.clone());
        // The path to scan is entry, not the source of sub, since a target scan has to continue
        // below the destination.
        if (load_tree(sub, entry, descend, load_attributes, pattern, directories_last) == 0) {
            TRACE_E("Cannot load directory tree '%s'", sub._source.mbcs_str());
            return TRACE_RETURN(0);
        }
        if (directories_last != 0)
            _tree.push_back(sub.clone());
        TRACE_I("Adding the following cm_directory object to file list:");
        TRACE_I("cm_directory object: Current target path: %s", sub._destination.mbcs_str());
        TRACE_I("cm_directory object: Current source path: %s", sub._source.mbcs_str());
        TRACE_I("Size of file list is now: %d", static_cast<int>(_tree.count()));
    }
    return TRACE_RETURN(1);
}
