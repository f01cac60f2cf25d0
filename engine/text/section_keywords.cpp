/*
 * Keeps one table from section keyword to class identifier, which class_for_section searches and
 * register_section changes. Removal is decided apart from the table, by a fixed list of keywords.
 */
#include "engine/text/section_keywords.h"

#include <map>

namespace {

// Built on the first call, so static initializers elsewhere can register keywords whatever their
// order.
std::map<std::string, std::string>& keywords() {
    static std::map<std::string, std::string> table = {
        {"add_directory", "com.varnok.dq.cmObjects.CmAddFSObjectsContainer"},
        {"remove_directory", "com.varnok.dq.cmObjects.CmRemoveFSObjectsContainer"},
        {"add_file", "com.varnok.dq.cmObjects.CmAddFile"},
        {"add_link", "com.varnok.dq.cmObjects.CmAddLink"},
        {"remove_file", "com.varnok.dq.cmObjects.CmRemoveFile"},
        {"remove_link", "com.varnok.dq.cmObjects.CmRemoveLink"},
        {corequisite_section, "com.varnok.dq.cmObjects.CmAddFSObjectsContainer"},
    };
    return table;
}

}  // namespace

const char* class_for_section(const ustring& keyword) {
    const auto& table = keywords();
    auto it = table.find(keyword.to_mbcs());
    // The pointer leads into the table's own string; it holds until register_section replaces that
    // keyword.
    return it == table.end() ? nullptr : it->second.c_str();
}

void register_section(const std::string& keyword, const std::string& class_identifier) {
    keywords()[keyword] = class_identifier;
}

// A keyword added through register_section never counts as removal by itself.
bool is_removal_section(const ustring& keyword) {
    return keyword == ustring("remove_directory") || keyword == ustring("remove_file") ||
           keyword == ustring("remove_link");
}
