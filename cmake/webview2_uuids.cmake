# Writes OUTPUT: one __CRT_UUID_DECL per interface that HEADER (the SDK's
# WebView2.h) declares with MIDL_INTERFACE("..."), so that g++ (mingw) knows
# each interface's GUID for __uuidof. Run at build time; never committed.
#   cmake -DHEADER=.../WebView2.h -DOUTPUT=.../webview2_uuids.h -P webview2_uuids.cmake
file(STRINGS "${HEADER}" lines REGEX "MIDL_INTERFACE\\(\"|^[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*:[ \t]*public[ \t]")
set(hex "[0-9a-fA-F]")
set(declarations "")
set(uuid "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "MIDL_INTERFACE\\(\"(${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex}-${hex}${hex}${hex}${hex}-${hex}${hex}${hex}${hex}-${hex}${hex}${hex}${hex}-${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex}${hex})\"\\)")
    # 8-4-4-4-12 hex digits: a 32-bit, two 16-bit and eight 8-bit parts.
    set(text "${CMAKE_MATCH_1}")
    set(uuid "")
    foreach(part IN ITEMS 0,8 9,4 14,4 19,2 21,2 24,2 26,2 28,2 30,2 32,2 34,2)
      string(REPLACE "," ";" part "${part}")
      list(GET part 0 start)
      list(GET part 1 length)
      string(SUBSTRING "${text}" ${start} ${length} digits)
      list(APPEND uuid "0x${digits}")
    endforeach()
    list(JOIN uuid ", " uuid)
  elseif(NOT uuid STREQUAL "" AND line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*:")
    string(APPEND declarations "__CRT_UUID_DECL(${CMAKE_MATCH_1}, ${uuid})\n")
    set(uuid "")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "No MIDL_INTERFACE declarations found in ${HEADER}")
endif()
file(WRITE "${OUTPUT}.new"
  "// Generated from ${HEADER} by webview2_uuids.cmake: ${count} interfaces.\n#pragma once\n\n${declarations}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
