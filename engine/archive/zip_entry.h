// zip_entry: the header of one entry of a package archive.
#pragma once

#include <cstdint>

#include "engine/codec/codable.h"
#include "engine/strings/ustring.h"

class zip_entry : public codable {
  public:
    static constexpr const char* cod_name = "com.varnok.dq.engine.ZipEntry";
    zip_entry() = default;
    explicit zip_entry(const ustring& name) : _name(name) {}
    zip_entry(const zip_entry&) = default;
    zip_entry& operator=(const zip_entry&) = default;

    const ustring& get_name() const { return _name; }
    void set_name(const ustring& name) { _name = name; }
    uint32_t get_crc() const { return _crc; }
    void set_crc(uint32_t crc) { _crc = crc; }
    // -1 when not known yet (an entry written with a data descriptor).
    long long get_size() const { return _size; }
    void set_size(long long size) { _size = size; }
    long long get_compressed_size() const { return _compressed_size; }
    void set_compressed_size(long long size) { _compressed_size = size; }
    // 0 stored, 8 deflated.
    int get_method() const { return _method; }
    void set_method(int method) { _method = method; }
    uint32_t get_dos_time() const { return _dos_time; }
    void set_dos_time(uint32_t t) { _dos_time = t; }
    const std::string& get_extra() const { return _extra; }
    void set_extra(const std::string& extra) { _extra = extra; }
    // Raw stream offset where the entry's local header starts, and where
    // its data starts (the resume arithmetic uses the latter).
    long get_header_offset() const { return _header_offset; }
    void set_header_offset(long o) { _header_offset = o; }
    long get_data_offset() const { return _data_offset; }
    void set_data_offset(long o) { _data_offset = o; }
    // General purpose flag bits of the local header (bit 3: data descriptor).
    int get_flags() const { return _flags; }
    void set_flags(int f) { _flags = f; }
    // A second method word that package writers set on copied entries.  The
    // archive format has no place for it: it travels only in the codable form.
    int get_second_method() const { return _second_method; }
    void set_second_method(int m) { _second_method = m; }
    // The type and permission bits (st_mode) that the writer records in the
    // central directory for an entry started with put_next_entry; 0: the
    // writer's default (a regular file 0644, a directory 0755).  The reader
    // does not know them (they are not in the local header), and they do
    // not travel in the codable form.
    uint32_t get_mode() const { return _mode; }
    void set_mode(uint32_t mode) { _mode = mode; }
    // True when the name ends with "/".
    bool is_directory() const;

    codable* clone() const override { return new zip_entry(*this); }
    const char* codable_name() const override { return cod_name; }
    // Fields: 1 name, 2 CRC-32, 3 size, 4 compressed size, 5 method,
    // 6 DOS time, 7 extra field (hex text), 8 header offset, 9 data offset,
    // 10 flags, 11 second method word.  Sizes and offsets travel as decimal
    // text so that 64-bit values survive.  Strings are decoded without
    // variable substitution.
    codable* decode_object(decoder& d, long version) override;
    void encode_object(encoder& e) const override;

  private:
    ustring _name;
    uint32_t _crc = 0;
    long long _size = -1;
    long long _compressed_size = -1;
    int _method = 0;
    uint32_t _dos_time = 0;
    std::string _extra;
    long _header_offset = 0;
    long _data_offset = 0;
    int _flags = 0;
    int _second_method = 0;
    uint32_t _mode = 0;
};
