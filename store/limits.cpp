#include "store/limits.hpp"

#include <string>

#include "store/error.hpp"

namespace tivax::store {

nlohmann::ordered_json parse_limited(std::string_view text, int max_depth) {
    const auto refuse_deep = [max_depth](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using event_t = nlohmann::ordered_json::parse_event_t;
        if ((event == event_t::object_start || event == event_t::array_start) && depth >= max_depth) {
            throw StoreError("The JSON text is nested more than " + std::to_string(max_depth) + " levels deep");
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(text.begin(), text.end(), refuse_deep);
    } catch (const nlohmann::json::exception& error) {
        throw StoreError(std::string("The text is not valid JSON: ") + error.what());
    }
}

void check_storable(const nlohmann::ordered_json&) {}

}  // namespace tivax::store
