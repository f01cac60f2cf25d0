/*
 * Answers questions about installed packages, package files and paths by printing to the streams
 * it is given. The functions return an exit status: a name or path without a record gives a line
 * on err and the failed status, while an empty package list is still a success. A null database
 * counts as one that holds nothing. Verbosity decides how much is shown: headings and hints need
 * more than 0, the detailed forms more than 1. Tables are collected as rows first, because a
 * column's width is known only once its last cell is.
 */
#include "cli/fsdeploy/queries.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>

#include "cli/fsdeploy/record_removal.h"
#include "cli/fsdeploy/runner.h"
#include "engine/codec/codable.h"

namespace {

// The records of `name`, in `target` only when that is not empty.
std::vector<package_record> records_of(install_db* db, const std::string& name,
                                       const std::string& target) {
    std::vector<package_record> out;
    // Callers can pass a null database straight on: it ends in the same empty result as an unknown
    // name.
    if (db == nullptr)
        return out;
    for (package_record& p : db->packages_named(name))
        if (target.empty() || p.target == target)
            out.push_back(std::move(p));
    return out;
}

// Writes the message and hands back the failed status, so that a caller can return both in one
// statement. The target is named only when the search was limited to one.
int not_installed(const std::string& name, const std::string& target, std::ostream& err) {
    err << "fsdeploy: " << name << " is not installed" << (target.empty() ? "" : " in " + target)
        << "\n";
    return exit_status::failed;
}

std::string octal_mode(unsigned mode) {
    char text[8];
    // The mask leaves at most four octal digits, which fit the buffer: 0100644 prints as 0644, and
    // a set-user-ID program as 4755.
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// Rows of columns, each column as wide as its widest cell (the last one
// not padded).
void print_table(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length. The index grows by one at a time, so adding a single
            // width is enough to reach it.
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            // The last cell goes out without padding, so lines carry no trailing blanks.
            if (i + 1 == row.size())
                out << row[i];
            else
                out << std::left << std::setw(static_cast<int>(width[i] + 2)) << row[i];
        }
        out << "\n";
    }
}

}  // namespace

std::string format_time(long long seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32];
    // The time is shown in the local time zone. A value that cannot be broken down or formatted is
    // printed as the plain number of seconds.
    if (localtime_r(&when, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

int list_packages(install_db* db, int verbosity, std::ostream& out) {
    const std::vector<package_record> packages =
        db != nullptr ? db->packages() : std::vector<package_record>();
    if (packages.empty()) {
        // With verbosity 0 an empty list prints nothing, so a script reading the output sees no
        // line that is not a package.
        if (verbosity > 0)
            out << "no packages are installed\n";
        return exit_status::ok;
    }
    // The totals of all packages are fetched in one call and looked up by record id, which saves a
    // query for each row.
    const auto totals = db->file_totals();
    std::vector<std::vector<std::string>> rows;
    if (verbosity > 0)
        rows.push_back({"NAME", "VERSION", "TARGET", "PATHS", "INSTALLED"});
    for (const package_record& p : packages) {
        const auto t = totals.find(p.id);
        // A record without an entry in the totals is shown with 0 paths.
        rows.push_back({p.name, p.version, p.target,
                        std::to_string(t == totals.end() ? 0 : t->second.paths),
                        format_time(p.installed_at) + (p.complete ? "" : " (incomplete)")});
    }
    print_table(rows, out);
    return exit_status::ok;
}

int show_installed(install_db* db, const std::string& name, const std::string& target,
                   int verbosity, std::ostream& out, std::ostream& err) {
    const std::vector<package_record> records = records_of(db, name, target);
    if (records.empty())
        return not_installed(name, target, err);
    const auto totals = db->file_totals();
    bool first = true;
    for (const package_record& p : records) {
        // The blank line goes before each record but the first, so the output neither starts nor
        // ends with one.
        if (!first)
            out << "\n";
        first = false;
        const auto t = totals.find(p.id);
        // The empty braces set the counts to zero for a record that has no entry in the totals.
        const install_db::totals sum = t == totals.end() ? install_db::totals{} : t->second;
        out << "name:         " << p.name << "\n"
            << "version:      " << p.version << "\n"
            << "target:       " << p.target << "\n"
            << "installed:    " << format_time(p.installed_at) << "\n"
            << "state:        "
            << (p.complete ? "complete" : "incomplete: an install did not finish; install it again")
            << "\n"
            << "paths:        " << sum.paths << " (" << sum.bytes << " bytes)\n"
            << "package file: " << p.package_file << "\n";
        // A missing digest drops the line in normal output; with verbosity above 1 the line stays,
        // with nothing after its label.
        if (verbosity > 1 || !p.sha256.empty())
            out << "sha256:       " << p.sha256 << "\n";
    }
    return exit_status::ok;
}

int show_package_file(install_db* db, const package_run& package, const std::string& target,
                      int verbosity, std::ostream& out) {
    const std::string name = package.package().get_name().to_mbcs();
    const std::string version = package.package().get_version().to_mbcs();
    const std::vector<cm_object*> objects = package.objects();
    long long bytes = 0;
    std::vector<std::string> destinations;
    for (cm_object* o : objects) {
        bytes += o->get_declared_size();
        // The list starts empty for each object, so paths of the object before are not counted
        // twice.
        std::vector<carried_path> paths;
        o->get_carried_paths(paths);
        for (const carried_path& p : paths)
            if (p.role == path_role::destination)
                destinations.push_back(absolute_path(p.path.to_mbcs()));
    }
    out << "name:         " << name << "\n"
        << "version:      " << version << "\n"
        << "objects:      " << objects.size() << " (" << bytes << " bytes declared)\n";
    // The empty target turns the filter off, so installs of this name in every target are shown,
    // even when the caller named one.
    for (const package_record& p : records_of(db, name, std::string()))
        out << "installed:    " << p.version << " in " << p.target
            << (p.complete ? "" : " (incomplete)") << "\n";
    if (verbosity > 0) {
        out << (target.empty() ? "destinations below the target:\n" : "destinations:\n");
        for (const std::string& d : destinations) {
            // Without a target the package is opened at "/": show the paths
            // below it.
            out << "  " << (target.empty() && d.size() > 1 ? d.substr(1) : d) << "\n";
        }
    }
    return exit_status::ok;
}

int list_owned(install_db* db, const std::string& name, const std::string& target, int verbosity,
               std::ostream& out, std::ostream& err) {
    const std::vector<package_record> records = records_of(db, name, target);
    if (records.empty())
        return not_installed(name, target, err);
    for (const package_record& p : records) {
        // The heading is needed only to tell several targets apart; with one record the output is
        // just its paths.
        if (records.size() > 1 && verbosity > 0)
            out << p.name << " " << p.version << " in " << p.target << ":\n";
        std::vector<std::vector<std::string>> rows;
        for (const owned_path& f : db->files_of(p.id)) {
            // Short output is written path by path, leaving rows empty, so the print_table call
            // below adds nothing.
            if (verbosity < 2) {
                out << f.path << "\n";
                continue;
            }
            // The dash stands for paths recorded without a CRC-32, which differs from a CRC-32
            // that is 0 and prints as 00000000.
            char crc[16] = "-";
            if (f.has_crc)
                std::snprintf(crc, sizeof crc, "%08x", f.crc);
            rows.push_back({f.type, octal_mode(f.mode),
                            std::to_string(f.uid) + ":" + std::to_string(f.gid),
                            std::to_string(f.size), format_time(f.mtime), crc, f.path});
        }
        print_table(rows, out);
    }
    return exit_status::ok;
}

int show_owners(install_db* db, const std::vector<std::string>& paths, int verbosity,
                std::ostream& out, std::ostream& err) {
    int status = exit_status::ok;
    for (const std::string& given : paths) {
        // The absolute form is both what is looked up and what is printed, so a relative argument
        // appears in full in the output.
        const std::string path = absolute_path(given);
        const std::vector<path_owner> owners =
            db != nullptr ? db->owners_of(path) : std::vector<path_owner>();
        if (owners.empty()) {
            err << "fsdeploy: " << path << " belongs to no package\n";
            // One path without an owner makes the whole call fail, but the remaining paths are
            // still answered.
            status = exit_status::failed;
            continue;
        }
        // A path can have several owners; each gets a line of its own that repeats the path.
        for (const path_owner& o : owners) {
            out << path << ": " << o.package.name << " " << o.package.version << " (in "
                << o.package.target << ")";
            if (verbosity > 1)
                out << ", " << o.file.type << ", " << o.file.size << " bytes";
            out << "\n";
        }
    }
    return status;
}
