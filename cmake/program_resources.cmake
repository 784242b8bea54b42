# The program's icon and version, made from the one source image
# (packaging/icon/tivax.png) and the project's version at build time: the
# Windows .ico and the Linux PNG with ImageMagick, the macOS .icns with
# Apple's sips and iconutil.
set(TIVAX_ICON_SOURCE "${PROJECT_SOURCE_DIR}/packaging/icon/tivax.png")
set(TIVAX_PUBLISHER "Tivax")
if(APPLE)
  find_program(TIVAX_SIPS sips REQUIRED)
  find_program(TIVAX_ICONUTIL iconutil REQUIRED)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/system_root.cmake)
  find_program(TIVAX_IMAGEMAGICK NAMES magick convert REQUIRED VALIDATOR tivax_not_under_system_root
               DOC "ImageMagick's magick (7) or convert (6), which makes the icons")
endif()

# Adds the command that makes `output` (kind ico, icns, or png with its side
# in ARGN) from the source image. Custom commands belong to their directory:
# call it where the output is used.
function(tivax_icon_command output kind)
  if(kind STREQUAL "ico")
    set(make ${TIVAX_IMAGEMAGICK} ${TIVAX_ICON_SOURCE} -define icon:auto-resize=256,128,64,48,32,16 ${output})
  elseif(kind STREQUAL "png")
    set(make ${TIVAX_IMAGEMAGICK} ${TIVAX_ICON_SOURCE} -resize ${ARGN}x${ARGN} ${output})
  elseif(kind STREQUAL "icns")
    set(make sh ${PROJECT_SOURCE_DIR}/packaging/macos/make-icns.sh ${TIVAX_SIPS} ${TIVAX_ICONUTIL}
             ${TIVAX_ICON_SOURCE} ${output})
  else()
    message(FATAL_ERROR "tivax_icon_command: unknown icon kind '${kind}'")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${make}
    DEPENDS ${TIVAX_ICON_SOURCE}
    COMMENT "Making ${output} from the source icon"
    VERBATIM)
endfunction()

# Gives the program `target` its icon and version: on Windows a resource
# (tivax.rc, the same for windres and rc), on macOS tivax.icns for the bundle.
# The icon file's path is the target's TIVAX_ICON property.
function(tivax_add_program_resources target)
  if(WIN32)
    set(icon "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.ico")
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon")
    tivax_icon_command(${icon} ico)
    set(TIVAX_ICON_FILE "${icon}")
    set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.rc")
    configure_file(${PROJECT_SOURCE_DIR}/platform/windows/tivax.rc.in ${rc} @ONLY)
    # The resource compiler reads the icon: it must exist first.
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${icon})
    target_sources(${target} PRIVATE ${rc})
  elseif(APPLE)
    set(icon "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon/tivax.icns")
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}-icon")
    tivax_icon_command(${icon} icns)
    # Made before the program links; the bundle's step copies it in.
    target_sources(${target} PRIVATE ${icon})
  else()
    return()
  endif()
  set_target_properties(${target} PROPERTIES TIVAX_ICON "${icon}")
endfunction()
