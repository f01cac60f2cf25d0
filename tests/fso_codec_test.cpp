#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/factory.h"
#include "engine/run/variable_list.h"
#include "objects/file_system_object.h"
#include "tests/support/field_expectations.h"
#include "tests/support/reference_record.h"

namespace {

// Opens the record's fields to the test.
struct probe : file_system_object {
    using file_system_object::_base_crc;
    using file_system_object::_base_moved;
    using file_system_object::_base_path;
    using file_system_object::_container;
    using file_system_object::_delta_file;
    using file_system_object::_fat_file_attributes;
    using file_system_object::_file_size;
    using file_system_object::_locked_backup;
    using file_system_object::_netware_file_attributes;
    using file_system_object::_ntfs_file_attributes;
    using file_system_object::_unix_file_attributes;
    using file_system_object::record_fields;
};

void expect_serialised_fields_equal(probe& a, probe& b) {
    EXPECT_EQ(a.get_shared(), b.get_shared());
    EXPECT_EQ(a.get_ref_count(), b.get_ref_count());
    EXPECT_EQ(a.get_detail(), b.get_detail());
    EXPECT_EQ(a.get_result(), b.get_result());
    field_expect::equal(a, b, probe::record_fields(), field_expect::stored);
}

std::string encode_fields(const file_system_object& o) {
    encoder e;
    o.encode_object(e);
    return e.data();
}

// One field of a stream's top level: its number and its kind.
struct field_header {
    uint32_t number;
    field_kind kind;
    bool operator==(const field_header&) const = default;
};

std::ostream& operator<<(std::ostream& out, const field_header& f) {
    return out << f.number << ":" << static_cast<int>(f.kind);
}

// The fields of a stream's top level, in stream order.
std::vector<field_header> field_headers(const std::string& data) {
    std::vector<field_header> fields;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        return v;
    };
    size_t pos = 6;
    while (pos + 9 <= data.size()) {
        fields.push_back({u32(pos), static_cast<field_kind>(data[pos + 4])});
        pos += 9 + u32(pos + 5);
    }
    EXPECT_EQ(pos, data.size());
    return fields;
}

TEST(fso_codec, every_serialised_field_round_trips) {
    probe original;
    set_every_record_field(original);
    field_expect::away_from_defaults(original, probe::record_fields(), field_expect::stored);
    const std::string data = encode_fields(original);
    probe decoded;
    decoder d(data);
    EXPECT_EQ(decoded.decode_object(d, 1), &decoded);
    EXPECT_TRUE(d.ok()) << d.error();
    expect_serialised_fields_equal(original, decoded);
}

// The numbers and kinds are the stored format: a field written with another
// kind would still come back here but not from data stored elsewhere.
TEST(fso_codec, fields_are_written_in_number_order_with_their_kinds_after_the_engine_part) {
    constexpr field_kind S = field_kind::string_kind, I = field_kind::integer_kind,
                         L = field_kind::long_kind, H = field_kind::short_kind,
                         B = field_kind::boolean_kind;
    const field_kind kinds[] = {
        S, S, I, I, I, I, I, I, I, I,  // 200-209
        S, S, B, B, B, L, H, B, L, B,  // 210-219
        B, B, B, L, L, B, S, B, B, B,  // 220-229
        B, B, L, I, I, S, S,           // 230-236
    };
    probe o;
    set_every_record_field(o);
    std::vector<field_header> expected = {{1, B}, {2, I}, {3, B}, {4, I}};
    for (uint32_t n = 200; n <= 236; ++n)
        expected.push_back({n, kinds[n - 200]});
    EXPECT_EQ(field_headers(encode_fields(o)), expected);
}

TEST(fso_codec, fields_that_are_not_serialised_come_back_empty) {
    probe original;
    set_every_record_field(original);
    original._locked_backup = pathname("/opt/app/bin/BKtool");
    original._base_path = pathname("/opt/app/bin/tool.base");
    original._base_moved = 1;
    original._delta_file = pathname("/tmp/delta");
    original._container = reinterpret_cast<cm_command*>(&original);

    // Through the registry, as the engine reads a stored object (the
    // factory makes the test's open subclass of the record).
    factory_registry::instance().register_factory("make_FileSystemObject",
                                                  []() -> codable* { return new probe; });
    std::string error;
    std::unique_ptr<codable> back = decoder::decode(encoder::encode(original), &error);
    ASSERT_NE(back, nullptr) << error;
    auto* decoded = dynamic_cast<probe*>(back.get());
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(decoded->_locked_backup.is_empty());
    EXPECT_TRUE(decoded->_base_path.is_empty());
    EXPECT_EQ(decoded->_base_moved, 0);
    EXPECT_TRUE(decoded->_delta_file.is_empty());
    EXPECT_EQ(decoded->_container, nullptr);
    expect_serialised_fields_equal(original, *decoded);
}

TEST(fso_codec, source_passes_string_processing_only_for_remote_objects) {
    variable_list vars;
    vars.set("root", "/data");
    for (int remote : {1, 0}) {
        probe original;
        original.set_remote(remote);
        original.set_destination("$(root)/dest");
        original.set_source("$(root)/src");
        original.set_inventory_description("$(root)");
        const std::string data = encode_fields(original);
        decoder d(data);
        d.set_variables(&vars);
        probe decoded;
        decoded.decode_object(d, 1);
        EXPECT_EQ(decoded.get_source(), pathname(remote != 0 ? "/data/src" : "$(root)/src"))
            << remote;
        // The switch is only off around the source: the fields before and
        // after it are processed either way, and it ends as it was.
        EXPECT_EQ(decoded.get_destination(), pathname("/data/dest")) << remote;
        EXPECT_EQ(decoded.get_inventory_description(), ustring("/data")) << remote;
        EXPECT_EQ(d.process_strings, 1);
    }
    // With the switch off, nothing is processed, remote or not.
    probe remote_object;
    remote_object.set_remote(1);
    remote_object.set_source("$(root)/src");
    const std::string data = encode_fields(remote_object);
    decoder d(data);
    d.set_variables(&vars);
    d.process_strings = 0;
    probe decoded;
    decoded.decode_object(d, 1);
    EXPECT_EQ(decoded.get_source(), pathname("$(root)/src"));
    EXPECT_EQ(d.process_strings, 0);
}

TEST(fso_codec, absent_fields) {
    // Only the engine part and field 205 are stored.
    encoder e;
    cm_object().encode_object(e);
    e.encode_integer_field(205, 77);
    const std::string data = e.data();

    probe target;
    set_every_record_field(target);
    decoder d(data);
    target.decode_object(d, 1);
    EXPECT_TRUE(d.ok());
    // Paths and inventory strings are decoded through an emptied string.
    EXPECT_TRUE(target.get_destination().is_empty());
    EXPECT_TRUE(target.get_service_path().is_empty());
    EXPECT_TRUE(target.get_source().is_empty());
    EXPECT_TRUE(target.get_inventory_description().is_empty());
    EXPECT_TRUE(target.get_inventory_version().is_empty());
    // Other absent fields keep what the object held.
    time_values t;
    target.get_time(t);
    EXPECT_EQ(t.last_write_time, 77);
    EXPECT_EQ(t.creation_time, 1000);
    EXPECT_EQ(target.get_crc(), 0xDEADBEEFu);
    EXPECT_EQ(target.get_owner_name(), ustring("owner"));
    EXPECT_EQ(target.get_delta_compressible(), YND_YES);
}

}  // namespace
