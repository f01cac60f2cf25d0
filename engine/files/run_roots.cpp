/*
 * Decides, from the text of paths alone, which root holds a path and whether a path that a package
 * carries lies where its role allows. Paths are first brought to one form: is_normal recognises
 * those that already have it, and lexical_head rebuilds the others. They are then compared by
 * whole components or for equality. check_objects gathers the paths of objects and hands them
 * through check_carriers to check, which answers with an empty string or a reason. Roots must be
 * added before such questions are asked, since the answers come from the list as it stands.
 */
#include "engine/files/run_roots.h"

#include <algorithm>

#include "engine/codec/codable.h"

namespace {

// Whole-component prefix: "/a/b" begins "/a/b" and "/a/b/c", not "/a/bc".
// "/" begins every absolute path.
bool begins(const std::string& root, const std::string& path) {
    // "/" already ends in the separator, so the last test below would look at path[1], which is
    // "a" for "/a", and wrongly refuse it.
    if (root == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, root.size(), root) != 0)
        return false;
    // path[root.size()] is read only when the path is longer than the root: a shorter path has
    // failed the comparison above, and one of equal length is accepted first.
    return path.size() == root.size() || path[root.size()] == '/';
}

// The part of `path` before its first ".." component, without a trailing
// "/" ("/a/b/../c" -> "/a/b"; "/a/.." -> "/a"; "/.." -> "/").
std::string lexical_head(const std::string& path, size_t& head_end) {
    std::string head;
    size_t i = 0;
    head_end = path.size();
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string c = path.substr(i, j - i);
        if (c == "..") {
            // This is the index of the ".." itself, 5 for "/a/b/../c", so the caller can take
            // "../c" from there. When no ".." is met, head_end stays at path.size(), which is how
            // normalise tells the two cases apart.
            head_end = i;
            break;
        }
        if (!c.empty() && c != ".")
            head += "/" + c;
        i = j;
    }
    return head.empty() ? std::string("/") : head;
}

// An absolute path already in the form lexical_head gives: no empty, "."
// or ".." component and no trailing "/" (but for "/" itself).  Most paths
// a run uses are; they need no copy.
bool is_normal(const std::string& p) {
    const size_t n = p.size();
    if (n == 0 || p[0] != '/')
        return false;
    if (n == 1)
        return true;
    const char* s = p.data();
    if (s[n - 1] == '/')
        return false;
    // Only a "/" followed by "/" or "." can start an empty, "." or ".."
    // component: looked for without a branch, then looked at closely.
    unsigned suspect = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        suspect |= static_cast<unsigned>(s[i] == '/') & (static_cast<unsigned>(s[i + 1] == '/') |
                                                         static_cast<unsigned>(s[i + 1] == '.'));
    if (suspect == 0)
        return true;
    // A suspect may still be normal: "/a/.b" raises the flag but passes here, because ".b" is an
    // ordinary name, while "/a/./b" does not.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (s[i] != '/')
            continue;
        const char c = s[i + 1];
        if (c == '/')
            return false;
        if (c == '.' && (i + 2 == n || s[i + 2] == '/'))
            return false;
        // s[i + 2] is within the string, because the test above has already returned when the "."
        // was the last byte.
        if (c == '.' && s[i + 2] == '.' && (i + 3 == n || s[i + 3] == '/'))
            return false;
    }
    return true;
}

const char* role_name(path_role role) {
    switch (role) {
        case path_role::destination:
            return "destination";
        case path_role::base:
            return "base file";
        case path_role::remote_source:
            return "remote source";
        case path_role::working_file:
            return "restart file";
        case path_role::service_path:
            return "service path";
    }
    return "path";
}

bool role_allows(path_role role, root_kind kind) {
    switch (role) {
        case path_role::destination:
        case path_role::base:
            return kind == root_kind::target;
        case path_role::remote_source:
            return kind == root_kind::remote;
        case path_role::working_file:
            return kind == root_kind::working;
        case path_role::service_path:
            return kind == root_kind::staging;
    }
    // Only a value outside the enumerators gets here, and it is allowed under no kind of root.
    return false;
}

}  // namespace

const char* run_roots::kind_name(root_kind kind) {
    switch (kind) {
        case root_kind::target:
            return "the target";
        case root_kind::working:
            return "the working directory";
        case root_kind::staging:
            return "the staging area";
        case root_kind::remote:
            return "the remote root";
    }
    return "a root";
}

bool run_roots::normalise(const std::string& path, std::string& out) {
    if (path.empty() || path[0] != '/')
        return false;
    if (is_normal(path)) {
        out = path;
        return true;
    }
    size_t head_end = 0;
    // When the path holds "..", out has been overwritten with the head although the answer is
    // false, so a caller may use out only after true.
    out = lexical_head(path, head_end);
    return head_end == path.size();
}

bool run_roots::add(const std::string& path, root_kind kind) {
    std::string p;
    if (!normalise(path, p))
        return false;
    _roots.push_back({p, kind, kind != root_kind::remote});
    return true;
}

void run_roots::allow_read(const std::string& path) {
    std::string p;
    // A path that cannot be normalised is dropped without a report, so reading it stays refused.
    if (normalise(path, p))
        _readable_files.push_back(p);
}

int run_roots::find(const std::string& path, std::string& rest) const {
    size_t head_end = path.size();
    std::string copy;
    if (!is_normal(path))
        copy = lexical_head(path, head_end);
    // lexical_head returns at least "/", so an empty copy can only mean that the path was normal
    // and is used as it is.
    const std::string& head = copy.empty() ? path : copy;
    int best = -1;
    for (size_t i = 0; i < _roots.size(); ++i) {
        const run_root& r = _roots[i];
        if (!begins(r.path, head))
            continue;
        if (best < 0 || r.path.size() > _roots[best].path.size() ||
            (r.path.size() == _roots[best].path.size() && r.writable && !_roots[best].writable))
            best = static_cast<int>(i);
    }
    if (best < 0)
        return -1;
    const std::string& root = _roots[best].path;
    // The extra 1 skips the "/" after the root: "/a/b/c" under "/a" gives "b/c". When head is the
    // root itself that index lies past the end, where substr would throw; min turns it into an
    // empty rest.
    rest = root == "/" ? head.substr(1) : head.substr(std::min(head.size(), root.size() + 1));
    // Puts back what lexical_head cut off, so that the resolution beneath the root sees it:
    // "/a/b/../c" under "/a" has the rest "b", then "b/../c".
    if (head_end < path.size()) {
        if (!rest.empty())
            rest += "/";
        rest += path.substr(head_end);
    }
    return best;
}

bool run_roots::is_ancestor(const std::string& path) const {
    std::string p;
    if (!normalise(path, p))
        return false;
    // The arguments of begins are swapped compared with find: here p plays the root and must begin
    // the root's path. Equality is excluded first, since begins accepts it too.
    return std::any_of(_roots.begin(), _roots.end(),
                       [&](const run_root& r) { return r.path != p && begins(p, r.path); });
}

bool run_roots::is_root(const std::string& path) const {
    std::string p;
    if (!normalise(path, p))
        return false;
    return std::any_of(_roots.begin(), _roots.end(),
                       [&](const run_root& r) { return r.path == p; });
}

bool run_roots::may_read_file(const std::string& path) const {
    if (_readable_files.empty())
        return false;  // most runs read no file outside their roots
    // The comparison is for equality, not by prefix, so allowing a file opens nothing beside or
    // beneath it. The list holds normalised paths, so a normal path can be looked up without a
    // copy.
    if (is_normal(path))
        return std::find(_readable_files.begin(), _readable_files.end(), path) !=
               _readable_files.end();
    std::string p;
    if (!normalise(path, p))
        return false;
    return std::find(_readable_files.begin(), _readable_files.end(), p) != _readable_files.end();
}

std::string run_roots::check(const carried_path& cp) const {
    const std::string path = cp.path.to_mbcs();
    // What the answer names, when the path is refused (most are not).
    auto what = [&] { return std::string("the ") + role_name(cp.role) + " \"" + path + "\""; };
    if (path.empty() || path[0] != '/')
        return what() + " is not an absolute path";
    std::string normal;
    // The path is known to be absolute by now, so normalise can fail only because of "..", which
    // is what the message says.
    if (!is_normal(path) && !normalise(path, normal))
        return what() + " goes up with \"..\"";
    // A successful normalise yields at least "/", so normal is empty only when the path needed no
    // change.
    const std::string& p = normal.empty() ? path : normal;
    bool any_kind = false;
    std::string where;
    const char* kind = "";
    for (const run_root& r : _roots) {
        if (!role_allows(cp.role, r.kind))
            continue;
        if (r.path != p && begins(r.path, p))
            return std::string();
        if (r.path == p)
            return what() + " is " + kind_name(r.kind) + " itself, not a path beneath it";
        // role_allows accepts a single kind for each role, so overwriting kind in every round is
        // harmless while where collects the roots. With targets "/t" and "/u", the destination
        // "/x/f" is reported as outside "the target /t, /u".
        any_kind = true;
        kind = kind_name(r.kind);
        where += where.empty() ? "" : ", ";
        where += r.path;
    }
    if (!any_kind)
        return what() + " has no place in this run";
    return what() + " is outside " + kind + " " + where;
}

std::string run_roots::check_objects(const std::vector<cm_object*>& objects, int& count,
                                     int max_lines) const {
    // Sized once and never grown, because the carriers keep pointers to its elements. Those
    // pointers end with this call, so the check must finish before it returns.
    std::vector<std::vector<carried_path>> paths(objects.size());
    std::vector<carrier> carriers;
    carriers.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        objects[i]->get_carried_paths(paths[i]);
        carriers.push_back({objects[i], &paths[i]});
    }
    return check_carriers(carriers, count, max_lines);
}

std::string run_roots::check_carriers(const std::vector<carrier>& carriers, int& count,
                                      int max_lines) const {
    std::string problems;
    count = 0;
    for (const carrier& c : carriers) {
        for (const carried_path& p : *c.paths) {
            const std::string why = check(p);
            if (why.empty())
                continue;
            // Counting goes on after the text is full: 12 refused paths with max_lines 10 give 10
            // lines and a count of 12.
            if (++count > max_lines)
                continue;
            if (!problems.empty())
                problems += '\n';
            problems += c.object->get_name().to_mbcs();
            problems += ": ";
            problems += why;
        }
    }
    return problems;
}
