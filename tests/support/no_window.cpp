// For builds without a window unit (TIVAX_WINDOW off): the launcher links,
// and a test that reaches the window learns it has none.
#include <stdexcept>

#include "platform.hpp"

namespace tivax::platform {

std::unique_ptr<Window> create_window(const WindowSettings&, BridgeHost&) {
    throw std::runtime_error("This build has no window (TIVAX_WINDOW is off)");
}

}  // namespace tivax::platform
