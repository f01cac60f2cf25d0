// The plug-in's factories, registered from the classes compiled into a test
// or fuzz program (not a dlopen'ed plug-in), so that what it decodes or
// imports is created as the engine creates it, of the program's own classes.
#pragma once

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "directory/cm_directory.h"
#include "engine/codec/factory.h"
#include "file/cm_file.h"
#include "link/cm_link.h"
#include "objects/file_system_object.h"

FSD_EXPORT codable* make_CmFile();

inline void register_plugin_factories() {
    const struct {
        const char* name;
        factory_function f;
    } factories[] = {
        {"make_FileSystemObject", &make_FileSystemObject},
        {"make_CmFile", &make_CmFile},
        {"make_CmDirectory", &make_CmDirectory},
        {"make_CmLink", &make_CmLink},
        {"make_CmAddFile", &make_CmAddFile},
        {"make_CmRemoveFile", &make_CmRemoveFile},
        {"make_CmAddDirectory", &make_CmAddDirectory},
        {"make_CmRemoveDirectory", &make_CmRemoveDirectory},
        {"make_CmAddLink", &make_CmAddLink},
        {"make_CmRemoveLink", &make_CmRemoveLink},
        {"make_CmAddFSObjectsContainer", &make_CmAddFSObjectsContainer},
        {"make_CmRemoveFSObjectsContainer", &make_CmRemoveFSObjectsContainer},
    };
    for (const auto& f : factories)
        factory_registry::instance().register_factory(f.name, f.f);
}
