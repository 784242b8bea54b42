# What every Windows program of the build gets: exploit mitigations in the
# image headers, and an Authenticode signature when a signing command is set.

# mingw-w64's ld has ASLR (with high-entropy addresses) and NX on by default;
# they are named anyway so that an older linker cannot drop them. Terminal
# server awareness spares the program the compatibility shims of a
# terminal server. MSVC adds Control Flow Guard and marks the image
# compatible with CET shadow stacks.
set(tivax_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
if(MSVC)
  add_compile_options(/guard:cf)
  add_link_options(/guard:cf "$<${tivax_exe}:/CETCOMPAT>")
else()
  add_link_options("$<${tivax_exe}:LINKER:--dynamicbase,--high-entropy-va,--nxcompat,--tsaware>")
endif()

# A command that signs, in place, the file given as its last argument: the
# build runs it on tivax.exe, and makensis on the uninstaller and the
# installer. A release sets it to signtool with its certificate and a
# timestamp server; TIVAX_TEST_SIGNING makes a throw-away certificate for
# this build folder and signs with osslsigncode (CI on Debian).
set(TIVAX_SIGN_COMMAND "" CACHE STRING
    "Command (a CMake list) that Authenticode-signs the file appended to it, in place; empty: nothing is signed")
option(TIVAX_TEST_SIGNING "Sign with osslsigncode and a throw-away certificate made for this build folder" OFF)
set(TIVAX_SIGN_CERTIFICATE "")
if(TIVAX_TEST_SIGNING)
  find_program(TIVAX_OPENSSL_PROGRAM openssl REQUIRED)
  find_program(TIVAX_OSSLSIGNCODE osslsigncode REQUIRED)
  set(signing "${CMAKE_BINARY_DIR}/test-signing")
  set(TIVAX_SIGN_CERTIFICATE "${signing}/certificate.pem")
  # Made once per build folder: programs signed earlier must still verify.
  if(NOT EXISTS "${TIVAX_SIGN_CERTIFICATE}")
    file(MAKE_DIRECTORY "${signing}")
    execute_process(
      COMMAND ${TIVAX_OPENSSL_PROGRAM} req -x509 -newkey rsa:3072 -nodes -days 30
              -subj "/CN=Tivax test signing (throw-away)"
              -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
              -keyout "${signing}/key.pem" -out "${TIVAX_SIGN_CERTIFICATE}"
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_VARIABLE why)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "Could not make the throw-away signing certificate: ${why}")
    endif()
  endif()
  set(TIVAX_SIGN_COMMAND sh "${PROJECT_SOURCE_DIR}/packaging/windows/osslsign.sh" "${TIVAX_OSSLSIGNCODE}"
      "${TIVAX_SIGN_CERTIFICATE}" "${signing}/key.pem")
endif()

# Signs the program `target` as the last step of its build.
function(tivax_sign_program target)
  if(TIVAX_SIGN_COMMAND)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${TIVAX_SIGN_COMMAND} $<TARGET_FILE:${target}>
      COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
      VERBATIM)
  endif()
endfunction()
