#include <iostream>
#include <string_view>

#include "app/launcher.hpp"

#ifndef TIVAX_EDITION
#define TIVAX_EDITION product
#endif

int main(int argc, char** argv) {
    const auto& edition = tivax::app::TIVAX_EDITION;
    if (edition.version_option && argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << edition.process_name << " " << TIVAX_VERSION << std::endl;
        return 0;
    }
    return tivax::app::run_program(tivax::platform::system(), edition);
}
