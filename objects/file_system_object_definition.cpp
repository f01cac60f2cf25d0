// file_system_object::set_definition: one key of the record's definition
// from its text, as the text definition form names the keys.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "objects/attributes.h"
#include "objects/file_system_object.h"

namespace field_table {

// The match is exact and case-sensitive, so "Y" or "true" returns false. On false, value keeps
// what the caller put there.
bool boolean_from_text(const ustring& text, int& value) {
    const std::string t = text.to_mbcs();
    if (t == "y" || t == "yes" || t == "1") {
        value = 1;
        return true;
    }
    if (t == "n" || t == "no" || t == "0") {
        value = 0;
        return true;
    }
    return false;
}

bool integer_from_text(const ustring& text, long& value) {
    const std::string t = text.to_mbcs();
    if (t.empty())
        return false;
    // strtol sets errno only on failure, so an old error left here would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    // The end check refuses trailing text such as "12x". The explicit bounds matter where long has
    // 64 bits: 2147483648 parses without an error there but is refused as above INT32_MAX.
    if (errno != 0 || end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = v;
    return true;
}

}  // namespace field_table

int file_system_object::set_definition(const ustring& key, const ustring& text) {
    if (field_table::key_is(key, "source")) {
        _source = text;
        return 1;
    }
    // A negative result means the table did not settle the key, so the search goes on below; zero
    // or more is the final answer.
    const int found = field_table::set_from_text(*this, record_fields(), key, text);
    if (found >= 0)
        return found;
    // The string keys: attribute strings go through their setters, names
    // are taken as they stand.
    const std::string k = key.to_mbcs();
    // The text becomes a mask first, and the setter's own result is returned.
    if (k == "unix_attributes")
        return set_unix_attributes(::get_unix_attributes(text));
    if (k == "fat_attributes")
        return set_fat_attributes(::get_fat_attributes(text));
    if (k == "netware_attributes")
        return set_netware_attributes(::get_netware_attributes(text));
    if (k == "ntfs_attributes")
        return set_ntfs_attributes(::get_ntfs_attributes(text));
    if (k == "unix_owner")
        _unix_owner_name = text;
    else if (k == "unix_group")
        _unix_group_name = text;
    else if (k == "inventory_description")
        _inventory_description = text;
    else if (k == "inventory_version")
        _inventory_version = text;
    else
        return 0;
    // Only the four plain string keys get here; an unknown key has already returned 0.
    return 1;
}
