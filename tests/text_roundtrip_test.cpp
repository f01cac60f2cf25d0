// Text definitions over generated packages: writing a package and reading
// the text back gives the same commands and objects (compared through
// their binary form, which holds every stored field), and writing what was
// read gives the same text.  The generator builds, from a seed, packages of
// nested add and remove containers, files, links, corequisite sections, random
// flags, owners, attributes and names with blanks, quotes, escapes, control
// characters and bytes that are not UTF-8, each as a definition would make
// it (a nested directory starts from the values of the directory that
// encloses it).

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "commands/cm_directory_commands.h"
#include "commands/cm_file_commands.h"
#include "commands/cm_file_system_object_containers.h"
#include "commands/cm_link_commands.h"
#include "directory/cm_directory.h"
#include "engine/run/cm_package.h"
#include "engine/run/package_codec.h"
#include "engine/text/exporter.h"
#include "engine/text/importer.h"
#include "engine/text/section_keywords.h"
#include "file/cm_file.h"
#include "link/cm_link.h"
#include "objects/attributes.h"
#include "tests/support/command_factories.h"

namespace {

using add_container = cm_add_file_system_object_container;
using remove_container = cm_remove_file_system_object_container;

class generator {
  public:
    generator(unsigned seed, int has_source) : _rng(seed), _has_source(has_source) {}

    void fill(cm_package& p) {
        p.set_name(name());
        p.set_version(ustring("1.") + ustring(std::to_string(below(100))));
        for (int i = below(3); i > 0; --i)
            p.get_variables().set(name(), name());
        for (int i = 1 + below(3); i > 0; --i) {
            const int kind = below(6);
            if (kind == 0)
                p.add_command(removal(nullptr, 0));
            else if (kind == 1)
                p.add_command(corequisite());
            else
                p.add_command(addition(nullptr, 0));
        }
    }

  private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
    bool coin() { return below(2) == 1; }

    // One path component: letters mixed with what needs quoting.
    ustring name() {
        static const char16_t pool[] = {u'a',   u'b',   u'Z',   u'0',   u'.',   u'-',  u'_',
                                        u' ',   u'"',   u'\\',  u'#',   u'=',   u'\t', u'\n',
                                        u'\r',  0x01,   0x7F,   0xE9,   0x65E5, 0x85,  0xDC80,
                                        0xDCC3, 0xDCA9, 0xDCFF, 0xD800, 0xDBFF, 0xDFFF};
        std::u16string s;
        for (int n = 1 + below(10); n > 0; --n)
            s += pool[below(static_cast<int>(sizeof pool / sizeof pool[0]))];
        if (s == u"." || s == u"..")
            s += u'x';
        return ustring(std::move(s));
    }
    pathname absolute() {
        if (below(8) == 0)
            return pathname("/");
        pathname p("/");
        for (int n = 1 + below(3); n > 0; --n)
            p += name();
        return p;
    }

    // The attribute words as a definition leaves them: families without
    // an override hold the class defaults when UNIX has none (the import
    // then calls set_default_attributes), else what they held.
    void attributes(file_system_object& o) {
        int overrides[4] = {o.get_override_fat(), o.get_override_netware(), o.get_override_ntfs(),
                            o.get_override_unix()};
        for (int& v : overrides)
            v = v != 0 || below(3) == 0 ? 1 : 0;
        if (overrides[3] == 0)
            o.set_default_attributes();
        if (overrides[0] != 0)
            o.set_fat_attributes(static_cast<unsigned long>(below(16)));
        if (overrides[1] != 0)
            o.set_netware_attributes(static_cast<unsigned long>(below(0x4000)) & 0x3FEF);
        if (overrides[2] != 0)
            o.set_ntfs_attributes(static_cast<unsigned long>(below(32)));
        if (overrides[3] != 0)
            o.set_unix_attributes(static_cast<unsigned long>(below(0x1000)) << 14);
    }

    // The source side of the record.
    void source_side(file_system_object& o, bool directory) {
        attributes(o);
        o.set_create_dirs(coin());
        o.set_substitute_variables(coin());
        o.set_remove_extraneous(coin());
        o.set_verify_crc(coin());
        o.set_compute_crc(coin());
        o.set_remote(below(4) == 0);
        o.set_temporary(coin());
        o.set_owner_name(below(3) == 0 ? ustring() : name());
        o.set_group_name(below(3) == 0 ? ustring() : name());
        o.set_user_id(below(3) - 1 + (coin() ? 1000 : 0));
        o.set_group_id(below(3) - 1 + (coin() ? 2000 : 0));
        o.set_compression_method(coin() ? 8 : 0);
        o.set_delta_compressible(static_cast<yes_no_default>(below(3) - 1));
        // A signature is a file's; only signatures carry inventory data.
        const auto signature = static_cast<yes_no_default>(below(directory ? 2 : 3) - 1);
        o.set_is_signature(signature);
        o.set_inventory_description(signature == YND_YES && coin() ? name() : ustring());
        o.set_inventory_version(signature == YND_YES && coin() ? name() : ustring());
        if (below(4) == 0) {
            o.set_shared(1);
            o.set_ref_count(below(5));
        }
    }
    void destination_side(file_system_object& o, bool removal) {
        if (!removal || coin())
            o.set_remove_empty_dirs(coin());
        o.set_rename_if_locked(coin());
    }

    std::unique_ptr<cm_file> file(const file_system_object* d, bool removal, bool whole) {
        auto f = std::make_unique<cm_file>();
        const pathname dsrc = d != nullptr && !whole ? d->get_source() : pathname();
        const pathname ddst = d != nullptr && !whole ? d->get_destination() : pathname();
        if (_has_source != 0 && !removal) {
            source_side(*f, false);
            pathname s = dsrc;
            s += whole ? absolute() : pathname(name());
            f->set_source(s);
            f->set_translate(coin());
        }
        pathname t = ddst;
        t += whole ? absolute() : pathname(name());
        f->set_destination(t);
        destination_side(*f, removal);
        return f;
    }

    // A link reads only its own keys; the target is written for the
    // source side and for hard links.
    std::unique_ptr<cm_link> link(const file_system_object& d, bool removal) {
        auto l = std::make_unique<cm_link>();
        const bool hard = below(4) == 0;
        l->set_hard_link(hard);
        if ((_has_source != 0 && !removal) || hard) {
            const bool follow = !hard && coin();
            l->set_follow_links(follow);
            l->set_source(absolute());
            if (follow)
                l->set_translate(coin());
        }
        pathname t = d.get_destination();
        t += name();
        l->set_destination(t);
        return l;
    }

    // An add container; `d` is the enclosing directory (null at the top).
    std::unique_ptr<cm_command> addition(const cm_directory* d, int depth) {
        auto c = std::make_unique<add_container>();
        auto* root = static_cast<cm_add_directory*>(c->get_root());
        cm_directory& dir = *root->wrapped();
        if (d != nullptr)
            dir.copy_from(static_cast<const file_system_object&>(*d));
        if (_has_source != 0) {
            source_side(dir, true);
            dir.set_translate(coin());
            if (d == nullptr) {
                dir.set_source(absolute());
                dir.set_destination(below(5) == 0 ? dir.get_source() : absolute());
            } else {
                pathname s = d->get_source();
                s += name();
                dir.set_source(s);
            }
        } else if (d == nullptr) {
            dir.set_destination(absolute());
        }
        if (d != nullptr) {
            pathname t = d->get_destination();
            t += _has_source != 0 && below(4) == 0 ? pathname(dir.get_source().get_file())
                                                   : pathname(name());
            dir.set_destination(t);
        }
        dir.set_descend_dirs(coin());
        destination_side(dir, false);
        // The clone that stands for the root first, with its own "add".
        root->set_is_effective(coin());
        c->add(std::unique_ptr<cm_command>(root->clone()), 0);
        root->set_is_effective(1);
        for (int n = below(4); n > 0; --n) {
            if (depth < 3 && below(3) == 0)
                c->add(addition(&dir, depth + 1), -1);
            else if (below(4) == 0)
                c->add(std::make_unique<cm_add_link>(link(dir, false).release()), -1);
            else
                c->add(std::make_unique<cm_add_file>(file(&dir, false, false).release()), -1);
        }
        return c;
    }

    std::unique_ptr<cm_command> removal(const cm_directory* d, int depth) {
        auto c = std::make_unique<remove_container>();
        auto* root = static_cast<cm_remove_directory*>(c->get_root());
        cm_directory& dir = *root->wrapped();
        pathname t = d != nullptr ? d->get_destination() : pathname();
        t += d != nullptr ? pathname(name()) : absolute();
        dir.set_destination(t);
        dir.set_descend_dirs(coin());
        destination_side(dir, true);
        for (int n = below(4); n > 0; --n) {
            if (depth < 2 && below(3) == 0)
                c->add(removal(&dir, depth + 1), -1);
            else if (below(4) == 0)
                c->add(std::make_unique<cm_remove_link>(link(dir, true).release()), -1);
            else
                c->add(std::make_unique<cm_remove_file>(file(&dir, true, false).release()), -1);
        }
        // The clone that stands for the root last, with its own "remove".
        root->set_is_effective(coin());
        c->add(std::unique_ptr<cm_command>(root->clone()), -1);
        root->set_is_effective(1);
        return c;
    }

    // A corequisite section: files with whole paths and forced flags; the
    // root directory is the one the section's import makes.
    std::unique_ptr<cm_command> corequisite() {
        auto c = std::make_unique<add_container>();
        c->set_kind(corequisite_container_kind);
        cm_directory& dir = *static_cast<cm_add_directory*>(c->get_root())->wrapped();
        if (_has_source != 0)
            force(dir, true);
        // Of the source side only the name, "translate" and
        // "compression_method" are written there.
        for (int n = 1 + below(3); n > 0; --n) {
            auto f = std::make_unique<cm_file>();
            if (_has_source != 0) {
                f->set_source(absolute());
                f->set_translate(coin());
                f->set_compression_method(coin() ? 8 : 0);
                force(*f, true);
            }
            f->set_destination(absolute());
            f->set_rename_if_locked(coin());
            c->add(std::make_unique<cm_add_file>(f.release()), -1);
        }
        return c;
    }
    static void force(file_system_object& o, bool default_attributes) {
        if (default_attributes)
            o.set_default_attributes();
        o.set_create_dirs(1);
        o.set_remote(0);
        o.set_temporary(1);
        o.set_substitute_variables(0);
        o.set_remove_extraneous(0);
        o.set_verify_crc(0);
        o.set_compute_crc(0);
    }

    std::mt19937 _rng;
    int _has_source;
};

std::string encoded(const cm_package& p) {
    std::string out;
    std::string error;
    EXPECT_TRUE(encode_package(p, out, &error)) << error;
    return out;
}

std::string messages_of(const importer& in) {
    std::string s;
    for (const auto& e : in.messages().entries())
        s += spmessage::format(e) + "\n";
    return s;
}

class text_roundtrip : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { register_command_factories(); }
};

TEST_P(text_roundtrip, export_import_gives_the_same_package_and_the_same_text) {
    const int has_source = GetParam();
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        cm_package generated;
        generator(seed, has_source).fill(generated);

        exporter first(has_source);
        ASSERT_EQ(first.export_package(generated), 1);

        cm_package read;
        importer in(first.text());
        ASSERT_EQ(in.import_package(read), 1) << messages_of(in) << first.text();
        EXPECT_EQ(cm_add_file_system_object_container::is_corequisite_context, 0);
        ASSERT_EQ(encoded(read), encoded(generated)) << first.text();

        exporter second(has_source);
        ASSERT_EQ(second.export_package(read), 1);
        ASSERT_EQ(second.text(), first.text());
    }
}

INSTANTIATE_TEST_SUITE_P(sides, text_roundtrip, ::testing::Values(1, 0), [](const auto& info) {
    return info.param != 0 ? std::string("source_side") : std::string("destination_side");
});

}  // namespace
