# A find_program VALIDATOR that refuses a candidate inside %SystemRoot%: on
# Windows a bare "convert" found there is the file-system converter of
# System32, not ImageMagick's. Letter case and either slash are the same
# there. Without SystemRoot (other systems) every candidate passes.
function(tivax_not_under_system_root result candidate)
  if(NOT DEFINED ENV{SystemRoot} OR "$ENV{SystemRoot}" STREQUAL "")
    return()
  endif()
  string(REPLACE "\\" "/" root "$ENV{SystemRoot}")
  string(REPLACE "\\" "/" path "${candidate}")
  string(TOLOWER "${root}" root)
  string(TOLOWER "${path}" path)
  cmake_path(IS_PREFIX root "${path}" NORMALIZE under_root)
  if(under_root)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
