// pathname: lexical operations, and the volume walk both on the real file
// system and over a scripted environment.

#include "engine/strings/pathname.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/files/env.h"

namespace {

// Checks pathname with tables of inputs and expected texts, first for operations on the text
// alone, then for those that ask the system: make_absolute needs the current directory for a
// relative path, and get_volume looks at the devices of the path and its ancestors. Some tests use
// the real disk, with a temporary directory and a mount point found at run time. Others install a
// failing or scripted environment through scoped_env, which takes a pointer, so that environment
// is declared first and outlives it. Results are compared as multibyte text, which str produces.
std::string str(const ustring& s) {
    return s.to_mbcs();
}

// One row for an operation that takes a path and nothing else.
struct two_paths {
    const char* in;
    const char* out;
};

// Joining leaves one slash between the parts: "/a/" and "//b" give "/a/b". An empty base takes the
// component as it is, so "/x" stays absolute. A slash at the component's end is kept, but a
// component that is only a slash adds nothing to a base.
TEST(pathname_lexical, append_component) {
    struct {
        const char* base;
        const char* component;
        const char* result;
    } cases[] = {
        {"", "a", "a"},
        {"", "/x", "/x"},
        {"/", "a", "/a"},
        {"/a", "b", "/a/b"},
        {"/a/", "b", "/a/b"},
        {"/a", "/b", "/a/b"},
        {"/a/", "//b", "/a/b"},
        {"/a", "", "/a"},
        {"/a", "/", "/a"},
        {"a", "b/c", "a/b/c"},
        {"/a", "b/", "/a/b/"},
        {"/", "/", "/"},
        {"/s", "\xff", "/s/\xff"},
    };
    for (const auto& c : cases) {
        pathname p(c.base);
        p.mbcs_str();  // the cached form must follow the change
        p += ustring(c.component);
        EXPECT_EQ(std::string(p.mbcs_str()), c.result) << c.base << " += " << c.component;
        EXPECT_EQ(str(pathname(c.base).join(ustring(c.component))), c.result);
    }
}

// Trailing slashes belong to no component, so "/a/b/" loses b and gives "/a". The root stays the
// root, and a single relative name leaves an empty path, not ".".
TEST(pathname_lexical, drop_last_component_and_parent) {
    const two_paths cases[] = {
        {"/a/b", "/a"}, {"/a", "/"},     {"a", ""},       {"/", "/"},
        {"//", "/"},    {"", ""},        {"/a/b/", "/a"}, {"//a", "/"},
        {"a/b", "a"},   {"/a//b", "/a"}, {"a/b//", "a"},  {"/a/b/c", "/a/b"},
    };
    for (const auto& c : cases) {
        pathname p(c.in);
        p.mbcs_str();
        --p;
        EXPECT_EQ(std::string(p.mbcs_str()), c.out) << c.in;
        EXPECT_EQ(str(pathname(c.in).get_parent()), c.out) << c.in;
    }
}

TEST(pathname_lexical, last_component_and_wildcards) {
    const two_paths files[] = {
        {"/a/b", "b"}, {"/a/b/", "b"}, {"/", ""}, {"a", "a"}, {"", ""}, {"/a/*.txt", "*.txt"},
    };
    for (const auto& c : files)
        EXPECT_EQ(str(pathname(c.in).get_file()), c.out) << c.in;

    struct {
        const char* path;
        bool wild;
    } wild[] = {
        {"/a/*.txt", true}, {"/a/b?", true}, {"*", true},     {"/a*/b", false},
        {"/a/b", false},    {"", false},     {"/a/*/", true}, {"/?/b/", false},
    };
    for (const auto& c : wild)
        EXPECT_EQ(pathname(c.path).contains_wildcards(), c.wild) << c.path;
}

TEST(pathname_lexical, root_and_validity) {
    for (const char* p : {"/", "//", "/.", "/..", "/./"})
        EXPECT_TRUE(pathname(p).is_root()) << p;
    for (const char* p : {"", "a", "/a", ".", "/a/.."}) {
        // "/a/.." folds to "/" as well
        EXPECT_EQ(pathname(p).is_root(), std::string(p) == "/a/..") << p;
    }

    EXPECT_FALSE(pathname("").is_valid());
    EXPECT_TRUE(pathname("/a/b").is_valid());
    EXPECT_TRUE(pathname("\xff\xfe").is_valid());
    // The explicit length of 4 keeps the NUL inside the string; without it the text would end
    // there as "/a", which is valid.
    EXPECT_FALSE(pathname(ustring(std::u16string(u"/a\0b", 4))).is_valid());

    // Limits are in bytes of the multibyte form: 128 'é' are 256 bytes.
    EXPECT_TRUE(pathname("/d/" + std::string(NAME_MAX, 'x')).is_valid());
    EXPECT_FALSE(pathname("/d/" + std::string(NAME_MAX + 1, 'x')).is_valid());
    // Each é takes two bytes, so with the Linux NAME_MAX of 255, 127 of them (254 bytes) fit and
    // 128 do not. A limit counted in characters would accept both.
    std::string e127, e128;
    for (int i = 0; i < 127; ++i)
        e127 += "\xc3\xa9";
    e128 = e127 + "\xc3\xa9";
    EXPECT_TRUE(pathname("/d/" + e127).is_valid());
    EXPECT_FALSE(pathname("/d/" + e128).is_valid());

    // PATH_MAX includes the terminating NUL. With 4096, the loop stops at 4094 bytes and resize
    // adds one 'x' to reach 4095, the longest valid path. The short components keep NAME_MAX from
    // deciding the result.
    std::string longest;
    while (longest.size() + 2 <= PATH_MAX - 1)
        longest += "/x";
    longest.resize(PATH_MAX - 1, 'x');
    EXPECT_TRUE(pathname(longest).is_valid());
    EXPECT_FALSE(pathname(longest + "x").is_valid());
}

// Both sides are folded and compared by whole components: "/ab" is not below "/a", and
// "/a/../etc/passwd" is below "/etc" but not "/a". A path is below itself, except the empty one,
// and absolute and relative paths do not match.
TEST(pathname_lexical, subpath_is_component_wise) {
    struct {
        const char* path;
        const char* parent;
        bool below;
    } cases[] = {
        {"/a/b", "/a", true},
        {"/a", "/a", true},
        {"/a/", "/a", true},
        {"/a", "/a/", true},
        {"/ab", "/a", false},
        {"/a", "/a/b", false},
        {"/a//b/./c", "/a/b", true},
        {"/a/../etc/passwd", "/a", false},
        {"/a/../etc/passwd", "/etc", true},
        {"/x", "/", true},
        {"/", "/", true},
        {"x", "/", false},
        {"/x", "", false},
        {"", "", false},
        {"a/b", "a", true},
        {"a/b", "/a", false},
        {"a/b", ".", true},
        {"../b", ".", false},
        {"/usr/lib64", "/usr/lib", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pathname(c.path).is_subpath_of(pathname(c.parent)), c.below)
            << c.path << " in " << c.parent;
}

TEST(pathname_lexical, relative_forms) {
    const two_paths strip[] = {{"/a/b", "a/b"}, {"///a", "a"}, {"/", ""}, {"a/b", "a/b"}, {"", ""}};
    for (const auto& c : strip)
        EXPECT_EQ(str(pathname(c.in).make_relative()), c.out) << c.in;

    // A path that is not below the base comes back unchanged, so the result can still be absolute:
    // "/ab/c" from "/a" stays "/ab/c". The base itself gives an empty path.
    struct {
        const char* path;
        const char* base;
        const char* result;
    } based[] = {
        {"/a/b/c", "/a", "b/c"},  {"/a/b/c", "/a/", "b/c"}, {"/a", "/a", ""},
        {"/ab/c", "/a", "/ab/c"}, {"/x/y", "/", "x/y"},     {"/a/./b", "/a", "b"},
        {"a/b", "a", "b"},        {"/q", "/a", "/q"},
    };
    for (const auto& c : based)
        EXPECT_EQ(str(pathname(c.path).make_relative(pathname(c.base))), c.result)
            << c.path << " from " << c.base;
}

// Empty and "." components go, but ".." stays: if a is a symbolic link, "a/.." need not be the
// directory that holds the link, and the text cannot tell. A lone "." is kept instead of becoming
// empty.
TEST(pathname_lexical, normalized_keeps_dotdot) {
    const two_paths cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"./a", "a"},
        {".", "."},
        {"a/..", "a/.."},
        {"//", "/"},
        {"", ""},
        {"a/./", "a"},
        // Names that only start or end with dots are names: such paths are
        // normal already and stay as they are.
        {"/a/.b/..c/d./...", "/a/.b/..c/d./..."},
        {".x/y", ".x/y"},
        {"/.", "/"},
        {"a/../", "a/.."},
        {"/a/b/.", "/a/b"},
        {"/a/b/..", "/a/b/.."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(pathname(c.in).normalized()), c.out) << c.in;
}

TEST(pathname_lexical, hash_code_is_pinned) {
    // The 31-polynomial over UTF-16 units, modulo 2^32.  These values name
    // check files on disk, so they must never change.
    struct {
        const char* path;
        // Traced for the last row, units 0x2F, 0xE9, 0xD83D and 0xDE00: 47, then 47 * 31 + 233 =
        // 1690, then 107747, then 3396989.
        uint32_t hash;
    } cases[] = {
        {"", 0u},
        {"a", 97u},
        {"hello", 99162322u},
        {"/opt/app/bin/tool", 1814955481u},
        {"/\xc3\xa9\xf0\x9f\x98\x80", 3396989u},  // U+00E9 then a surrogate pair
    };
    for (const auto& c : cases)
        EXPECT_EQ(pathname(c.path).hash_code(), c.hash) << c.path;
}

TEST(pathname_lexical, hash_code_is_the_polynomial_for_every_length) {
    // The value is worked out several units at a time: for every length
    // (and so every remainder), it is the unit-by-unit polynomial.
    std::u16string text;
    for (size_t length = 0; length <= 40; ++length) {
        uint32_t expected = 0;
        for (char16_t c : text)
            expected = expected * 31u + c;
        EXPECT_EQ(pathname(ustring(text)).hash_code(), expected) << length;
        // One unit is added per pass, so text always has the length under test. Every third unit
        // is near 0xFFFF to bring in large values; the lowest, 0xFFD8, is still above the
        // surrogates. At length 2 the hash is 65535 * 31 + 98 = 2031683.
        text.push_back(length % 3 == 0 ? char16_t(0xFFFF - length) : char16_t(u'a' + length));
    }
}

// ---------------------------------------------------------------- real disk

class temp_dir {
  public:
    temp_dir() {
        std::string t = std::filesystem::temp_directory_path().string() + "/pathname_test.XXXXXX";
        // mkdtemp replaces the X's in t itself. On failure the path stays empty, which callers
        // test and the destructor takes as nothing to remove.
        _path = mkdtemp(t.data()) ? t : std::string();
    }
    ~temp_dir() {
        std::error_code ec;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ec);
    }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

// Declared after a temp_dir, it is destroyed first, so the process leaves the directory before
// that is deleted.
class cwd_guard {
  public:
    cwd_guard() : _saved(std::filesystem::current_path()) {}
    ~cwd_guard() {
        std::error_code ec;
        std::filesystem::current_path(_saved, ec);
    }

  private:
    std::filesystem::path _saved;
};

// Unlike normalized, make_absolute folds ".." as well, and a ".." at the root stays at the root.
// An empty path stays empty and does not become the current directory.
TEST(pathname_absolute, folds_and_resolves_against_the_current_directory) {
    const two_paths cases[] = {
        {"/a/./b//c/", "/a/b/c"},
        {"/a/../b", "/b"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"", ""},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/a/b/..", "/a"},
        {"/a/b/", "/a/b"},
        {"/a/./", "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(pathname(c.in).make_absolute()), c.out) << c.in;

    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    cwd_guard guard;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The expectation comes from getcwd and not from dir.path(), because the temporary path may
    // lead through symbolic links that getcwd reports resolved.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(str(pathname("x/./y").make_absolute()), std::string(cwd) + "/x/y");
    EXPECT_EQ(str(pathname("..").make_absolute()), pathname(cwd).get_parent().to_mbcs());
    EXPECT_EQ(str(pathname(".").make_absolute()), cwd);
}

// Without a current directory a relative path has no absolute form, and get_volume and get_dir
// pass that on as an empty path.
TEST(pathname_absolute, unreadable_current_directory_gives_empty) {
    fault_env faults;
    faults.fail_calls_of("getcwd", EACCES);
    scoped_env use(&faults);
    EXPECT_TRUE(pathname("rel/x").make_absolute().is_empty());
    EXPECT_TRUE(pathname("rel/x").get_volume().is_empty());
    EXPECT_TRUE(pathname("rel/x").get_dir().is_empty());
    EXPECT_EQ(str(pathname("/abs/x").make_absolute()), "/abs/x");  // no cwd needed
}

// A mount point that is a real file system boundary (its st_dev differs from
// its parent's), taken from /proc/self/mountinfo; empty when there is none.
std::string find_mount_point() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The mount point is the fifth field of a mountinfo line; what follows is not needed.
        std::string id, parent, devno, root, mount;
        if (!(fields >> id >> parent >> devno >> root >> mount))
            continue;
        if (mount == "/" || mount.find('\\') != std::string::npos)
            continue;  // skip escaped names
        struct stat self, up;
        const std::string parent_dir = pathname(mount).get_parent().to_mbcs();
        // A bind mount within one file system has its parent's st_dev and would show no boundary,
        // so it is passed over, as are mounted files and paths that stat cannot reach.
        if (::stat(mount.c_str(), &self) == 0 && S_ISDIR(self.st_mode) &&
            ::stat(parent_dir.c_str(), &up) == 0 && self.st_dev != up.st_dev)
            return mount;
    }
    return {};
}

TEST(pathname_volume, root_is_its_own_volume) {
    EXPECT_EQ(str(pathname("/").get_volume()), "/");
    EXPECT_EQ(str(pathname("/").get_dir()), "/");
    EXPECT_TRUE(pathname("").get_volume().is_empty());
}

TEST(pathname_volume, real_mount_point) {
    const std::string mount = find_mount_point();
    if (mount.empty())
        GTEST_SKIP() << "no mount point besides / in /proc/self/mountinfo";
    SCOPED_TRACE(mount);
    EXPECT_EQ(str(pathname(mount).get_volume()), mount);
    EXPECT_EQ(str(pathname(mount + "/").get_volume()), mount);
    EXPECT_EQ(str(pathname(mount).get_dir()), "/");
    // Not existing below the mount point: the nearest existing ancestor counts.
    EXPECT_EQ(str(pathname(mount + "/no/such/entry").get_volume()), mount);
    EXPECT_EQ(str(pathname(mount + "/no/such/entry").get_dir()), "/no/such/entry");
    // The mount point's parent lies on another file system.
    EXPECT_NE(str(pathname(mount).get_parent().get_volume()), mount);
}

TEST(pathname_volume, volume_and_dir_rebuild_the_path) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.path() + "/sub/file";
    std::filesystem::create_directories(dir.path() + "/sub");
    std::ofstream(file) << "x";

    for (const std::string& p : {file, dir.path() + "/sub/missing/deeper", dir.path() + "/sub/"}) {
        SCOPED_TRACE(p);
        const pathname path(p);
        const pathname volume = path.get_volume();
        const pathname below = path.get_dir();
        ASSERT_FALSE(volume.is_empty());
        ASSERT_TRUE(below.starts_with(ustring("/")));
        EXPECT_TRUE(path.make_absolute().is_subpath_of(volume));
        // join drops the extra slash, so the two parts give the absolute path again even when the
        // volume is "/".
        EXPECT_EQ(str(volume.join(below)), str(path.make_absolute()));
        struct stat a, b;
        ASSERT_EQ(::stat(volume.mbcs_str(), &a), 0);
        ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
        EXPECT_EQ(a.st_dev, b.st_dev);
    }

    // A relative path is taken from the current directory.
    cwd_guard guard;
    ASSERT_EQ(chdir((dir.path() + "/sub").c_str()), 0);
    EXPECT_EQ(str(pathname("file").get_volume()), str(pathname(file).get_volume()));
}

TEST(pathname_volume, final_symbolic_link_counts_where_it_lives) {
    const std::string mount = find_mount_point();
    if (mount.empty())
        GTEST_SKIP() << "no mount point besides / in /proc/self/mountinfo";
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(mount.c_str(), link.c_str()), 0);
    // If the link were followed, the answer would be the volume of the mount point it names.
    EXPECT_EQ(str(pathname(link).get_volume()), str(pathname(dir.path()).get_volume()));
}

// Answers stat and lstat from a script: every path in `devices` exists and
// lies on the device given for the longest listed prefix; other paths do
// not exist.
class scripted_devices : public fault_env {
  public:
    std::map<std::string, dev_t> devices;
    std::map<std::string, int> errors;  // path -> errno for stat and lstat

    int stat(const char* path, struct stat* st) override { return answer(path, st); }
    int lstat(const char* path, struct stat* st) override { return answer(path, st); }

  private:
    // Paths are looked up by their exact text. An entry in errors wins over one in devices, and a
    // path in neither fails with ENOENT. Whatever exists is a directory, and stat and lstat agree,
    // so the script has no links.
    int answer(const char* path, struct stat* st) {
        if (auto e = errors.find(path); e != errors.end()) {
            errno = e->second;
            return -1;
        }
        auto it = devices.find(path);
        if (it == devices.end()) {
            errno = ENOENT;
            return -1;
        }
        *st = {};
        st->st_dev = it->second;
        st->st_mode = S_IFDIR | 0755;
        return 0;
    }
};

// The expected volume is found by climbing from the nearest existing ancestor while the parent has
// the same device. From "/mnt/data/x/new/file" that starts at "/mnt/data/x" on device 2 and ends
// at "/mnt", because "/" is on device 1.
TEST(pathname_volume, walk_over_scripted_devices) {
    scripted_devices fs;
    fs.devices = {{"/", 1},           {"/mnt", 2},          {"/mnt/data", 2},
                  {"/mnt/data/x", 2}, {"/mnt/data/x/y", 3}, {"/home", 1},
                  {"/home/u", 1}};
    scoped_env use(&fs);
    struct {
        const char* path;
        const char* volume;
        const char* dir;
    } cases[] = {
        {"/mnt/data/x", "/mnt", "/data/x"},
        {"/mnt/data/x/new/file", "/mnt", "/data/x/new/file"},  // from nearest existing ancestor
        {"/mnt/data/x/y/z", "/mnt/data/x/y", "/z"},            // nested mount
        {"/mnt", "/mnt", "/"},
        {"/home/u/f", "/", "/home/u/f"},
        {"/nowhere/at/all", "/", "/nowhere/at/all"},
        {"/mnt/./data/../data/x", "/mnt", "/data/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(pathname(c.path).get_volume()), c.volume) << c.path;
        EXPECT_EQ(str(pathname(c.path).get_dir()), c.dir) << c.path;
    }

    // A parent that cannot be looked at ends the walk where it is.
    fs.errors["/mnt"] = EACCES;
    // x and data are both on device 2, but "/mnt" now fails, so the climb ends one level lower
    // than before.
    EXPECT_EQ(str(pathname("/mnt/data/x").get_volume()), "/mnt/data");
    // Nothing at all can be looked at: the root.
    fs.devices.clear();
    EXPECT_EQ(str(pathname("/a/b").get_volume()), "/");
}

}  // namespace
