// file_data: the inventory record of one file of a package being built
// (its name, size, signature mark, description and version).  A plain
// record: it is not stored in packages, so its codable slots do nothing.
#pragma once

#include "engine/codec/codable.h"
#include "engine/strings/ustring.h"

class file_data : public codable {
  public:
    file_data() = default;
    file_data(const ustring& name, long size, char signature, const ustring& description,
              const ustring& version)
        : _name(name),
          _size(size),
          _signature(signature),
          _description(description),
          _version(version) {}

    file_data* clone() const override { return new file_data(*this); }
    const char* codable_name() const override { return nullptr; }
    codable* decode_object(decoder&, long) override { return nullptr; }
    void encode_object(encoder&) const override {}
    int import(importer&) override { return 0; }
    int export_(exporter&) override { return 0; }
    long codable_version() const override { return 1; }

    const ustring& get_name() const { return _name; }
    long get_size() const { return _size; }
    // '1' for a signature file, '0' otherwise.
    char get_signature() const { return _signature; }
    const ustring& get_description() const { return _description; }
    const ustring& get_version() const { return _version; }

  private:
    ustring _name;
    long _size = 0;
    char _signature = '0';
    ustring _description;
    ustring _version;
};
