# The program's icon and version, made from the one source image
# (packaging/icon/tivax.png) and the project's version at build time.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TIVAX_ICON_SOURCE "${PROJECT_SOURCE_DIR}/packaging/icon/tivax.png")
set(TIVAX_PUBLISHER "Tivax")

# Adds the command that makes OUTPUT from the source image; ARGN are
# make_icons.py's options for it (for instance --ico OUTPUT). Custom commands
# belong to their directory: call it where the output is used.
function(tivax_icon_command output)
  add_custom_command(OUTPUT ${output}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/packaging/icon/make_icons.py ${TIVAX_ICON_SOURCE} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/icon/make_icons.py ${TIVAX_ICON_SOURCE}
    COMMENT "Making ${output} from the source icon"
    VERBATIM)
endfunction()

# Gives the program `target` its icon and version: on Windows a resource
# (tivax.rc, the same for windres and rc), on macOS tivax.icns in the bundle.
# The icon file's path is the target's TIVAX_ICON property.
function(tivax_add_program_resources target)
  if(WIN32)
    set(icon "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.ico")
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon")
    tivax_icon_command(${icon} --ico ${icon})
    set(TIVAX_ICON_FILE "${icon}")
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.rc")
    configure_file(${PROJECT_SOURCE_DIR}/platform/windows/tivax.rc.in ${rc} @ONLY)
    # The resource compiler reads the icon: it must exist first.
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${icon})
    target_sources(${target} PRIVATE ${rc})
  elseif(APPLE)
    set(icon "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.icns")
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon")
    tivax_icon_command(${icon} --icns ${icon})
    set_source_files_properties(${icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    target_sources(${target} PRIVATE ${icon})
  else()
    return()
  endif()
  set_target_properties(${target} PROPERTIES TIVAX_ICON "${icon}")
endfunction()
