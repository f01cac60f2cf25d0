// cm_add_file and cm_remove_file: the commands that add, resp. remove, one
// file (a cm_file).  Everything but the class identity is the engine base
// class's work (engine/run/cm_add_object.h); cm_add_file counts the users
// of shared files with the engine's default sharing control.
#pragma once

#include "commands/object_command.h"
#include "engine/run/export.h"
#include "file/cm_file.h"

class cm_add_file : public object_command<cm_add_object, cm_file> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmAddFile";
    using object_command::object_command;
    cm_add_file() = default;
    cm_add_file(const cm_add_file& other) = default;

    cm_add_file* clone() const override { return new cm_add_file(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_add_file* build() { return new cm_add_file(); }
    // Text form: an "add_file" section holding the file's keys
    // (commands/cm_object_commands_text.cpp).
    int export_(exporter& out) override;
    // cm_add_object::do_default_sharing_control with the same arguments.
    int do_sharing_control(int phase, int removing) override;
};

class cm_remove_file : public object_command<cm_remove_object, cm_file> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmRemoveFile";
    using object_command::object_command;
    cm_remove_file() = default;
    cm_remove_file(const cm_remove_file& other) = default;

    cm_remove_file* clone() const override { return new cm_remove_file(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_remove_file* build() { return new cm_remove_file(); }
    // Text form: a "remove_file" section holding the file's keys.
    int export_(exporter& out) override;
};

FSD_EXPORT codable* make_CmAddFile();
FSD_EXPORT codable* make_CmRemoveFile();
