/*
 * Runs a self-contained trial of the tool in a temporary directory. It writes a small source tree,
 * packs it deflated and stored, rebuilds the deflated package from itself, installs both kinds
 * directly and transactionally, with and without breaks in the stream, and finally removes one
 * installation. Later steps use the files of earlier ones: the installs need the packages, and the
 * removal needs the "direct" target. A failed step is counted and the run goes on, so one run
 * reports on every step, and the count decides the exit status.
 */
#include "cli/fsdeploy/example.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli/fsdeploy/packer.h"
#include "cli/fsdeploy/runner.h"
#include "engine/channels/file_channel.h"
#include "engine/codec/factory.h"
#include "engine/files/file.h"
#include "engine/run/configuration.h"

namespace {

// Creates missing parent directories first. The attributes are set last, on the closed file, and
// only if writing and closing raised no error.
bool write_file(const pathname& path, const std::string& content, uint32_t mask) {
    file(path.get_parent()).mk_tree();
    file_output_channel out(path, 0);
    out.write(reinterpret_cast<unsigned char*>(const_cast<char*>(content.data())),
              static_cast<int>(content.size()));
    out.close();
    return out.get_error() == 0 && file(path).set_attributes(mask);
}

// A file that cannot be read gives an empty string, just as an empty file does, so callers that
// care must check for existence themselves.
std::string read_file(const pathname& path) {
    file_input_channel in(path);
    std::string data;
    unsigned char buffer[65536];
    int n;
    while ((n = in.read(buffer, sizeof buffer)) > 0)
        data.append(reinterpret_cast<char*>(buffer), n);
    return data;
}

// Text that compresses, and bytes that do not.
std::string text_block(size_t size) {
    std::string s;
    for (int line = 0; s.size() < size; ++line) {
        s += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    }
    // The loop stops at or past `size`, so the last line is cut to make the length exact.
    s.resize(size);
    return s;
}
std::string noise_block(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (char& c : s) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The same seed
        // gives the same bytes in every run.
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods,
        // which would let the data compress.
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// `path` is relative to the root of a tree, so one entry serves for the source and for every
// target.
struct example_file {
    const char* path;
    std::string content;
    uint32_t mask;
};

// An empty directory of the tree.
constexpr const char* empty_directory = "logs/empty";

bool same_tree(const pathname& source, const pathname& target,
               const std::vector<example_file>& files, std::ostream& err) {
    // Checked apart from the files, since no listed file would show that this directory is
    // missing.
    if (!file(target.join(empty_directory)).is_directory()) {
        err << "  the empty directory " << empty_directory << " is missing in " << target.to_mbcs()
            << "\n";
        return false;
    }
    for (const example_file& f : files) {
        // The is_file test is needed for the entry "empty": a missing file also reads as an empty
        // string and would compare equal.
        if (read_file(source.join(f.path)) != read_file(target.join(f.path)) ||
            !file(target.join(f.path)).is_file()) {
            err << "  " << f.path << " differs in " << target.to_mbcs() << "\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int run_example(const std::string& plugin, std::ostream& out, std::ostream& err) {
    // Packing makes the file objects through the plug-in's factory.
    std::string why;
    // Loaded once here for packing; the install runs are given the plug-in's path through their
    // options.
    if (!factory_registry::instance().load_library(plugin, &why)) {
        err << "fsdeploy: cannot load the plug-in " << plugin << ": " << why << "\n";
        return 3;
    }
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. mkdtemp requires the six X's at the end of
    // the template.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fsdeploy-example-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it gets a writable copy with a
    // terminating zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        err << "fsdeploy: cannot create a temporary directory\n";
        return exit_status::failed;
    }
    pathname root(std::string(buf.data()));
    out << "example in " << root.to_mbcs() << "\n";

    // The working directory and a service area inside the example's folder.
    base_configuration::set_var("working_dir", root.join("work"));
    file(root.join("work")).mk_tree();
    base_configuration::set_var("staging_dir", root.get_dir().join("service").make_relative());

    pathname source = root.join("source");
    // The sizes and contents cover different cases: a file of no bytes, one line of text, a deep
    // path, 3 MiB that compress well, and noise of 300 KiB and 1 MiB that hardly compresses. The
    // two seeds differ so that the noise files do not share their contents.
    std::vector<example_file> files = {
        {"README.txt", "A small tree installed by the example.\n", 0x0029C000},
        {"bin/tool", noise_block(300 * 1024, 7), 0x02A9C000},
        {"data/big.txt", text_block(3 << 20), 0x0089C000},
        {"data/noise.bin", noise_block(1 << 20, 11), 0x0089C000},
        {"nested/deep/a/b/c.txt", "deep\n", 0x0089C000},
        {"empty", "", 0x0089C000},
    };
    for (const example_file& f : files) {
        if (!write_file(source.join(f.path), f.content, f.mask)) {
            err << "fsdeploy: cannot write the example tree\n";
            return exit_status::failed;
        }
    }
    // Made separately because write_file only creates directories that hold a file.
    file(source.join(empty_directory)).mk_tree();

    int failures = 0;
    auto step = [&](const std::string& title, bool ok) {
        out << (ok ? "  ok    " : "  FAIL  ") << title << "\n";
        if (!ok)
            ++failures;
    };
    std::string error;
    // Both packages come from the same tree, so every install below can be compared with the one
    // source.
    for (bool store : {false, true}) {
        pack_options p;
        p.package = root.join(store ? "stored.fsp" : "deflated.fsp").to_mbcs();
        p.source = source.to_mbcs();
        p.name = "example";
        p.version = store ? "1.0-stored" : "1.0";
        p.store = store;
        step("pack " + std::string(store ? "stored" : "deflated") + " package",
             pack_tree(p, out, err, error) == 0);
    }
    {
        // Built again from the package alone: the same bytes.
        pack_options p;
        // Here the source is a package file, not a directory: everything in the rebuilt package
        // has to come from the first one.
        p.source = root.join("deflated.fsp").to_mbcs();
        p.package = root.join("rebuilt.fsp").to_mbcs();
        std::string a, b;
        // Both reads must succeed before the contents are compared; otherwise two failed reads
        // could pass as equal.
        const bool ok = rebuild_package(p, out, err, error) == 0 &&
                        read_file_content(root.join("deflated.fsp"), a) == 0 &&
                        read_file_content(root.join("rebuilt.fsp"), b) == 0 && a == b;
        step("rebuild the deflated package from itself: the same bytes", ok);
    }

    struct install_case {
        const char* title;
        const char* package;
        const char* target;
        bool transactional;
        int breaks;
    };
    const install_case cases[] = {
        {"direct install, deflated", "deflated.fsp", "direct", false, 0},
        {"transactional install, stored", "stored.fsp", "transactional", true, 0},
        {"direct install, deflated, stream broken 3 times", "deflated.fsp", "resumed", false, 3},
        {"transactional install, stored, stream broken 3 times", "stored.fsp", "resumed-tx", true,
         3},
    };
    for (const install_case& c : cases) {
        run_options r;
        r.plugin = plugin;
        r.package = root.join(c.package).to_mbcs();
        r.target = root.join(c.target).to_mbcs();
        r.transactional = c.transactional;
        long size = static_cast<long>(file(pathname(r.package)).get_size());
        // Spreads the breaks evenly inside the package: with 3 breaks and a size of 1000 they fall
        // at 250, 500 and 750. Without breaks the loop does not run.
        for (int i = 1; i <= c.breaks; ++i)
            r.breaks.insert(size * i / (c.breaks + 1));
        file(pathname(r.target)).mk_tree();
        package_run run(r);
        bool ok = run.open(error);
        if (!ok)
            err << "  " << error << "\n";
        // Each stage runs only if the one before it succeeded, so the trees are not compared after
        // a failed install.
        ok = ok && run.install(out, err) == 0;
        ok = ok && same_tree(source, pathname(r.target), files, err);
        step(c.title, ok);
        if (ok) {
            // Verification uses a fresh run on the same options, so it depends on what is on disk
            // rather than on the state of the installing run.
            package_run check(r);
            // A stream without a buffer discards what is written to it; problems still reach
            // `err`.
            std::ostream quiet(nullptr);  // the per-file lines are not needed here
            step(std::string("verify ") + c.target,
                 check.open(error) && check.verify(quiet, err) == 0);
        }
    }

    {
        run_options r;
        r.plugin = plugin;
        r.package = root.join("deflated.fsp").to_mbcs();
        r.target = root.join("direct").to_mbcs();
        package_run run(r);
        // Works on the target of the first install case, so it has to come after the loop above.
        bool ok = run.open(error) && run.remove(out, err) == 0;
        // Looks for a file, a chain of nested directories and the parent of the empty directory:
        // removal must take away the directories it installed as well as the files.
        ok = ok && !file(root.join("direct/data/big.txt")).exists() &&
             !file(root.join("direct/nested")).exists() && !file(root.join("direct/logs")).exists();
        step("remove direct", ok);
    }

    // Only the variable's presence counts: even an empty FSD_KEEP keeps the example's folder for
    // inspection.
    if (std::getenv("FSD_KEEP") == nullptr)
        file(root).remove(1);
    out << (failures == 0 ? "example passed\n" : "example FAILED\n");
    return failures == 0 ? exit_status::ok : exit_status::failed;
}
