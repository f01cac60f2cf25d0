/*
 * Converts file attributes between letter texts and bit masks, and carries them between a
 * file_system_object and the disk. The letter tables drive both directions of the conversion, so
 * parsing and printing stay in step. Loading fills times, size, mode and ids from a path, while
 * writing resolves owner and group names through the system databases and then applies owner,
 * group and mode in that order. The override flags tie the two halves together: an accepted mask
 * raises its flag, and a later load leaves the Unix mode and ids alone while the Unix flag is up.
 * A chain of known_status objects lets a load reuse a status its caller has already read.
 */
#include "objects/attributes.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "engine/files/file.h"
#include "engine/run/trace.h"
#include "objects/disk_attributes.h"
#include "objects/file_system_object.h"

namespace {

// One letter of an attribute text and the bit it stands for. The order of a table fixes the order
// of letters in the printed text; parsing does not depend on it.
struct letter_bit {
    char16_t letter;
    uint32_t bit;
};

// In text order.
constexpr letter_bit fat_letters[] = {
    {u'R', ATTR_READ_ONLY}, {u'A', ATTR_ARCHIVE}, {u'H', ATTR_HIDDEN}, {u'S', ATTR_SYSTEM}};
constexpr letter_bit ntfs_letters[] = {{u'C', NTFS_ATTR_COMPRESSED}};
// The order is not that of the bits: 0x800 and 0x100 together print as "NE". Sorting the table
// would change the texts written.
constexpr letter_bit netware_letters[] = {{u'X', 0x20},   {u'B', 0x40},  {u'T', 0x80},
                                          {u'P', 0x400},  {u'N', 0x800}, {u'D', 0x1000},
                                          {u'C', 0x2000}, {u'E', 0x100}, {u'W', 0x200}};

// The same letter means a different bit in each class, "s" being setuid here and setgid for the
// group, so a Unix text can't be parsed without knowing the class a letter stands in.
constexpr letter_bit unix_owner_letters[] = {{u'r', UNIX_OWNER_READ},
                                             {u'w', UNIX_OWNER_WRITE},
                                             {u'x', UNIX_OWNER_EXECUTE},
                                             {u's', UNIX_OWNER_SETUID},
                                             {u'l', UNIX_OWNER_L}};
constexpr letter_bit unix_group_letters[] = {{u'r', UNIX_GROUP_READ},
                                             {u'w', UNIX_GROUP_WRITE},
                                             {u'x', UNIX_GROUP_EXECUTE},
                                             {u's', UNIX_GROUP_SETGID}};
constexpr letter_bit unix_others_letters[] = {
    {u'r', UNIX_OTHERS_READ}, {u'w', UNIX_OTHERS_WRITE}, {u'x', UNIX_OTHERS_EXECUTE}};
// The index is the position of the class between the commas of the text: 0 owner, 1 group, 2
// others.
constexpr std::span<const letter_bit> unix_classes[] = {unix_owner_letters, unix_group_letters,
                                                        unix_others_letters};

// Looks for each table letter in the text, so order and repeats don't matter ("HR" and "RHR" give
// the same mask), letters outside the table are ignored, and an empty text gives 0.
unsigned long letters_in(const ustring& text, std::span<const letter_bit> table) {
    unsigned long mask = 0;
    for (const letter_bit& lb : table) {
        if (text.find(lb.letter, 0) != ustring::npos)
            mask |= lb.bit;
    }
    return mask;
}

void append_letters(std::u16string& out, unsigned long mask, std::span<const letter_bit> table) {
    for (const letter_bit& lb : table) {
        if ((mask & lb.bit) != 0)
            out += lb.letter;
    }
}

// ---- user and group databases (reentrant lookups) ----

// One entry found in the user or group database.
struct account {
    // Stays false both for an entry that does not exist and for a lookup that failed; callers
    // can't tell the two apart.
    bool found = false;
    long id = 0;
    std::string name;
};

// Calls `lookup(buffer, size, &result)` with a growing buffer until it no
// longer reports ERANGE.  `fill(entry)` copies what is needed out of the
// entry before the buffer goes away.
template <typename Entry, typename Lookup, typename Fill>
account look_up(long size_hint_name, Lookup lookup, Fill fill) {
    // sysconf answers -1 when it has no figure, and the buffer then starts at 1024 bytes. Doubling
    // stops at 16 MiB, 14 steps from 1024, so a lookup that keeps reporting ERANGE ends as not
    // found instead of looping forever.
    long hint = sysconf(size_hint_name);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    Entry entry{};
    Entry* result = nullptr;
    int rc;
    while ((rc = lookup(&entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
           buffer.size() < (size_t{1} << 24)) {
        buffer.resize(buffer.size() * 2);
    }
    account a;
    // The reentrant lookups report a missing entry as rc 0 with a null result, so both must be
    // tested. The entry's strings point into the buffer, which is why fill copies the name into a
    // std::string before this function returns.
    if (rc == 0 && result != nullptr) {
        a.found = true;
        fill(*result, a);
    }
    return a;
}

void fill_user(const passwd& pw, account& a) {
    a.id = static_cast<long>(pw.pw_uid);
    a.name = pw.pw_name != nullptr ? pw.pw_name : "";
}

void fill_group(const group& gr, account& a) {
    a.id = static_cast<long>(gr.gr_gid);
    a.name = gr.gr_name != nullptr ? gr.gr_name : "";
}

account user_by_name(const char* name) {
    return look_up<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [name](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); },
        fill_user);
}

account user_by_id(long id) {
    // -1 means "not set": there is nothing to look up.
    if (id < 0)
        return account{};
    return look_up<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [id](passwd* e, char* b, size_t n, passwd** r) {
            return getpwuid_r(static_cast<uid_t>(id), e, b, n, r);
        },
        fill_user);
}

account group_by_name(const char* name) {
    return look_up<group>(
        _SC_GETGR_R_SIZE_MAX,
        [name](group* e, char* b, size_t n, group** r) { return getgrnam_r(name, e, b, n, r); },
        fill_group);
}

account group_by_id(long id) {
    if (id < 0)
        return account{};
    return look_up<group>(
        _SC_GETGR_R_SIZE_MAX,
        [id](group* e, char* b, size_t n, group** r) {
            return getgrgid_r(static_cast<gid_t>(id), e, b, n, r);
        },
        fill_group);
}

// The texts and lookups of one id kind (owner or group).
struct id_kind {
    // found_name, found_by_id and determined are used as format strings themselves, the first two
    // with one %s and the last with one %ld. The other texts are printed through "%s". A changed
    // text must keep its conversion.
    const char* checking;
    const char* not_given;
    const char* found_name;
    const char* determining;
    const char* no_id_from_name;
    const char* trying_by_id;
    const char* found_by_id;
    const char* defaulting;
    const char* determined;
    account (*by_name)(const char*);
    account (*by_id)(long);
    account (*last_resort)();
};

const id_kind owner_kind = {
    "Checking for UNIX_OWNER_NAME",
    "Did not find UNIX_OWNER_NAME",
    "Found UNIX_OWNER_NAME to be: %s",
    "Determining uid from UNIX_OWNER_NAME",
    "Can not Determine Unix ID from Unix User Name",
    "Trying to Determine Unix User Name form Unix ID ",
    "Found UNIX_OWNER_NAME to be: %s",
    "Can not Determine Unix User Name form Unix ID; defaulting to root ",
    "Determined used_id to be: %ld",
    user_by_name,
    user_by_id,
    [] { return user_by_name("root"); },
};

// The last resort asks for group 0 by id where the owner's asks for "root" by name, because the
// name of group 0 differs between Unix systems.
const id_kind group_kind = {
    "Checking for UNIX_GROUP_NAME",
    "Did not find UNIX_GROUP_NAME",
    "Found UNIX_GROUP_NAME to be: %s",
    "Determining gid from UNIX_GROUP_NAME",
    "Can not Determine Group ID from Unix Group Name",
    "Trying to Determine Unix Group Name form Group ID ",
    "Found GROUP_NAME to be: %s",
    "Can not Determine Unix User Name form Unix ID; defaulting gid to 0 ",
    "Determined group_id to be: %ld",
    group_by_name,
    group_by_id,
    [] { return group_by_id(0); },
};

// The outcome of resolve(). The caller applies id only when found is set, and fallback asks for a
// warning even if a later lookup succeeded.
struct resolution {
    bool given = false;     // a name of at least two characters was given
    bool found = false;     // some lookup found an entry
    bool fallback = false;  // the name itself was not found
    long id = -1;
};

// Resolves the id to apply for `name` (current id `current`).  Traces go to
// the caller's scope.
resolution resolve(const trace_scope& trace_scope_, const ustring& name, long current,
                   const id_kind& kind) {
    // Tries the name, then the current id, then the last resort. With an unknown name and current
    // id 205, the result is 205 if the database has that id, otherwise root's id or group 0. A
    // current id of -1 finds nothing and goes straight on to the last resort.
    resolution r;
    r.id = current;
    TRACE_I("%s", kind.checking);
    // A one-character name counts as absent.
    if (name.length() < 2) {
        TRACE_I("%s", kind.not_given);
        return r;
    }
    r.given = true;
    std::string text = name.to_mbcs();
    TRACE_I(kind.found_name, text.c_str());
    TRACE_I("%s", kind.determining);
    account a = kind.by_name(text.c_str());
    if (!a.found) {
        TRACE_E("%s", kind.no_id_from_name);
        TRACE_E("%s", kind.trying_by_id);
        a = kind.by_id(current);
        if (a.found) {
            TRACE_I(kind.found_by_id, a.name.c_str());
        } else {
            TRACE_E("%s", kind.defaulting);
            a = kind.last_resort();
        }
        // Set whichever of the later lookups answered. If none did, found stays false and id keeps
        // the current value.
        r.fallback = true;
    }
    if (a.found) {
        r.found = true;
        r.id = a.id;
    }
    TRACE_I(kind.determined, r.id);
    return r;
}

}  // namespace

// ---- text <-> mask ----

unsigned long get_fat_attributes(const ustring& text) {
    return letters_in(text, fat_letters);
}

unsigned long get_ntfs_attributes(const ustring& text) {
    return letters_in(text, fat_letters) | letters_in(text, ntfs_letters);
}

unsigned long get_netware_attributes(const ustring& text) {
    return letters_in(text, fat_letters) | letters_in(text, netware_letters);
}

// Reads up to three classes separated by commas. "rws,,x" gives the owner read, write and setuid,
// the group nothing and the others execute. A letter its class does not have is ignored, and a
// third comma ends the reading before cls can run past the table.
unsigned long get_unix_attributes(const ustring& text) {
    unsigned long mask = 0;
    size_t cls = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        char16_t c = text[i];
        if (c == u',') {
            if (++cls >= std::size(unix_classes))
                break;
            continue;
        }
        for (const letter_bit& lb : unix_classes[cls]) {
            if (lb.letter == c)
                mask |= lb.bit;
        }
    }
    return mask;
}

ustring get_fat_attributes_string(unsigned long mask) {
    std::u16string out;
    append_letters(out, mask, fat_letters);
    return ustring(std::move(out));
}

ustring get_ntfs_attributes_string(unsigned long mask) {
    std::u16string out;
    append_letters(out, mask, fat_letters);
    append_letters(out, mask, ntfs_letters);
    return ustring(std::move(out));
}

ustring get_netware_attributes_string(unsigned long mask) {
    std::u16string out;
    append_letters(out, mask, fat_letters);
    append_letters(out, mask, netware_letters);
    return ustring(std::move(out));
}

// Both commas are written even when a class is empty, since get_unix_attributes() finds the class
// by counting them: a mask of 0 prints as ",,", and mode 0755 as "rwx,rx,rx".
ustring get_unix_attributes_string(unsigned long mask) {
    std::u16string out;
    for (size_t cls = 0; cls < std::size(unix_classes); ++cls) {
        if (cls > 0)
            out += u',';
        append_letters(out, mask, unix_classes[cls]);
    }
    return ustring(std::move(out));
}

// ---- members of file_system_object ----

int file_system_object::set_fat_attributes(unsigned long mask) {
    // One bit outside the valid set refuses the whole mask, and neither the stored mask nor the
    // flag changes. The three setters below keep the same rule.
    if ((mask & ~static_cast<unsigned long>(FAT_VALID_ATTRIBUTES)) != 0)
        return 0;
    _fat_file_attributes = static_cast<uint32_t>(mask);
    // Raised for a mask of 0 too, so an explicit "no attributes" differs from a mask that was
    // never set.
    _override_fat = 1;
    return 1;
}

int file_system_object::set_ntfs_attributes(unsigned long mask) {
    if ((mask & ~static_cast<unsigned long>(NTFS_VALID_ATTRIBUTES)) != 0)
        return 0;
    _ntfs_file_attributes = static_cast<uint32_t>(mask);
    _override_ntfs = 1;
    return 1;
}

int file_system_object::set_netware_attributes(unsigned long mask) {
    if ((mask & ~static_cast<unsigned long>(NETWARE_VALID_ATTRIBUTES)) != 0)
        return 0;
    _netware_file_attributes = static_cast<uint32_t>(mask);
    _override_netware = 1;
    return 1;
}

int file_system_object::set_unix_attributes(unsigned long mask) {
    if ((mask & ~static_cast<unsigned long>(UNIX_VALID_ATTRIBUTES)) != 0)
        return 0;
    _unix_file_attributes = static_cast<uint32_t>(mask);
    // From here on load_attributes() keeps the stored mode, and with it the stored uid and gid.
    _override_unix = 1;
    return 1;
}

namespace {
// The innermost live known_status, or null. Each object remembers the one before it, which makes a
// stack.
const known_status* known_now = nullptr;
}  // namespace

known_status::known_status(const pathname& path, const struct stat& status)
    : _path(path), _status(status), _previous(known_now) {
    known_now = this;
}

// Objects must go away in the reverse order of their creation, as locals do. If an outer one went
// first, the inner one's destructor would put back a pointer to a dead object.
known_status::~known_status() {
    known_now = _previous;
}

// Only the innermost entry is compared; one further out is not found even if its path matches. The
// pointer lasts no longer than that entry.
const struct stat* known_status::of(const pathname& path) {
    return known_now != nullptr && known_now->_path == path ? &known_now->_status : nullptr;
}

int file_system_object::load_attributes(const pathname& path) {
    TRACE_SCOPE("file_system_object::load_attributes");
    // One look answers every question below (none when the caller has
    // just read it).  Only when it fails is the path looked at again
    // without following a final link, which tells a missing path from one
    // that exists but cannot be followed.
    const struct stat* known = known_status::of(path);
    file f = known != nullptr ? file::open_when_changed(path, *known) : file(path);
    if (known == nullptr && f.hold_status() == 0 && !f.exists()) {
        TRACE_E("File/Dir '%s' doesn't exist - errno %ld", path.mbcs_str(),
                static_cast<long>(f.get_error()));
        log_message(20, path);
        return TRACE_RETURN(0);
    }
    _creation_time = static_cast<int32_t>(f.creation_time());
    _last_access_time = static_cast<int32_t>(f.last_access_time());
    _last_write_time = static_cast<int32_t>(f.last_write_time());
    _last_archive_time = static_cast<int32_t>(f.last_archive_time());
    _file_size = static_cast<int32_t>(f.get_size());
    // Times and size above are refreshed in any case. Mode, uid and gid are read together and kept
    // together, so an explicit mode also protects the ids.
    if (_override_unix == 0) {
        uint32_t mask = 0;
        int uid = -1;
        int gid = -1;
        if (!f.get_attributes(mask, uid, gid)) {
            int err = f.get_error();
            TRACE_E("Error getting file '%s' attributes - error %d", path.mbcs_str(), err);
            log_system_error(117, path, err);
            return TRACE_RETURN(0);
        }
        _unix_file_attributes = mask;
        _unix_uid = uid;
        _unix_gid = gid;
    }
    return TRACE_RETURN(1);
}

int file_system_object::load_target_attributes() {
    TRACE_SCOPE("file_system_object::load_target_attributes");
    // Lowers the flags for one load, so that the mode and ids on disk replace even explicit ones,
    // then puts them back whether the load succeeded or not. A mode that was explicit therefore
    // still counts as such afterwards, though its value now comes from the disk.
    const int fat = _override_fat;
    const int ntfs = _override_ntfs;
    const int netware = _override_netware;
    const int unix_ = _override_unix;
    _override_fat = _override_ntfs = _override_netware = _override_unix = 0;
    int rc = load_attributes(_destination);
    _override_fat = fat;
    _override_ntfs = ntfs;
    _override_netware = netware;
    _override_unix = unix_;
    return TRACE_RETURN(rc);
}

int file_system_object::write_attributes() {
    file f(_destination);
    return write_attributes_to(f);
}

// Owner and group come before the mode because changing them can clear the setuid and setgid bits
// on Unix; setting the mode last puts those back. Each failure returns 0 at once and leaves the
// earlier steps applied.
int file_system_object::write_attributes_to(file& f) {
    TRACE_SCOPE("file_system_object::write_attributes");
    TRACE_I("write attributes for file '%s'", _destination.mbcs_str());
    // A directory's time stamps are not set.
    if (!f.is_directory())
        f.set_time_stamps(_last_access_time, _last_write_time);

    resolution owner = resolve(trace_scope_, _unix_owner_name, _unix_uid, owner_kind);
    int uid = _unix_uid;
    if (owner.found) {
        TRACE_I("Overriding UnixUid %ld with %ld", static_cast<long>(_unix_uid), owner.id);
        uid = static_cast<int>(owner.id);
    }
    if (!f.set_owner(uid)) {
        TRACE_E("Error setting owner");
        return TRACE_RETURN(0);
    }
    // Stored only once the owner is set, so a failure leaves the object's uid as it was. The gid
    // below follows the same rule.
    _unix_uid = uid;

    resolution grp = resolve(trace_scope_, _unix_group_name, _unix_gid, group_kind);
    int gid = _unix_gid;
    if (grp.found) {
        TRACE_I("Overriding UnixGid %ld with %ld", static_cast<long>(_unix_gid), grp.id);
        gid = static_cast<int>(grp.id);
    }
    if (!f.set_group(gid)) {
        TRACE_E("Error setting group");
        return TRACE_RETURN(0);
    }
    _unix_gid = gid;

    // Zero stands for "no mode given" here, even if it was set explicitly.
    if (_unix_file_attributes == 0) {
        // No mode given: take the one on disk and keep it as explicit.
        uint32_t mask = 0;
        int disk_uid = -1;
        int disk_gid = -1;
        if (!f.get_attributes(mask, disk_uid, disk_gid)) {
            TRACE_E("Error getting file '%s' attributes - error %d", _destination.mbcs_str(),
                    f.get_error());
            return TRACE_RETURN(0);
        }
        _unix_file_attributes = mask;
        _unix_uid = disk_uid;
        _unix_gid = disk_gid;
        // Goes through the setter to raise the override flag, so a later load keeps this mode. The
        // setter refuses a mask with bits outside UNIX_VALID_ATTRIBUTES, and the write then fails.
        if (!set_unix_attributes(mask)) {
            TRACE_E("Error setting file attributes %d to the file system object",
                    static_cast<int>(mask));
            return TRACE_RETURN(0);
        }
    } else if (!f.set_attributes(_unix_file_attributes)) {
        TRACE_E("Error setting file attributes %d. rc = %d",
                static_cast<int>(_unix_file_attributes), f.get_error());
        return TRACE_RETURN(0);
    }
    TRACE_I("Set File attributes to %ld", static_cast<long>(_unix_file_attributes));
    // One message covers both names, and it is logged only when everything was applied.
    if (owner.fallback || grp.fallback)
        log_message(303, _destination);
    return TRACE_RETURN(1);
}

// An id of -1 in this object matches any id in the other, but not the reverse: -1 here against 205
// there is equal, 205 here against -1 there is not. The names are only traced, so a difference in
// name alone does not count.
int file_system_object::equal_attributes(const file_system_object& other) const {
    TRACE_SCOPE("file_system_object::equal_attributes");
    const long uid = _unix_uid == -1 ? other._unix_uid : _unix_uid;
    const long gid = _unix_gid == -1 ? other._unix_gid : _unix_gid;
    TRACE_I("_unix_file_attributes: %ld -> %ld", static_cast<long>(_unix_file_attributes),
            static_cast<long>(other._unix_file_attributes));
    TRACE_I("_unix_owner_name: %s", _unix_owner_name.mbcs_str());
    TRACE_I("_unix_group_name: %s", _unix_group_name.mbcs_str());
    TRACE_I("_unix_uid: %ld -> %ld", static_cast<long>(_unix_uid),
            static_cast<long>(other._unix_uid));
    TRACE_I("_unix_gid: %ld -> %ld", static_cast<long>(_unix_gid),
            static_cast<long>(other._unix_gid));
    TRACE_I("_real_unix_uid: %ld", uid);
    TRACE_I("_real_unix_gid: %ld", gid);
    const bool equal = _unix_file_attributes == other._unix_file_attributes &&
                       uid == other._unix_uid && gid == other._unix_gid;
    return TRACE_RETURN(equal ? 1 : 0);
}

void file_system_object::set_default_platform_specific_attributes() {
    TRACE_SCOPE("file_system_object::set_default_platform_specific_attributes");
    // With an explicit Unix mode nothing is derived for the other platforms.
    if (_override_unix != 0)
        return;
    // A mode without owner write gives archive and read-only, one with it gives archive alone. The
    // bits are added to what each mask already holds, so none is removed, and a mask with its own
    // override is left alone.
    uint32_t bits = ATTR_ARCHIVE;
    if ((_unix_file_attributes & UNIX_OWNER_WRITE) == 0)
        bits |= ATTR_READ_ONLY;
    if (_override_fat == 0)
        _fat_file_attributes |= bits;
    if (_override_ntfs == 0)
        _ntfs_file_attributes |= bits;
    if (_override_netware == 0)
        _netware_file_attributes |= bits;
}
