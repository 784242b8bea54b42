// Automation builds only (gtk_automation.cpp): answers a WebKitWebDriver
// that waits for this program, which could not start, with a refusal, so its
// New Session fails at once instead of waiting for ever; the driver then
// ends the program. Does nothing when no driver started the program, and
// gives up after 20 s when none comes.
#pragma once

#include <string>

namespace tivax::platform::gtk {

void refuse_waiting_driver(const std::string& reason);

}  // namespace tivax::platform::gtk
