#include "app/launcher.hpp"

#ifndef TIVAX_EDITION
#define TIVAX_EDITION product
#endif

int main() { return tivax::app::run_program(tivax::platform::system(), tivax::app::TIVAX_EDITION); }
