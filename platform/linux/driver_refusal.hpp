// Automation builds only (gtk_automation.cpp): answers a WebKitWebDriver
// that waits for this program, which could not start, with a refusal, so its
// New Session fails at once instead of waiting for ever. Does nothing when
// no driver started the program; returns within 4 s.
#pragma once

#include <string>

namespace tivax::platform::gtk {

void refuse_waiting_driver(const std::string& reason);

}  // namespace tivax::platform::gtk
