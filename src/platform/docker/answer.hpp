#pragma once
// How the Docker client reads the Engine's answers, shared by its requests, its progress stream and its followed
// logs. Internal to the Docker client.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "platform/docker/error.hpp"
#include "platform/result.hpp"

namespace velmora::docker::detail {

// 200 to 299, and 304.
bool is_success(unsigned status);

// A name or value percent-encoded, unreserved characters left as they are.
std::string encode(std::string_view text);

// An Error of Kind::decode.
Error decode_error(std::string message);

// The Engine's JSON, refused (Kind::decode) when it does not parse or is nested too deep.
Result<nlohmann::json, Error> parse_json(const std::string& text);

}  // namespace velmora::docker::detail
