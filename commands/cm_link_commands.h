// cm_add_link and cm_remove_link: the commands that add, resp. remove, one
// link (a cm_link: symbolic, hard or followed).
#pragma once

#include "commands/object_command.h"
#include "engine/run/export.h"
#include "link/cm_link.h"

// The class of the object a link command wraps.
using link_object = cm_link;

class cm_add_link : public object_command<cm_add_object, link_object> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmAddLink";
    using object_command::object_command;
    cm_add_link() = default;
    cm_add_link(const cm_add_link& other) = default;

    cm_add_link* clone() const override { return new cm_add_link(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_add_link* build() { return new cm_add_link(); }
    // Text form: an "add_link" section holding the link's keys
    // (commands/cm_object_commands_text.cpp).
    int import(importer& in) override;
    int export_(exporter& out) override;
};

class cm_remove_link : public object_command<cm_remove_object, link_object> {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.cmObjects.CmRemoveLink";
    using object_command::object_command;
    cm_remove_link() = default;
    cm_remove_link(const cm_remove_link& other) = default;

    cm_remove_link* clone() const override { return new cm_remove_link(*this); }
    const char* codable_name() const override { return cod_name; }
    static cm_remove_link* build() { return new cm_remove_link(); }
    // Text form: a "remove_link" section holding the link's keys.
    int export_(exporter& out) override;
};

FSD_EXPORT codable* make_CmAddLink();
FSD_EXPORT codable* make_CmRemoveLink();
