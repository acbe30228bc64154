#include "parts/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "parts/config_text.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "platform/fd_io.hpp"
#include "platform/file/replace.hpp"
#include "platform/text.hpp"

namespace velmora::parts::config {
namespace {

using errors::ErrorCode;

// yaml-cpp's tags of a scalar written without quotes or a tag, whose type the reader decides, and of a
// quoted one, which is text.
constexpr std::string_view PLAIN_SCALAR_TAG = "?";
constexpr std::string_view QUOTED_SCALAR_TAG = "!";

[[noreturn]] void fatal_rewrite(std::string_view what) {
  errors::fatal_error(fmt::format("{} - {}", errors::code_text(ErrorCode::ConfigMalformedOrMissing), what));
}

// The agent's own readers take turns with a rewrite in place: a read between its steps sees whole settings, but
// one during a write could see the write half done, and a reader that failed to parse the file would end the
// process.
std::shared_mutex& in_place_turns() {
  static std::shared_mutex turns;
  return turns;
}

}  // namespace

// The file, its text as it was read, which a rewrite starts from, and its tree.
struct AgentConfig::Loaded {
  std::filesystem::path file;
  std::string text;
  YAML::Node root;
};

namespace {

AgentConfig::Loaded load(std::filesystem::path file) {
  try {
    std::shared_lock reading(in_place_turns());
    auto text = fd_io::read_file(file.c_str());
    if (text) {
      YAML::Node root = YAML::Load(*text);
      // An empty file is an empty configuration; a document that is not a mapping of keys is no configuration.
      if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
      if (root.IsMap()) return AgentConfig::Loaded{std::move(file), std::move(*text), root};
    }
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

// The integer a plain scalar reads as: the one reading of a number in the settings.
std::optional<std::int64_t> integer_of(const YAML::Node& scalar) {
  try {
    return scalar.as<std::int64_t>();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// yaml-cpp's own emitter writes every scalar plain where it can, so a quoted "8080" would come back as the
// number 8080: a scalar that was quoted is written quoted again, and an explicit tag is kept.
void emit(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (!tag.empty() && tag != PLAIN_SCALAR_TAG && tag != QUOTED_SCALAR_TAG) out << YAML::VerbatimTag(tag);
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit(out, entry.first);
        out << YAML::Value;
        emit(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (tag == QUOTED_SCALAR_TAG) {
        out << YAML::DoubleQuoted;
      } else if (tag == PLAIN_SCALAR_TAG && std::ranges::any_of(node.Scalar(), velmora::text::is_ascii_control)) {
        // The emitter quotes such a scalar, which would turn a number into text: a number is written as one.
        if (const auto number = integer_of(node)) {
          out << *number;
          break;
        }
      }
      out << node.Scalar();
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

// Whether `candidate` reads back as the loaded settings with the new name, and nothing else changed.
bool reads_back(const std::string& candidate, const YAML::Node& root, std::string_view name) {
  try {
    return text::same_but_device_name(root, YAML::Load(candidate), name);
  } catch (const YAML::Exception&) {
    return false;
  }
}

// The whole tree written anew: for a layout whose lines cannot be kept (a mapping in flow style, say), at the
// price of its spelling.
std::string emitted(const YAML::Node& root, const std::string& name) {
  // A deep copy: the loaded tree stays as it was read.
  YAML::Node updated = YAML::Clone(root);
  updated["device_name"] = name;
  updated["device_name"].SetTag(std::string(QUOTED_SCALAR_TAG));
  try {
    YAML::Emitter out;
    emit(out, updated);
    if (!out.good()) fatal_rewrite("Could not serialize updated config");
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception&) {
    fatal_rewrite("Could not serialize updated config");
  }
}

// The loaded text with the new name and without its comments, every other byte kept; failing that with its
// comments; failing that the tree written anew. A new entry goes last, or else first: a last line that reads on
// into the next (a plain scalar with no colon, say) would take a line added after it into itself. Written anew,
// a scalar with control characters comes back quoted, which turns a port into text: the text is kept wherever
// it can be.
std::string rewritten(const std::string& original, const YAML::Node& root, const std::string& name) {
  for (const auto new_entry : {text::NewEntry::last, text::NewEntry::first}) {
    for (const bool drop_comments : {true, false}) {
      auto candidate = text::with_device_name(original, root, name, drop_comments, new_entry);
      if (candidate && reads_back(*candidate, root, name)) return std::move(*candidate);
    }
  }
  return emitted(root, name);
}

// Whether `padded` says what `text` says: the same settings, an empty file read as none.
bool reads_the_same(std::string_view text, const std::string& padded) {
  const auto settings = [](const std::string& yaml) {
    YAML::Node root = YAML::Load(yaml);
    return root.IsNull() ? YAML::Node(YAML::NodeType::Map) : root;
  };
  try {
    return text::same_tree(settings(std::string(text)), settings(padded));
  } catch (const YAML::Exception&) {
    return false;
  }
}

// `text` with a comment line of blanks after it, at least `length` bytes in all, where that reads as `text`.
std::optional<std::string> padded_with_comment(std::string_view text, std::size_t length) {
  std::string padded(text);
  if (!padded.empty() && padded.back() != '\n') padded += '\n';
  padded += '#';
  if (length > padded.size() + 1) padded.append(length - padded.size() - 1, ' ');
  padded += '\n';
  if (!reads_the_same(text, padded)) return std::nullopt;
  return padded;
}

// Readers are not coordinated with the writer, and one that fails to parse the file ends the process, so the
// new content is written beside the old file, with its owner and mode, and renamed over it: a reader sees one or
// the other, never a part. The agent need not run as root nor own the configuration's directory: where no file
// can be made beside it (nor given its owner), the file itself is rewritten, in steps that each leave it saying
// the old settings or the new. A failure that a rewrite in place would meet too (a full disk) leaves the file as
// it was.
bool replace_file(const std::filesystem::path& path, const std::string& text, const YAML::Node& root,
                  const std::string& name) {
  const auto replaced = file::replace_file(path, text, file::keep_owner_and_mode);
  if (replaced) return true;
  std::error_code ignored;
  if (!replaced.error().not_replaceable || !std::filesystem::exists(path, ignored)) return false;
  // The file's own text, kept where it can be, only where a comment line after it reads as nothing; the tree
  // written anew always does.
  const std::string in_place = padded_with_comment(text, 0) ? text : emitted(root, name);
  std::unique_lock writing(in_place_turns());
  return file::rewrite_in_place(path, in_place, padded_with_comment).has_value();
}

}  // namespace

AgentConfig::AgentConfig() : AgentConfig(std::filesystem::path(constants::CONFIG_FILE)) {}

AgentConfig::AgentConfig(std::filesystem::path file)
    : loaded_(std::make_shared<const Loaded>(load(std::move(file)))) {}

std::string AgentConfig::get_agent_id() const {
  auto value = text_value(loaded_->root, "agent_id");
  if (!value) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentId));
  return *value;
}

std::string AgentConfig::get_agent_secret() const {
  auto value = text_value(loaded_->root, "agent_secret");
  if (!value) errors::fatal_error(errors::coded(ErrorCode::ConfigMissingAgentSecret));
  return *value;
}

std::uint16_t AgentConfig::get_http_port() const {
  try {
    const YAML::Node value = loaded_->root["http_port"];
    // Only a plain scalar can be an integer: "8080" in quotes is text.
    if (value.IsDefined() && value.IsScalar() && value.Tag() == PLAIN_SCALAR_TAG) {
      const auto port = integer_of(value);
      if (port && *port >= 1 && *port <= std::numeric_limits<std::uint16_t>::max()) {
        return static_cast<std::uint16_t>(*port);
      }
    }
  } catch (const YAML::Exception&) {
  }
  return DEFAULT_HTTP_PORT;
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_value(loaded_->root, "device_name"); }

void AgentConfig::set_device_name(const std::string& name) const {
  const auto& [file, original, root] = *loaded_;
  if (!root.IsMap()) fatal_rewrite("Could not deserialize config into map");
  // Every top-level key is text: a mapping or a sequence as a key ("{}: x") makes no map of settings.
  for (const auto& entry : root) {
    if (entry.first.IsMap() || entry.first.IsSequence()) fatal_rewrite("Could not deserialize config into map");
  }
  const std::string text = rewritten(original, root, name);
  // A deployment names the device each time, mostly with the name it has: a file that would not change is not
  // written at all.
  if (text == original) return;
  if (!replace_file(file, text, root, name)) fatal_rewrite("Failed to write updated config to file");
}

}  // namespace velmora::parts::config
