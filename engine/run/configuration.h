// base_configuration: the engine's configuration variables (process-wide).
//
// Known variables and their defaults:
//   "working_dir"  "/var/lib/fsdeploy"   service control file, check, restart and temporary files
//   "staging_dir"  ".fsdeploy-service"   service area below each volume's root
//   "trace_level"  "0"                   0 = trace off
//   "trace_file"   ""                    trace destination ("" = standard error)
//   "trace_tags"   "common"              comma-separated enabled tags
#pragma once

#include "engine/strings/pathname.h"

class base_configuration {
  public:
    // The value, or the default above, or "" for an unknown name.
    static ustring get_var(const ustring& name);
    static void set_var(const ustring& name, const ustring& value);
    // Reads "name = value" lines ('#' comments, blank lines ignored; blanks
    // around name and value are dropped; the value runs to the line end).
    // 1 or 0; a malformed line ("path:N: ...") or an unreadable file is
    // described in `error`, and then no value of the file is applied.
    static int load(const pathname& path, std::string* error = nullptr);
    // Back to the defaults.
    static void reset();
    // A number that changes whenever a value may have changed (set_var,
    // a load that applied its values, reset), so that a value worked out
    // from the configuration can be kept until then.  Read it before the
    // values it guards: a change in between only makes the keeper work the
    // value out again.  Safe to call from several threads.
    static unsigned long generation();
};
