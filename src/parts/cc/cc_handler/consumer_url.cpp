/*
 * Builds the broker consumer address for one command channel. The base, the channel and a
 * subscription name are joined as path segments and parsed as a web address, and then the
 * subscription type, the receiver queue size and the token are appended as query pairs. The
 * two-argument overload draws a fresh random subscription name on every call, so each connection
 * attempt subscribes under a name of its own.
 */
#include <fmt/format.h>

#include <random>

#include "parts/cc/cc_handler.hpp"
#include "platform/url/web_url.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

constexpr std::size_t SUBSCRIPTION_NAME_LENGTH = 10;
constexpr std::string_view SUBSCRIPTION_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view SUBSCRIPTION_TYPE = "Key_Shared";
constexpr std::string_view RECEIVER_QUEUE_SIZE = "50";

// Ten characters, each picked uniformly from the 62-character alphabet. The generator is kept per
// thread and seeded once from random_device.
std::string subscription_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, SUBSCRIPTION_ALPHABET.size() - 1);
  std::string name;
  for (std::size_t i = 0; i < SUBSCRIPTION_NAME_LENGTH; ++i) name += SUBSCRIPTION_ALPHABET[pick(generator)];
  return name;
}

}  // namespace

Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds,
                                              std::string_view subscription) {
  // The address is read as browsers read it, so the channel's characters are encoded by those rules.
  auto url = url::parse_web(fmt::format("{}/{}/{}", base, creds.channel, subscription));
  // A parse failure is returned with its message unchanged, and no query is appended.
  if (!url) return unexpected(std::move(url).error());
  const url::QueryPair query[] = {
      {"subscriptionType", SUBSCRIPTION_TYPE}, {"receiverQueueSize", RECEIVER_QUEUE_SIZE}, {"token", creds.token}};
  return url::append_query_pairs(std::move(*url), query);
}

// Used by the link's connect step, so every reconnect gets a new name.
Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds) {
  return consumer_url(base, creds, subscription_name());
}

}  // namespace velmora::parts::cc::cc_handler
