/*
 * Helpers for tests that run objects in confinement: one reads a link without following it, one
 * names the three roots a run may use, and one lends out objects whose ownership stays with the
 * caller's vector.
 */
#include "tests/support/link_test_support.h"

#include <unistd.h>

#include "engine/codec/codable.h"
#include "tests/support/service_sandbox.h"

std::string link_text(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink() adds no terminating zero, so the returned count sets the length.
    return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

std::unique_ptr<confined_env> confine_to(const pathname& target, const service_sandbox& sandbox) {
    run_roots roots;
    roots.add(target.to_mbcs(), root_kind::target);
    roots.add(sandbox.work().to_mbcs(), root_kind::working);
    roots.add(sandbox.area().to_mbcs(), root_kind::staging);
    return std::make_unique<confined_env>(roots);
}

std::vector<cm_object*> pointers_of(const std::vector<std::unique_ptr<cm_object>>& objects) {
    std::vector<cm_object*> out;
    for (const auto& o : objects)
        out.push_back(o.get());
    return out;
}
