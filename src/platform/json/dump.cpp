/*
 * Writes plain or ordered nlohmann JSON as compact text through one template. The library's
 * exceptions become an error result.
 */
#include "platform/json/dump.hpp"

#include <nlohmann/json.hpp>

namespace velmora::json {

namespace {

template <typename Json>
Result<std::string, std::string> dump_any(const Json& value) {
  // Only nlohmann::json::exception is caught. Its text becomes the error.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace

Result<std::string, std::string> dump_compact(const nlohmann::json& value) { return dump_any(value); }

Result<std::string, std::string> dump_compact(const nlohmann::ordered_json& value) { return dump_any(value); }

}  // namespace velmora::json
