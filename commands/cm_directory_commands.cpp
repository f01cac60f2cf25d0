#include "commands/cm_directory_commands.h"

int cm_add_directory::select_commands(filter_command_algorithm& filter, int mode) {
    if (cm_add_object::select_commands(filter, mode) == 0)
        return 0;
    if (cm_directory* d = wrapped())
        d->set_remove_extraneous(0);
    return 1;
}

int cm_remove_directory::override_is_effective() {
    const cm_directory* d = wrapped();
    return d != nullptr && d->get_destination().contains_wildcards() ? 1 : 0;
}

ustring get_unique_name(const ustring& name, const ustring& pattern) {
    std::u16string out;
    const std::u16string& n = name.text();
    const std::u16string& p = pattern.text();
    size_t i = 0;  // into the pattern
    size_t j = 0;  // into the name
    while (j < n.size() && i < p.size()) {
        const char16_t c = p[i];
        if (c == u'*') {
            ++i;
            // Up to the name character that equals the pattern's next one
            // (not consumed), or to the end of the name.
            while (j < n.size() && (i >= p.size() || n[j] != p[i]))
                out.push_back(n[j++]);
        } else if (c == u'?') {
            out.push_back(n[j]);
            ++i;
            ++j;
        } else {
            // The pattern character takes the place of the name's.
            out.push_back(c);
            ++i;
            ++j;
        }
    }
    return ustring(std::move(out));
}

FSD_EXPORT codable* make_CmAddDirectory() {
    return cm_add_directory::build();
}

FSD_EXPORT codable* make_CmRemoveDirectory() {
    return cm_remove_directory::build();
}
