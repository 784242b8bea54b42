# config_passphrase: 21 printable ASCII bytes, given as 42 upper-case hex digits.
# It is a build setting so that no passphrase is written in the source; files
# sealed under one value open only under the same value, so a release keeps it.
set(TIVAX_CONFIG_PASSPHRASE "" CACHE STRING
    "Settings-file passphrase: 42 upper-case hexadecimal digits (21 printable ASCII bytes)")

if(TIVAX_CONFIG_PASSPHRASE STREQUAL "")
  message(FATAL_ERROR
    "TIVAX_CONFIG_PASSPHRASE is not set. Pass -DTIVAX_CONFIG_PASSPHRASE=<42 upper-case hex digits> "
    "(the release passphrase), or use a preset that carries the development value.")
endif()
if(NOT TIVAX_CONFIG_PASSPHRASE MATCHES "^[0-9A-F]+$")
  message(FATAL_ERROR "TIVAX_CONFIG_PASSPHRASE must hold only upper-case hexadecimal digits (0-9, A-F).")
endif()
string(LENGTH "${TIVAX_CONFIG_PASSPHRASE}" _tivax_pass_len)
if(NOT _tivax_pass_len EQUAL 42)
  message(FATAL_ERROR "TIVAX_CONFIG_PASSPHRASE must be 42 hexadecimal digits (21 bytes); it has ${_tivax_pass_len}.")
endif()
foreach(_i RANGE 0 40 2)
  string(SUBSTRING "${TIVAX_CONFIG_PASSPHRASE}" ${_i} 2 _byte)
  math(EXPR _value "0x${_byte}")
  if(_value LESS 32 OR _value GREATER 126)
    message(FATAL_ERROR "TIVAX_CONFIG_PASSPHRASE must decode to printable ASCII (0x20-0x7E); byte ${_i} is 0x${_byte}.")
  endif()
endforeach()
