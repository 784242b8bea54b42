# nlohmann/json for a cross-build: the build machine's package (Debian's
# nlohmann-json3-dev) copied into the build folder, so the target compiler
# never sees the rest of the build machine's /usr/include.
find_path(TIVAX_HOST_JSON_INCLUDE nlohmann/detail/abi_macros.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(STRINGS "${TIVAX_HOST_JSON_INCLUDE}/nlohmann/detail/abi_macros.hpp" _tivax_json_major
     REGEX "^#define NLOHMANN_JSON_VERSION_MAJOR ")
string(REGEX MATCH "[0-9]+" _tivax_json_major "${_tivax_json_major}")
if(NOT _tivax_json_major EQUAL 3)
  message(FATAL_ERROR "nlohmann/json 3 is needed; ${TIVAX_HOST_JSON_INCLUDE} holds version ${_tivax_json_major}.")
endif()
set(_tivax_json_copy "${CMAKE_BINARY_DIR}/host-headers")
file(COPY "${TIVAX_HOST_JSON_INCLUDE}/nlohmann" DESTINATION "${_tivax_json_copy}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_tivax_json_copy}")
