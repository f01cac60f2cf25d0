/*
 * Deletes paths from disk on the strength of database records alone, and works out which paths of
 * a replaced record have to go. settle_obsolete picks what the old record owned and the new one
 * does not, and hands it to remove_recorded, which works from the deepest path upwards and clears
 * emptied parents on the way. Deletion goes through env::current(), so a caller that wants it
 * confined must first put the environment from confine_to in use. A path that fails is noted in
 * the removal_result and the rest go on.
 */
#include "cli/fsdeploy/record_removal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/fsdeploy/path_facts.h"
#include "engine/files/env.h"
#include "engine/run/configuration.h"
#include "engine/strings/pathname.h"

namespace {

// `path` lies strictly below `dir`.
bool strictly_below(const std::string& path, const std::string& dir) {
    // The root already ends in its slash, so the general test, which looks for a slash right after
    // `dir`, cannot serve for it.
    if (dir == "/")
        return path.size() > 1 && path[0] == '/';
    // With `dir` "/opt/app" (8 characters), "/opt/app/x" passes. "/opt/application" fails because
    // the character at index 8 is "l", and "/opt/app/" fails because nothing follows the slash.
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// Removes the parents of `path` that are empty, up to `target`, and notes
// them in `gone`.
void remove_empty_parents(const std::string& path, const std::string& target,
                          std::set<std::string>& gone) {
    env* e = env::current();
    pathname dir = pathname(path).get_parent();
    // The climb normally ends at the first parent that still holds something, because rmdir
    // refuses it; no error is noted for that. A boundary directory ends it too, even when empty.
    while (strictly_below(dir.to_mbcs(), target) && e->is_boundary(dir.mbcs_str()) == 0 &&
           e->rmdir(dir.mbcs_str()) == 0) {
        gone.insert(dir.to_mbcs());
        --dir;
    }
}

// `dir` holds an entry that is none of `owned`.
bool holds_others(const std::string& dir, const std::set<std::string>& owned) {
    env* e = env::current();
    DIR* d = e->opendir(dir.c_str());
    // A directory that cannot be opened is not reported as holding anything foreign.
    if (d == nullptr)
        return false;
    bool others = false;
    while (struct dirent* entry = e->readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && owned.count(dir + "/" + name) == 0) {
            others = true;
            break;
        }
    }
    e->closedir(d);
    return others;
}

}  // namespace

std::string absolute_path(const std::string& path) {
    return pathname(path).make_absolute().to_mbcs();
}

removal_result remove_recorded(const std::vector<owned_path>& paths, const std::string& target) {
    removal_result result;
    std::vector<const owned_path*> order;
    for (const owned_path& p : paths)
        order.push_back(&p);
    // Deepest first: what lies below a path sorts after it.
    std::sort(order.begin(), order.end(),
              [](const owned_path* a, const owned_path* b) { return a->path > b->path; });
    env* e = env::current();
    // `owned` keeps all recorded paths, also those already deleted or failed. A directory that
    // stays only because of the package's own leftovers is therefore not listed in
    // kept_for_others.
    std::set<std::string> owned, gone;
    for (const owned_path& p : paths)
        owned.insert(p.path);
    for (const owned_path* p : order) {
        struct stat st {};
        // lstat looks at a link itself, so a link whose destination is gone is still found and
        // deleted.
        if (e->lstat(p->path.c_str(), &st) != 0) {
            // A directory that went as an empty parent of what was removed
            // before it was removed by this removal too.
            if (gone.count(p->path) != 0) {
                ++result.removed;
            } else if (errno == ENOENT || errno == ENOTDIR) {
                ++result.absent;
            } else {
                result.failed.push_back(p->path);
                result.errors.push_back("cannot look at " + p->path + ": " + std::strerror(errno));
            }
            continue;
        }
        const bool is_dir = S_ISDIR(st.st_mode);
        if (p->type == "directory") {
            if (!is_dir) {
                result.failed.push_back(p->path);
                result.errors.push_back(p->path + " was a directory and is no longer one: left");
                continue;
            }
            if (e->rmdir(p->path.c_str()) == 0) {
                ++result.removed;
                remove_empty_parents(p->path, target, gone);
            } else if (errno == ENOTEMPTY || errno == EEXIST) {
                // POSIX lets rmdir report a filled directory with either errno value. It is an
                // expected outcome, so the path does not go into `failed`.
                ++result.kept;
                if (holds_others(p->path, owned))
                    result.kept_for_others.push_back(p->path);
            } else {
                result.failed.push_back(p->path);
                result.errors.push_back("cannot remove " + p->path + ": " + std::strerror(errno));
            }
            continue;
        }
        if (is_dir) {
            result.failed.push_back(p->path);
            result.errors.push_back(p->path + " is a directory now: left");
            continue;
        }
        // Has to be worked out before the unlink, from the facts lstat just read. It only feeds
        // the count: a changed file is deleted all the same.
        const bool changed = p->type == "file" && (static_cast<long long>(st.st_size) != p->size ||
                                                   static_cast<long long>(st.st_mtime) != p->mtime);
        if (e->unlink(p->path.c_str()) != 0) {
            result.failed.push_back(p->path);
            result.errors.push_back("cannot remove " + p->path + ": " + std::strerror(errno));
            continue;
        }
        ++result.removed;
        if (changed)
            ++result.changed;
        remove_empty_parents(p->path, target, gone);
    }
    return result;
}

removal_result settle_obsolete(install_db& db, const package_record& previous,
                               const std::set<std::string>& now, bool remove,
                               std::vector<owned_path>& files) {
    std::vector<owned_path> obsolete;
    for (const owned_path& f : db.files_of(previous.id)) {
        if (now.count(f.path) != 0)
            continue;
        // A directory owned by another package does not count as taken over: packages can share
        // one, and rmdir leaves it standing while it holds anything.
        bool taken = false;
        for (const path_owner& o : db.owners_of(f.path))
            taken = taken || (o.package.id != previous.id && o.file.type != "directory");
        if (!taken)
            obsolete.push_back(f);
    }
    removal_result removed;
    std::vector<std::string> kept;
    if (remove) {
        removed = remove_recorded(obsolete, previous.target);
        // Directories left because they are not empty are in `kept`, not in `failed`, so they drop
        // out of the new record.
        kept = removed.failed;
    } else {
        for (const owned_path& f : obsolete)
            kept.push_back(f.path);
    }
    for (const std::string& path : kept) {
        owned_path f;
        if (read_path_facts(path, true, f))
            files.push_back(std::move(f));
    }
    return removed;
}

// One refused root gives up the whole attempt, so the caller gets either an environment that
// covers all the roots or none.
std::unique_ptr<confined_env> confine_to(const std::string& target,
                                         const std::vector<std::string>& areas,
                                         std::string& error) {
    run_roots roots;
    const std::string work = absolute_path(base_configuration::get_var("working_dir").to_mbcs());
    if (!roots.add(target, root_kind::target)) {
        error = "the target " + target + " cannot be used";
        return nullptr;
    }
    if (!roots.add(work, root_kind::working)) {
        error = "the working directory " + work + " cannot be used";
        return nullptr;
    }
    for (const std::string& area : areas) {
        if (!roots.add(area, root_kind::staging)) {
            error = "the staging area " + area + " cannot be used";
            return nullptr;
        }
    }
    return std::make_unique<confined_env>(std::move(roots));
}
