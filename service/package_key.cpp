#include "service/package_key.h"

#include "engine/cm_command.h"
#include "engine/cm_package.h"
#include "engine/configuration.h"

ustring service_package_key(const cm_package* package, const pathname& volume,
                            const cm_command* container) {
    ustring key;
    if (package != nullptr)
        key += package->get_name();
    key += u' ';
    if (package != nullptr)
        key += package->get_version();
    key += u' ';
    key += volume;
    if (container != nullptr) {
        key += u' ';
        key += container->get_name();
    }
    key += ustring(" :: ");
    return key;
}

pathname service_control_path() {
    return pathname(base_configuration::get_var("working_dir")).join("service.ctl");
}

pathname service_area_of(const pathname& volume) {
    return volume.join(base_configuration::get_var("staging_dir"));
}
