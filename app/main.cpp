/*
 * Program entry: passes run_program the edition chosen at build time (product by default), the
 * arguments after the program's name and the version.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/launcher.hpp"
#include "app/version.hpp"

#ifndef TIVAX_EDITION
#define TIVAX_EDITION product
#endif

int main(int argc, char** argv) {
    const auto& edition = tivax::app::TIVAX_EDITION;
    return tivax::app::run_program(tivax::platform::system(), edition, std::vector<std::string>(argv + 1, argv + argc),
                                   tivax::version);
}
