# cmake -DPAGE=<folder> -DOUTPUT=<file.nsh> -P page_files.cmake
# Writes the installer's lines for every file of the page folder, installed
# as htmlui: a TIVAX_INSTALL_FOLDER line (made with its parents) before each
# folder's first file, a TIVAX_INSTALL_FILE line for each file. Run at every
# build, since the page changes without a new configure.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE}" "${PAGE}/*")
list(SORT files)
set(lines "!insertmacro TIVAX_INSTALL_FOLDER \"htmlui\"\n")
set(folders)
foreach(file IN LISTS files)
  if(file MATCHES "\"")
    message(FATAL_ERROR "The page file '${file}' has a double quote in its name, which Windows refuses")
  endif()
  # The source is read as it stands; only the installed name is NSIS text.
  set(source "${PAGE}/${file}")
  cmake_path(GET file PARENT_PATH folder)
  # In the installed name NSIS reads $ as its own; Windows separators.
  foreach(name IN ITEMS file folder)
    string(REPLACE "$" "$$" ${name} "${${name}}")
    string(REPLACE "/" "\\" ${name} "${${name}}")
  endforeach()
  if(NOT folder STREQUAL "" AND NOT folder IN_LIST folders)
    list(APPEND folders "${folder}")
    string(APPEND lines "!insertmacro TIVAX_INSTALL_FOLDER \"htmlui\\${folder}\"\n")
  endif()
  string(APPEND lines "!insertmacro TIVAX_INSTALL_FILE \"htmlui\\${file}\" \"${source}\"\n")
endforeach()
file(WRITE "${OUTPUT}.new" "${lines}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
