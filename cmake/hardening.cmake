# The hardening Debian builds its packages with, for every optimised Linux
# build: stack protector, fortified libc calls, stack-clash probes,
# control-flow protection where the target has it, PIE, and read-only
# relocations bound at start. tests/packaging/check_deb.py checks the
# packaged program for what readelf can see of them, and the compile
# commands for the rest.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(LANGUAGES CXX)

set(hardening_compile_options -fstack-protector-strong -fstack-clash-protection)
# x86 only: other targets refuse the flag.
check_cxx_compiler_flag(-fcf-protection TIVAX_HAS_CF_PROTECTION)
if(TIVAX_HAS_CF_PROTECTION)
  list(APPEND hardening_compile_options -fcf-protection)
endif()
# _FORTIFY_SOURCE needs the optimiser; -U first, as some compilers predefine
# it. A level the packager's flags already set is kept.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  list(APPEND hardening_compile_options -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${optimised}:${hardening_compile_options}>")
add_link_options("$<${optimised}:LINKER:-z,relro,-z,now>")
