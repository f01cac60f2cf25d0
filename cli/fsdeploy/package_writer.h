// Writing a package file from a package whose commands are ready (loaded,
// or undo snapshots), and reading one back into a package: for build,
// show and the undo packages of installs.
//
// write_package_file: the first entry (the package in the package codec
// form, package_file.h), then every top-level command saves its data in
// package order, into a temporary file beside PATH that is renamed into
// place only when the archive is whole; a failed write leaves no file.
// An object whose declared size changes while its data is saved (a source
// file that changes meanwhile) fails the write.
//
// read_package_file: the first entry of the package file PATH decoded into
// `package` (which must be empty); the strings come back as stored, so
// destinations keep "$(target)".
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "engine/strings/pathname.h"

class cm_package;
class file_output_channel;
class zipping_channel;

// A package file being written: a temporary file beside the package,
// renamed into place by finish() once the archive is whole, removed when
// the writer goes without finishing.
//
// The file the package replaces is held (O_PATH) across the rename and let
// go on a thread of its own, which the writer waits for when it goes: the
// space of a large file is given back by its last close, which would
// otherwise hold up the rename (about 20 ms for 100 MB in memory).
class package_file_writer {
  public:
    package_file_writer();
    ~package_file_writer();
    package_file_writer(const package_file_writer&) = delete;
    package_file_writer& operator=(const package_file_writer&) = delete;

    // Creates the temporary file.  False with the reason in `error`.
    bool open(const pathname& package, std::string& error);
    zipping_channel& writer() { return *_writer; }
    // Gives the temporary file room for its first `bytes` bytes on a thread
    // of its own, without changing its size, while the package is still
    // being prepared: where the file system allocates the memory or the
    // blocks of a file as it is written (in memory, most of the writing),
    // the writes that come after then only copy.  What cannot be reserved
    // is left to the writes.  A size below what the package will be wastes
    // nothing.
    void reserve(long long bytes);
    // The central directory, then the file goes into place.
    bool finish(std::string& error);

  private:
    pathname _package, _temp;
    std::unique_ptr<file_output_channel> _sink;
    std::unique_ptr<zipping_channel> _writer;
    std::thread _letting_go;  // closes the replaced file
    std::thread _reserving;   // reserve()'s
};

// The whole package into `writer` (opened, not finished).  False with the
// reason in `error`; the package's messages say more.
bool write_package(cm_package& package, package_file_writer& writer, std::string& error);
// open, write_package, finish.
bool write_package_file(cm_package& package, const pathname& path, std::string& error);

bool read_package_file(const pathname& path, cm_package& package, std::string& error);
