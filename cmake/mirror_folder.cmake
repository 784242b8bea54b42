# Makes DESTINATION an exact copy of SOURCE: files missing from SOURCE are
# removed, changed files are copied again, SOURCE itself is only read.
#   cmake -DSOURCE=<folder> -DDESTINATION=<folder> -P mirror_folder.cmake
# Symbolic links in SOURCE are copied as the files they point to.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE OR NOT DEFINED DESTINATION)
  message(FATAL_ERROR "mirror_folder.cmake needs -DSOURCE=<folder> -DDESTINATION=<folder>")
endif()
file(REAL_PATH "${SOURCE}" source)
file(REAL_PATH "${DESTINATION}" destination)
if(NOT IS_DIRECTORY "${source}")
  message(FATAL_ERROR "The page folder ${source} does not exist or is not a folder")
endif()
# Mirroring a folder into itself, or into or out of a folder inside it, would
# write into the page folder or copy the copy.
cmake_path(IS_PREFIX source "${destination}" NORMALIZE destination_inside)
cmake_path(IS_PREFIX destination "${source}" NORMALIZE source_inside)
if(destination_inside OR source_inside)
  message(FATAL_ERROR "The page folder ${source} and its copy ${destination} overlap; keep the page folder outside the build folder")
endif()

file(GLOB_RECURSE wanted_files RELATIVE "${source}" FOLLOW_SYMLINKS LIST_DIRECTORIES false "${source}/*")
file(GLOB_RECURSE wanted_entries RELATIVE "${source}" FOLLOW_SYMLINKS LIST_DIRECTORIES true "${source}/*")
set(wanted_folders ${wanted_entries})
if(wanted_files)
  list(REMOVE_ITEM wanted_folders ${wanted_files})
endif()

if(EXISTS "${destination}" AND NOT IS_DIRECTORY "${destination}")
  file(REMOVE "${destination}")
endif()
file(MAKE_DIRECTORY "${destination}")

# Remove what the page folder no longer has, deepest entries first; a file
# that became a folder (or the other way round) goes too.
file(GLOB_RECURSE present RELATIVE "${destination}" LIST_DIRECTORIES true "${destination}/*")
list(SORT present ORDER DESCENDING)
foreach(entry IN LISTS present)
  set(path "${destination}/${entry}")
  if(IS_SYMLINK "${path}" OR NOT IS_DIRECTORY "${path}")
    if(NOT entry IN_LIST wanted_files)
      file(REMOVE "${path}")
    endif()
  elseif(NOT entry IN_LIST wanted_folders)
    file(REMOVE_RECURSE "${path}")
  endif()
endforeach()

foreach(folder IN LISTS wanted_folders)
  file(MAKE_DIRECTORY "${destination}/${folder}")
endforeach()
foreach(entry IN LISTS wanted_files)
  file(COPY_FILE "${source}/${entry}" "${destination}/${entry}" ONLY_IF_DIFFERENT)
endforeach()
