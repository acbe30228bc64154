#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "parts/constants.hpp"
#include "parts/errors.hpp"

namespace velmora::parts::config {
namespace {

using errors::ErrorCode;

[[noreturn]] void fatal_rewrite(std::string_view what) {
  errors::fatal_error(fmt::format("{} - {}", errors::code_text(ErrorCode::ConfigMalformedOrMissing), what));
}

YAML::Node load(const std::filesystem::path& file) {
  try {
    YAML::Node root = YAML::LoadFile(file.string());
    // An empty file is an empty configuration; a document that is not a mapping of keys is no configuration.
    if (root.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (root.IsMap()) return root;
  } catch (const YAML::Exception&) {
  }
  errors::fatal_error(errors::coded(ErrorCode::ConfigMalformedOrMissing));
}

std::optional<std::string> text_value(const YAML::Node& root, const char* key) {
  try {
    const YAML::Node value = root[key];
    if (value.IsDefined() && value.IsScalar()) return value.as<std::string>();
  } catch (const YAML::Exception&) {
  }
  return std::nullopt;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Readers are not coordinated with the writer, and one that fails to parse the file ends the process, so the
// new content is written beside the old file and renamed over it: a reader sees one or the other, never a part.
bool replace_file(const std::filesystem::path& file, const std::string& text) {
  struct stat old_stat {};
  const bool had_old = ::stat(file.c_str(), &old_stat) == 0;
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  if (ok && had_old) {
    ok = ::fchmod(fd, old_stat.st_mode & 07777) == 0;
    // Only root can give a file away; for anyone else the file already has their ownership.
    if (ok && (old_stat.st_uid != ::geteuid() || old_stat.st_gid != ::getegid())) {
      ok = ::fchown(fd, old_stat.st_uid, old_stat.st_gid) == 0;
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(constants::CONFIG_FILE)) {}

AgentConfig::AgentConfig(std::filesystem::path file) : file_(std::move(file)), root_(load(file_)) {}

std::string AgentConfig::get_agent_id() const {
  auto value = text_value(root_, "agent_id");
  if (!value) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentId));
  return *value;
}

std::string AgentConfig::get_agent_secret() const {
  auto value = text_value(root_, "agent_secret");
  if (!value) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentSecret));
  return *value;
}

std::uint16_t AgentConfig::get_http_port() const {
  try {
    const YAML::Node value = root_["http_port"];
    if (value.IsDefined() && value.IsScalar()) {
      const auto port = value.as<std::int64_t>();
      if (port >= 1 && port <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(port);
    }
  } catch (const YAML::Exception&) {
  }
  return DEFAULT_HTTP_PORT;
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_value(root_, "device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  // A deep copy: the loaded tree stays as it was read.
  YAML::Node updated = YAML::Clone(root_);
  if (!updated.IsMap()) fatal_rewrite("Could not deserialize config into map");
  updated["device_name"] = name;

  std::string text;
  try {
    YAML::Emitter out;
    out << updated;
    if (!out.good()) fatal_rewrite("Could not serialize updated config");
    text = std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception&) {
    fatal_rewrite("Could not serialize updated config");
  }
  if (!replace_file(file_, text)) fatal_rewrite("Failed to write updated config to file");
}

}  // namespace velmora::parts::config
