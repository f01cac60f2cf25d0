// Text definition form of file_system_object.  Not supported yet: both
// directions report failure (0).
#include "objects/file_system_object.h"

int file_system_object::import(importer&) {
    return 0;
}
int file_system_object::export_(exporter&) {
    return 0;
}
