# The automation build: copies of the programs that a WebDriver can drive,
# for page developers' end-to-end tests. It is never a product: it carries
# the public development passphrase, makes no package or installer, and is
# signed by nothing. Every preset leaves it off; build it in a folder of its
# own, such as build/automation:
#   cmake --preset dev -B build/automation -DTIVAX_AUTOMATION=ON
option(TIVAX_AUTOMATION "Build the programs a WebDriver can drive (page tests only: never packaged or shipped)" OFF)
if(NOT TIVAX_AUTOMATION)
  return()
endif()

set(tivax_development_passphrase "74697661782D6465762D7061737370687261736521")
if(NOT TIVAX_CONFIG_PASSPHRASE STREQUAL tivax_development_passphrase)
  message(FATAL_ERROR "TIVAX_AUTOMATION is refused for the product: an automation build carries the public "
    "development passphrase only, never the release passphrase.")
endif()
set(tivax_packaging_settings)
foreach(setting TIVAX_LINUX_PACKAGE TIVAX_SIGN_COMMAND TIVAX_TEST_SIGNING TIVAX_CODESIGN_IDENTITY
        TIVAX_WEBVIEW2_BOOTSTRAPPER)
  if(${setting})
    list(APPEND tivax_packaging_settings ${setting})
  endif()
endforeach()
if(tivax_packaging_settings)
  list(JOIN tivax_packaging_settings ", " tivax_packaging_settings)
  message(FATAL_ERROR "TIVAX_AUTOMATION is refused together with packaging or signing (${tivax_packaging_settings}): "
    "an automation build is never packaged. Build the package in a folder without TIVAX_AUTOMATION.")
endif()
message(STATUS "Automation build: the programs can be driven by a WebDriver; no package, installer or disk image is made")
