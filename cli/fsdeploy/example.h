// The built-in example: packs a small tree and installs it directly,
// transactionally and through a package stream that breaks several times,
// then verifies and removes it.
#pragma once

#include <ostream>
#include <string>

int run_example(const std::string& plugin, std::ostream& out, std::ostream& err);
