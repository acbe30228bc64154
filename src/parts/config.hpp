#pragma once
// The agent's local settings, read afresh from "config/default.yml" by every instance.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::parts::config {

inline constexpr std::uint16_t DEFAULT_HTTP_PORT = 8523;

class AgentConfig {
 public:
  // Loads the file; an absent, unreadable or malformed file is fatal (QVX-E10007).
  AgentConfig();
  // Loads another file; for tests, with the same fatal rules.
  explicit AgentConfig(std::filesystem::path file);

  std::string get_agent_id() const;      // fatal QVX-E10008 when absent or not text
  std::string get_agent_secret() const;  // fatal QVX-E10009 when absent or not text
  std::uint16_t get_http_port() const;   // 1..65535, otherwise 8523
  std::optional<std::string> get_device_name() const;

  // Rewrites the whole file from the text this instance loaded, with "device_name" set and comments left out;
  // every other setting keeps its bytes. A text that would not change is not written.
  // Concurrent readers see either the old or the new content. Where its directory takes no new file (or the file
  // cannot be given its owner), the file is rewritten in place, in steps after each of which it reads as the old
  // settings or the new. The file keeps its owner and permissions. Every failure is fatal, and one met before the
  // new content is in place (a full disk) leaves the file byte for byte as it was.
  void set_device_name(const std::string& name) const;

  // What was loaded (the file, its text and its tree), shared by copies: nothing changes it after the load. Its
  // YAML tree stays out of this header, which most of the agent includes.
  struct Loaded;

 private:
  std::shared_ptr<const Loaded> loaded_;
};

}  // namespace velmora::parts::config
