/*
 * Hands the registration of the tests' factories to register_plugin_factories.
 */
#include "tests/support/command_factories.h"

#include "tests/support/plugin_factories.h"

void register_command_factories() {
    register_plugin_factories();
}
