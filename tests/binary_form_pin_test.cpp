// The stored binary form, byte for byte: a reference object of each class
// with every field away from its default (and from every other field), and
// the manifest that `fsdeploy pack` writes for a tiny tree.  Packages and
// restart data written by earlier builds must still read back, so any
// change of these bytes is a change of the stored format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/archive/zip_entry.h"
#include "engine/codec/codec.h"
#include "file/cm_file.h"
#include "objects/file_system_object.h"
#include "tests/support/archive_helpers.h"
#include "tests/support/fsdeploy_process.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taking each byte as unsigned keeps c >> 4 within 0 to 15. A plain char may be signed, and
    // 0xEF would then give a negative index. For 0x7B the two digits pushed are 7 and b.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

// Reaches the record's fields that have no setter.
struct record_probe : file_system_object {
    using file_system_object::_fat_file_attributes;
    using file_system_object::_file_size;
    using file_system_object::_netware_file_attributes;
    using file_system_object::_ntfs_file_attributes;
    using file_system_object::_unix_file_attributes;
};

// Every field of the record (and the engine part) set to a value that is
// neither its default nor that of another field.  The fields that are not
// stored are set too, so that a codec that wrote them would show.
template <typename T>
void set_every_record_field(T& o) {
    // Being a template lets the body name the underscored fields through the probe type, where
    // they are accessible. The calls follow the order of the stored field numbers: these four are
    // fields 1 to 4, and the destination starts again at 200.
    o.set_shared(1);
    o.set_ref_count(3);
    o.set_detail(1);
    o.set_result(9);
    o.set_destination("/opt/app/bin/tool");
    o.set_service_path("/srv/.stage/ab12");
    // The four times become fields 202 to 205 in this order, so two swapped times would show in
    // the bytes.
    o.set_time({1000, 2000, 3000, 4000});
    o._fat_file_attributes = 0x5;
    o._netware_file_attributes = 0x3FEF;
    o._ntfs_file_attributes = 0x11;
    // This sets bits 14 to 25. The modes of the manifest test land in the same range: 0640 is
    // stored as 0x0008C000 and 0755 as 0x02A9C000, so the field does not hold the plain mode bits.
    o._unix_file_attributes = 0x03FFC000;
    o.set_owner_name("owner");
    o.set_group_name("group");
    // This flag and the next take 0 where the other flags take 1; fields 212 and 213 are written
    // even so, with a zero byte.
    o.set_create_dirs(0);
    o.set_remove_empty_dirs(0);
    o.set_remote(1);
    // 123456789 is 0x075BCD15 and is stored low byte first, as 15cd5b07 in field 215.
    o._file_size = 123456789;
    o.set_compression_method(8);
    o.set_compute_crc(1);
    // The top bit is set, here and in the base CRC below, so the bytes also pin values above the
    // signed 32-bit range.
    o.set_crc(0xDEADBEEF);
    o.set_override_fat(1);
    o.set_override_netware(1);
    o.set_override_ntfs(1);
    o.set_override_unix(1);
    o.set_user_id(1001);
    o.set_group_id(1002);
    o.set_verify_crc(1);
    o.set_source("/mnt/share/tool");
    o.set_substitute_variables(1);
    o.set_temporary(1);
    o.set_remove_extraneous(1);
    o.set_descend_dirs(1);
    o.set_rename_if_locked(1);
    o.set_base_crc(0x87654321);
    // This one is not stored: the expected bytes go from field 232, the base CRC, straight to 233,
    // and the path appears nowhere in them.
    o.set_base_path("/opt/app/bin/tool.base");
    o.set_delta_compressible(YND_YES);
    o.set_is_signature(YND_DEFAULT);
    o.set_inventory_description("Tool");
    o.set_inventory_version("1.2.3");
}

// After the four letters FSDC and a six-byte header, each field is a four-byte number, a type
// byte, a four-byte length and the value, numbers low byte first. The whole object is one field 0
// of type 6 with length 0x27b: 635 bytes, which with the 15 before them make 650. Its value opens
// with a two-byte name length, the class name and a four-byte 1, then come the nested fields. Text
// takes two bytes a character, so the 17 characters of the destination have length 0x22.
const char* const record_bytes =
    "46534443010000000000067b0200002800636f6d2e7661726e6f6b2e64712e636d4f626a65637473"
    "2e46696c6553797374656d4f626a6563740100000001000000050100000001020000000204000000"
    "030000000300000005010000000104000000020400000009000000c800000001220000002f006f00"
    "700074002f006100700070002f00620069006e002f0074006f006f006c00c900000001200000002f"
    "007300720076002f002e00730074006100670065002f006100620031003200ca0000000204000000"
    "e8030000cb0000000204000000d0070000cc0000000204000000b80b0000cd0000000204000000a0"
    "0f0000ce000000020400000005000000cf0000000204000000ef3f0000d000000002040000001100"
    "0000d1000000020400000000c0ff03d2000000010a0000006f0077006e0065007200d3000000010a"
    "000000670072006f0075007000d4000000050100000000d5000000050100000000d6000000050100"
    "000001d7000000030400000015cd5b07d800000004020000000800d9000000050100000001da0000"
    "000304000000efbeaddedb000000050100000001dc000000050100000001dd000000050100000001"
    "de000000050100000001df0000000304000000e9030000e00000000304000000ea030000e1000000"
    "050100000001e2000000011e0000002f006d006e0074002f00730068006100720065002f0074006f"
    "006f006c00e3000000050100000001e4000000050100000001e5000000050100000001e600000005"
    "0100000001e7000000050100000001e8000000030400000021436587e90000000204000000010000"
    "00ea000000020400000000000000eb000000010800000054006f006f006c00ec000000010a000000"
    "31002e0032002e003300";

TEST(binary_form, file_system_object_record) {
    record_probe o;
    set_every_record_field(o);
    EXPECT_EQ(hex(encoder::encode(o)), record_bytes);
}

// The stored class name is that of the base, not of the probe, so deriving from it leaves the
// bytes as they would be for a plain cm_file.
struct file_probe : cm_file {
    using cm_file::_fat_file_attributes;
    using cm_file::_file_size;
    using cm_file::_netware_file_attributes;
    using cm_file::_ntfs_file_attributes;
    using cm_file::_unix_file_attributes;
};

// Up to field 236 the nested fields match those of the record above; the class's own follow as 303
// to 307. Field 305 is itself an object, with its own class name and with field numbers that start
// again at 1.
const char* const file_bytes =
    "4653444301000000000006a60300001e00636f6d2e7661726e6f6b2e64712e636d4f626a65637473"
    "2e436d46696c65010000000100000005010000000102000000020400000003000000030000000501"
    "0000000104000000020400000009000000c800000001220000002f006f00700074002f0061007000"
    "70002f00620069006e002f0074006f006f006c00c900000001200000002f007300720076002f002e"
    "00730074006100670065002f006100620031003200ca0000000204000000e8030000cb0000000204"
    "000000d0070000cc0000000204000000b80b0000cd0000000204000000a00f0000ce000000020400"
    "000005000000cf0000000204000000ef3f0000d0000000020400000011000000d100000002040000"
    "0000c0ff03d2000000010a0000006f0077006e0065007200d3000000010a000000670072006f0075"
    "007000d4000000050100000000d5000000050100000000d6000000050100000001d7000000030400"
    "000015cd5b07d800000004020000000800d9000000050100000001da0000000304000000efbeadde"
    "db000000050100000001dc000000050100000001dd000000050100000001de000000050100000001"
    "df0000000304000000e9030000e00000000304000000ea030000e1000000050100000001e2000000"
    "011e0000002f006d006e0074002f00730068006100720065002f0074006f006f006c00e300000005"
    "0100000001e4000000050100000001e5000000050100000001e6000000050100000001e700000005"
    "0100000001e8000000030400000021436587e9000000020400000001000000ea0000000204000000"
    "00000000eb000000010800000054006f006f006c00ec000000010a00000031002e0032002e003300"
    "2f01000001260000002f007600610072002f006c00690062002f006600730064002f007200650030"
    "00300030003100300100000501000000013101000006d20000001d00636f6d2e7661726e6f6b2e64"
    "712e656e67696e652e5a6970456e74727901000000010000000110000000620069006e002f007400"
    "6f006f006c00020000000304000000bebafeca03000000010c000000310032003300340035003600"
    "04000000010800000034003500360037000500000002040000000800000006000000030400000000"
    "00000007000000010000000008000000010a0000003900380037003000300009000000010a000000"
    "390038003700360035000a0000000204000000000000000b00000002040000000000000032010000"
    "010e00000035002e0034002e0033002e00320033010000050100000001";

TEST(binary_form, cm_file_with_its_own_fields) {
    file_probe o;
    // The version string has no setter: it comes from the stored form.
    encoder version_only;
    // 306 is the number under which the version stands in file_bytes, so the decoder takes this
    // lone field for the file version.
    version_only.encode_string_field(306, ustring("5.4.3.2"));
    const std::string version_data = version_only.data();
    decoder d(version_data);
    ASSERT_EQ(o.decode_object(d, 1), &o);
    ASSERT_EQ(o.get_file_version(), ustring("5.4.3.2"));

    // The setters run after the decode, so whatever it did to the other fields is overwritten
    // before the object is encoded.
    set_every_record_field(o);
    o.set_restart_file("/var/lib/fsd/re0001");
    // Three flags are set here, but past field 236 the expected bytes hold just two one-byte
    // fields, 304 and 307.
    o.set_restart_flag(1);
    o.set_translate(1);
    o.set_do_not_delta(1);
    zip_entry entry{ustring("bin/tool")};
    entry.set_method(8);
    entry.set_crc(0xCAFEBABE);
    // Sizes and offsets are stored as decimal text, not as binary numbers: 123456 becomes six
    // characters in field 3, 4567 four in field 4. The CRC and the method stay binary.
    entry.set_size(123456);
    entry.set_compressed_size(4567);
    entry.set_data_offset(98765);
    entry.set_header_offset(98700);
    // The entry is filled before it is handed over, so the result does not depend on whether the
    // setter copies it or keeps the pointer.
    o.set_restart_entry(&entry);
    EXPECT_EQ(hex(encoder::encode(o)), file_bytes);
}

// Fields 1 to 3 are the package name, its version and the file count, 2; the files follow as
// objects in fields 10 and 11. Each holds 13 fields only. Owner, group and their ids are absent,
// so the bytes do not depend on who runs the test, and neither do they hold times 202 and 204,
// which utimensat cannot set.
const char* const manifest_bytes =
    "465344430100010000000108000000740069006e00790002000000010600000032002e0035000300"
    "00000204000000020000000a00000006dc0000001e00636f6d2e7661726e6f6b2e64712e636d4f62"
    "6a656374732e436d46696c6501000000c8000000011e000000240028007400610072006700650074"
    "0029002f0061002e00740078007400cb0000000204000000002f6859cd0000000204000000004e72"
    "53d1000000020400000000c00800d4000000050100000001d5000000050100000001d60000000501"
    "00000000d7000000030400000006000000d800000004020000000800d9000000050100000001da00"
    "00000304000000ec6e609fde000000050100000001e2000000010a00000061002e00740078007400"
    "0b00000006ec0000001e00636f6d2e7661726e6f6b2e64712e636d4f626a656374732e436d46696c"
    "6501000000c800000001260000002400280074006100720067006500740029002f00730075006200"
    "2f0062002e00620069006e00cb0000000204000000012f6859cd0000000204000000014e7253d100"
    "0000020400000000c0a902d4000000050100000001d5000000050100000001d60000000501000000"
    "00d7000000030400000005000000d800000004020000000800d9000000050100000001da00000003"
    "040000003d39ce58de000000050100000001e200000001120000007300750062002f0062002e0062"
    "0069006e00";

void set_times(const std::string& path, long access, long write) {
    // utimensat takes the access time first and the modification time second; they come back as
    // fields 203 and 205. Zero nanoseconds keep both at whole seconds.
    const struct timespec times[2] = {{access, 0}, {write, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(binary_form, manifest_of_a_tiny_tree) {
    scratch_dir dir;
    scratch_dir::make_dir(dir / "tree");
    scratch_dir::make_dir(dir / "tree/sub");
    scratch_dir::write(dir / "tree/a.txt", "alpha\n", 0640);
    // The explicit length keeps the zero byte and what follows it; without it the text would end
    // after "be" and the stored size would be 2, not 5.
    scratch_dir::write(dir / "tree/sub/b.bin", std::string("be\0ta", 5), 0755);
    ::chmod((dir / "tree/a.txt").c_str(), 0640);
    ::chmod((dir / "tree/sub/b.bin").c_str(), 0755);
    // The times are set after the last write, since writing would move the modification time to
    // the present.
    set_times(dir / "tree/a.txt", 1500000000, 1400000000);
    set_times(dir / "tree/sub/b.bin", 1500000001, 1400000001);

    // The / binds tighter than +, so each path is joined before the command line is put together.
    // The package lies beside the tree, not in it, so it is not among the packed files. The
    // scratch path does not reach the manifest, which holds $(target)/a.txt and the relative
    // a.txt.
    fsdeploy_result packed =
        run_fsdeploy("pack --name tiny --version 2.5 " + dir / "tiny.fsp" + " " + dir / "tree");
    ASSERT_EQ(packed.status, 0) << packed.output;
    read_back back = read_archive(file_content(dir / "tiny.fsp"));
    // These two stop the test before an empty archive is indexed or some other entry is compared;
    // the manifest has to be the first entry.
    ASSERT_FALSE(back.entries.empty());
    ASSERT_EQ(back.entries[0].name, "package.fsd");
    EXPECT_EQ(hex(back.entries[0].data), manifest_bytes);
}

}  // namespace
