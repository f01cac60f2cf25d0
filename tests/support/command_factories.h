// Registers the factories of the plug-in's classes as compiled into the
// tests (the static archive), so that objects decoded by the tests are of
// the tests' own classes (a dlopen'ed plug-in's classes have type
// information of their own, which dynamic_cast in the tests does not see).
#pragma once

void register_command_factories();
