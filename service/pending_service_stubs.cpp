// Placeholder bodies of the service-area, commit and removal machinery
// until its implementation lands.  Each returns a neutral value.
#include "objects/file_system_object.h"

// Answers the service-area, commit and removal calls of a file system object with fixed results
// and has no effect on the disk. Steps such as prepare and commit_cleanup return 1 for success,
// while remove and can_read answer in result codes with RC_OK. init_service_path hands out a
// reference, so a caller can change _service_path through it.
pathname& file_system_object::init_service_path() {
    return _service_path;
}
int file_system_object::prepare() {
    return 1;
}
void file_system_object::set_data_source(const ustring&, int) {}
int file_system_object::commit_cleanup() {
    return 1;
}
int file_system_object::before_reboot_action(int) {
    return 1;
}
int file_system_object::prepare_move_file(int) {
    return 1;
}
int file_system_object::prepare_restart_file() {
    return 1;
}
int file_system_object::clean_restart_file() {
    return 1;
}
int file_system_object::remove(int) {
    return RC_OK;
}
int file_system_object::can_read() {
    return RC_OK;
}
int file_system_object::is_existing(int) {
    return 0;
}
int file_system_object::is_newer() {
    return 0;
}
int file_system_object::backup_locked_file() {
    return 1;
}
int file_system_object::cleanup_locked_file() {
    return 1;
}
int file_system_object::remove_locked_file() {
    return 0;
}

void remove_empty_directory(pathname&) {}
