// The plug-in as the engine sees it: loaded with dlopen, objects created
// through the exported factories, nothing else exported.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec/codable.h"
#include "engine/codec/factory.h"

namespace {

// The trailing dot is part of the prefix, because the tests append a bare class name to it: with
// "FileSystemObject" it gives "com.varnok.dq.cmObjects.FileSystemObject".
constexpr const char* kPrefix = "com.varnok.dq.cmObjects.";

struct symbol {
    char type;
    std::string name;
};

// The dynamic symbols the plug-in defines, from `nm -D --defined-only`.
std::vector<symbol> exported_symbols() {
    std::vector<symbol> out;
    // The single quotes keep a path with blanks one shell word. Error text joins the output, so an
    // error line of three or more words also becomes an entry, which the export test then reports
    // as unexpected.
    const std::string cmd = std::string("nm -D --defined-only '") + FSD_PLUGIN_PATH + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::istringstream in(line);
        std::string address, type, name;
        // Lines are "address type name"; absolute symbols may lack nothing.
        if (!(in >> address >> type >> name))
            continue;
        // type[0] is valid because a successful >> never yields an empty word.
        out.push_back({type[0], name});
    }
    pclose(p);
    return out;
}

// The registry is one object shared by the whole process, so what a test loads or registers stays
// for the tests after it. SetUp loads the plug-in before each test, and a failed load there keeps
// the test body from running.
class PluginFactory : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_EQ(factory_registry::instance().load_library(FSD_PLUGIN_PATH, &error), 1) << error;
    }
};

TEST_F(PluginFactory, CreatesFileSystemObjectsByIdentifier) {
    const std::string id = std::string(kPrefix) + "FileSystemObject";
    ASSERT_NE(factory_registry::instance().find(id), nullptr);
    std::unique_ptr<codable> a(factory_registry::instance().create(id));
    std::unique_ptr<codable> b(factory_registry::instance().create(id));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both objects are still alive here, so different addresses prove two objects; a freed first
    // one could have lent its address to the second.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(std::string(a->codable_name()), id);
    EXPECT_EQ(a->codable_version(), 1);
    std::unique_ptr<codable> c(a->clone());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->codable_name()), id);
}

TEST_F(PluginFactory, UnknownIdentifiersGiveNull) {
    // The cases are a known prefix with an unknown class, an empty identifier, the mere beginning
    // of a real class name, and a name ending in a dot, whose factory name is just "make_".
    for (const char* id : {"com.varnok.dq.cmObjects.NoSuchThing", "", "FileSystem", "a.b."}) {
        EXPECT_EQ(factory_registry::instance().find(id), nullptr) << id;
        EXPECT_EQ(factory_registry::instance().create(id), nullptr) << id;
    }
}

TEST_F(PluginFactory, LoadingTheSameLibraryAgainIsHarmless) {
    // SetUp has loaded the library already, so this is a repeated load, and it must report 1 like
    // the first.
    ASSERT_EQ(factory_registry::instance().load_library(FSD_PLUGIN_PATH), 1);
    std::unique_ptr<codable> a(
        factory_registry::instance().create(std::string(kPrefix) + "FileSystemObject"));
    EXPECT_NE(a, nullptr);
}

// Every exported factory makes a new object of the class its name promises,
// and nothing but the factories is exported.
TEST_F(PluginFactory, ExportsOnlyFactoriesThatMatchTheirIdentifiers) {
    const std::vector<symbol> symbols = exported_symbols();
    // Without this check an empty list would skip the loop below and its checks.
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << FSD_PLUGIN_PATH;
    // RTLD_NOW resolves undefined functions at once, so a missing one fails here and not in the
    // middle of a factory call.
    void* handle = dlopen(FSD_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::set<std::string> factories;
    for (const symbol& s : symbols) {
        // rfind with position 0 can match only at the start, so it returns 0 for a name that
        // begins with "_Z", the mark of a mangled C++ name, and npos otherwise.
        EXPECT_NE(s.name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << s.name;
        if (s.name.rfind("make_", 0) != 0) {
            ADD_FAILURE() << "unexpected export: " << s.type << " " << s.name;
            // A symbol that is not a factory must not be called through the factory type below.
            continue;
        }
        EXPECT_TRUE(s.type == 'T' || s.type == 't') << s.name << " is not a function";
        factories.insert(s.name);
        auto f = reinterpret_cast<factory_function>(dlsym(handle, s.name.c_str()));
        ASSERT_NE(f, nullptr) << s.name;
        std::unique_ptr<codable> a(f());
        std::unique_ptr<codable> b(f());
        ASSERT_NE(a, nullptr) << s.name;
        EXPECT_NE(a.get(), b.get()) << s.name;
        ASSERT_NE(a->codable_name(), nullptr) << s.name;
        // substr(5) drops "make_", so make_FileSystemObject must produce an object named kPrefix +
        // "FileSystemObject".
        EXPECT_EQ(std::string(a->codable_name()), kPrefix + s.name.substr(5)) << s.name;
        EXPECT_EQ(a->codable_version(), 1) << s.name;
    }
    EXPECT_TRUE(factories.count("make_FileSystemObject")) << "make_FileSystemObject not exported";
    // The objects made in the loop are destroyed at the end of each pass, before the library
    // holding their code is released.
    dlclose(handle);
}

// The two stubs are never called; the registry test compares their addresses to see which one is
// registered.
codable* make_first() {
    return nullptr;
}
codable* make_second() {
    return nullptr;
}

TEST(FactoryRegistry, FactoryNamesAndRegistration) {
    // The factory name is "make_" plus what follows the last dot: the whole identifier when it has
    // no dot, nothing when it ends in one.
    const struct {
        const char* id;
        const char* name;
    } rows[] = {
        {"com.varnok.dq.cmObjects.CmAddFSObjectsContainer", "make_CmAddFSObjectsContainer"},
        {"com.varnok.dq.engine.ZipEntry", "make_ZipEntry"},
        {"Plain", "make_Plain"},
        {"a.b.", "make_"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(factory_registry::factory_name(r.id), r.name) << r.id;

    factory_registry& reg = factory_registry::instance();
    reg.register_factory("make_RegistryProbe", &make_first);
    EXPECT_EQ(reg.find("x.y.RegistryProbe"), &make_first);
    // A second registration under the same name replaces the first.
    reg.register_factory("make_RegistryProbe", &make_second);
    EXPECT_EQ(reg.find("x.y.RegistryProbe"), &make_second);
    // Registering null neither replaces nor removes the entry, so make_second is still found.
    reg.register_factory("make_RegistryProbe", nullptr);
    EXPECT_EQ(reg.find("x.y.RegistryProbe"), &make_second);
}

TEST(FactoryRegistry, AMissingLibraryIsAnErrorWithText) {
    std::string error;
    EXPECT_EQ(factory_registry::instance().load_library("/nonexistent/libnothing.so", &error), 0);
    EXPECT_FALSE(error.empty());
}

}  // namespace
