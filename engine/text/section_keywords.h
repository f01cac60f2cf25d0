// The section keywords of text definitions and the command classes they
// stand for.
//
//   keyword              class identifier (created through the factories)
//   add_directory        com.varnok.dq.cmObjects.CmAddFSObjectsContainer
//   remove_directory     com.varnok.dq.cmObjects.CmRemoveFSObjectsContainer
//   add_file             com.varnok.dq.cmObjects.CmAddFile
//   add_link             com.varnok.dq.cmObjects.CmAddLink
//   remove_file          com.varnok.dq.cmObjects.CmRemoveFile
//   remove_link          com.varnok.dq.cmObjects.CmRemoveLink
//   corequisite_files    com.varnok.dq.cmObjects.CmAddFSObjectsContainer,
//                        marked with corequisite_container_kind (the
//                        composite kind, which the binary form keeps) so
//                        that it is written back as a "corequisite_files"
//                        section
// "variables" is the header's section, "end" closes a section.
#pragma once

#include <string>

#include "engine/strings/ustring.h"

inline constexpr const char* corequisite_section = "corequisite_files";
inline constexpr int corequisite_container_kind = 2;

// The class identifier for `keyword`, or null when it names no command.
const char* class_for_section(const ustring& keyword);
// Adds (or replaces) a keyword.
void register_section(const std::string& keyword, const std::string& class_identifier);
// "remove_directory", "remove_file", "remove_link".
bool is_removal_section(const ustring& keyword);
