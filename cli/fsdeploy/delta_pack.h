// What `fsdeploy pack` adds to a package for a delta package and for the
// inventory:
//
// --base OLD.fsp: the base package is a package built earlier; its command
// tree is read back from its package entry, and each file's delta is made
// against that file's entry in OLD.fsp.
// --base-dir DIR: the base is the tree DIR on the file system: a file of
// the new tree has for base the file of the same relative path in DIR.
// Either way each file that may be a delta (the plug-in's rule: an
// executable, or one marked so) and whose base exists is stored as the
// delta against it, every other file whole.
//
// --inventory FILE: the records of the package's files (name, size,
// signature mark, description, version) and the destinations refused as
// signature files, one JSON object a line.
//
// pack_tree calls the five steps in order; without these options each one
// does nothing (save saves as a plain pack does).
#pragma once

#include <string>

#include "cli/fsdeploy/packer.h"
#include "engine/inventory/kmv_inv_data.h"
#include "engine/run/cm_package.h"

class cm_command;
class zipping_channel;

class pack_extras {
  public:
    explicit pack_extras(const pack_options& options) : _o(options) {}

    // Before the tree is loaded (its files report to the inventory then).
    void before_load(cm_package& package);
    // After the tree is loaded, before links are added: every object of
    // the package reports itself to the inventory, when one is wanted
    // (files made by expanding a directory only loaded their attributes).
    void after_load(cm_package& package);
    // After the tree is loaded: the base package of a delta package.
    // False with the reason in `error`.
    bool attach_base(cm_package& package, std::string& error);
    // Writes the tree's data: delta_save for a delta package, save
    // otherwise.  The command's result.
    int save(cm_command& tree, zipping_channel& writer);
    // After the package is whole: the inventory file.  False with the
    // reason in `error`.
    bool finish(std::string& error);

  private:
    bool base_from_package(std::string& error);
    bool base_from_directory(const cm_package& package, std::string& error);

    const pack_options& _o;
    kmv_inv_data _inventory;
    cm_package _base;
    pathname _base_archive;
    bool _delta = false;
};
