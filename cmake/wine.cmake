# Runs the cross-built Windows test programs under Wine, in a Wine prefix of
# this build folder's own, through CMAKE_CROSSCOMPILING_EMULATOR.
find_program(TIVAX_WINE_PROGRAM NAMES wine64 wine REQUIRED)
find_program(TIVAX_WINESERVER_PROGRAM NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)

set(TIVAX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
               @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
