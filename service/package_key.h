// Names shared by the service-area code: the key of a package's line in the
// service control file, that file's path and the service area of a volume.
#pragma once

#include "engine/strings/pathname.h"

class cm_package;
class cm_command;
class text_file;

// The key that starts a package's line in the service control file:
// "<name> <version> <volume>[ <container name>] :: ".  A null package counts
// as one with an empty name and version; the container part is present
// whenever `container` is not null.
ustring service_package_key(const cm_package* package, const pathname& volume,
                            const cm_command* container);

// The first line of `control` that starts with `key` and names a service
// directory, or -1.  A backup of the same package (an undo copy in a "bk"
// directory) has a line that starts with the same key; staging must never
// take that directory for its own, nor cleanup delete it.
int find_service_line(const text_file& control, const ustring& key);

// Whether `dir`, the service directory a line of the service control file
// names, lies strictly below the service area `area`.  The file is shared
// and any package may write it: staging must not write into, nor cleanup
// delete, a directory that is not one of the area's own.
bool is_below_service_area(const pathname& dir, const pathname& area);

// "service.ctl" in the working directory (configuration "working_dir").
pathname service_control_path();

// The volume (mount point) that holds `path`, as pathname::get_volume()
// finds it, but with every failing lookup reported instead of taken for a
// mount boundary: the service area and the package key are built from the
// volume, and a wrong one would stage data in the wrong place and leave a
// line that no cleanup finds.  1 with `volume` set, or 0 with the error
// number in `error`.  The directories it looks at are remembered until the
// environment forgets its resolutions (env::resolution_epoch), so the files
// of one directory cost one look each.
int find_volume(const pathname& path, pathname& volume, int& error);

// What a package's line in the service control file said when it was read
// last: `dir` is its service directory, empty when the package had no line.
// known_service_line is true only while the file is as it was then (same
// inode, size and times; one stat instead of a read), so that the objects
// of a package do not each read the file again.  remember_service_line
// records what the caller read (or wrote and read back) just now.
bool known_service_line(const ustring& key, pathname& dir);
void remember_service_line(const ustring& key, const pathname& dir);

// find_volume where it succeeds, pathname::get_volume() where it does not.
pathname volume_of(const pathname& path);

// The part of `path` below `volume` (which holds it), starting with "/".
pathname path_below_volume(const pathname& path, const pathname& volume);

// The service area of a volume: the volume followed by the configuration
// variable "staging_dir".
pathname service_area_of(const pathname& volume);
