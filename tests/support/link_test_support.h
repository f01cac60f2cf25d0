// Helpers of the link tests: reading a link's text, and running objects
// confined to a service sandbox's target, working directory and area.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/files/confined_env.h"
#include "engine/strings/pathname.h"

class cm_object;
class service_sandbox;

// The text of the symbolic link at `path`; "<none>" when there is none.
std::string link_text(const std::string& path);
inline std::string link_text(const pathname& path) {
    return link_text(path.to_mbcs());
}

// An environment that confines a run to `target` (a target root), and the
// sandbox's working directory and service area.
std::unique_ptr<confined_env> confine_to(const pathname& target, const service_sandbox& sandbox);

// The objects as the package driver borrows them, in order.
std::vector<cm_object*> pointers_of(const std::vector<std::unique_ptr<cm_object>>& objects);
