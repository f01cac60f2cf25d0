// Placeholder bodies of the binary form until its implementation lands:
// nothing is written, and decoding leaves the object as it is.
#include "objects/file_system_object.h"

void file_system_object::encode_object(encoder&) const {}
codable* file_system_object::decode_object(decoder&, long) {
    return this;
}
