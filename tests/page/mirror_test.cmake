# The build's htmlui mirrors TIVAX_PAGE_DIR: first build, a page-only change
# (a file removed, a folder removed, one changed, one added), a stray file in
# the copy; the page folder is never written; an overlapping folder is refused,
# and so is a folder without index.html; a project folder is warned about.
cmake_minimum_required(VERSION 3.25)

set(page "${WORK_DIR}/page")
set(tree "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${WORK_DIR}")

# "relative path = SHA-256" for every file under `folder`, sorted.
function(listing folder out)
  file(GLOB_RECURSE files RELATIVE "${folder}" LIST_DIRECTORIES false "${folder}/*")
  list(SORT files)
  set(lines)
  foreach(entry IN LISTS files)
    file(SHA256 "${folder}/${entry}" hash)
    list(APPEND lines "${entry}=${hash}")
  endforeach()
  file(GLOB_RECURSE entries RELATIVE "${folder}" LIST_DIRECTORIES true "${folder}/*")
  list(SORT entries)
  list(APPEND lines "entries: ${entries}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(expect_mirrored step)
  listing("${page}" wanted)
  listing("${tree}/htmlui" got)
  if(NOT wanted STREQUAL got)
    message(FATAL_ERROR "${step}: the build's htmlui differs from the page folder\n page:  ${wanted}\n build: ${got}")
  endif()
endfunction()

function(run_checked step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${output}")
  endif()
endfunction()

set(configure_args -S "${PROJECT_DIR}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release -DTIVAX_BUILD_TESTS=OFF
    -DTIVAX_CONFIG_PASSPHRASE=${PASSPHRASE})
foreach(setting CMAKE_PREFIX_PATH OPENSSL_ROOT_DIR CMAKE_CXX_COMPILER CMAKE_TOOLCHAIN_FILE VCPKG_TARGET_TRIPLET
                TIVAX_WINDOW TIVAX_WEBVIEW2_SDK)
  if(DEFINED ${setting})
    list(APPEND configure_args "-D${setting}=${${setting}}")
  endif()
endforeach()

file(WRITE "${page}/index.html" "<!doctype html><script type=module src=/assets/index-1a.js></script>\n")
file(WRITE "${page}/assets/index-1a.js" "console.log('first build')\n")
file(WRITE "${page}/assets/chunk-old.js" "export const old = 1\n")
file(WRITE "${page}/fonts/sub/a.woff2" "font")
file(WRITE "${page}/.well-known/note.txt" "hidden folders travel too\n")

run_checked("Configuring with TIVAX_PAGE_DIR" ${CMAKE_COMMAND} ${configure_args} -B "${tree}" "-DTIVAX_PAGE_DIR=${page}")
run_checked("First build" ${CMAKE_COMMAND} --build "${tree}" --target tivax_htmlui)
expect_mirrored("First build")

# A new page build: hashed names change, whole folders go away.
file(REMOVE "${page}/assets/chunk-old.js")
file(REMOVE_RECURSE "${page}/fonts")
file(WRITE "${page}/index.html" "<!doctype html><script type=module src=/assets/index-2b.js></script>\n")
file(WRITE "${page}/assets/index-2b.js" "console.log('second build')\n")
# Left in the copy by hand, or by an older build.
file(WRITE "${tree}/htmlui/stray.js" "not in the page\n")
listing("${page}" page_before)

run_checked("Build after a page-only change" ${CMAKE_COMMAND} --build "${tree}" --target tivax_htmlui)
expect_mirrored("Build after a page-only change")
listing("${page}" page_after)
if(NOT page_before STREQUAL page_after)
  message(FATAL_ERROR "The build wrote into the page folder:\n before: ${page_before}\n after:  ${page_after}")
endif()

# A page folder that holds the build folder would be written into.
execute_process(COMMAND ${CMAKE_COMMAND} ${configure_args} -B "${WORK_DIR}/inside" "-DTIVAX_PAGE_DIR=${WORK_DIR}"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE output)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/inside" --target tivax_htmlui
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
if(status EQUAL 0 OR NOT output MATCHES "outside the build folder")
  message(FATAL_ERROR "A page folder holding the build folder was not refused (${status}):\n${output}")
endif()

# The two mistakes of a page developer's first build: the project folder
# given for its build output, and a folder without a page.
function(configure_page step folder)
  execute_process(COMMAND ${CMAKE_COMMAND} ${configure_args} -B "${WORK_DIR}/tree-${step}" "-DTIVAX_PAGE_DIR=${folder}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(status "${status}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(WRITE "${WORK_DIR}/project/index.html" "<!doctype html><script type=module src=/src/main.tsx></script>\n")
file(WRITE "${WORK_DIR}/project/package.json" "{}\n")
file(MAKE_DIRECTORY "${WORK_DIR}/project/node_modules/react")
configure_page(project "${WORK_DIR}/project")
if(NOT status EQUAL 0 OR NOT output MATCHES "CMake Warning.*TIVAX_PAGE_DIR holds package.json and node_modules: .* looks like the page's project folder, not its build output")
  message(FATAL_ERROR "A project folder as TIVAX_PAGE_DIR was not warned about (${status}):\n${output}")
endif()

file(REMOVE "${WORK_DIR}/project/index.html")
configure_page(no-index "${WORK_DIR}/project")
if(status EQUAL 0 OR NOT output MATCHES "TIVAX_PAGE_DIR has no index.html at its top")
  message(FATAL_ERROR "A page folder without index.html was not refused (${status}):\n${output}")
endif()
