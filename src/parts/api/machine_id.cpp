/*
 * Derives the operating-system name and the machine identity from files that the installed
 * surroundings name. The identity input joins the distinct-core count and CPU vendor parsed from
 * cpuinfo with the contents of the D-Bus machine-id file, falling back to the /etc one when that
 * file is missing. That text is put through HMAC-SHA256 under the built-in key and written as
 * lower-case hex. When the system id or the OS type cannot be read, errors::fatal_error ends the
 * process.
 */
#include "parts/api/machine_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "build_config.hpp"
#include "parts/errors.hpp"
#include "parts/surroundings.hpp"
#include "parts/system_info.hpp"
#include "platform/fd_io.hpp"
#include "platform/text.hpp"

namespace velmora::parts::api {

using errors::ErrorCode;

namespace {

// The core count when cpuinfo cannot be read.
constexpr std::string_view DEFAULT_CORE_COUNT = "2";

// On success `*error_number` is left untouched. On failure it receives the read's error number,
// which os_error_text later turns into text.
std::optional<std::string> read_whole(const std::filesystem::path& file, int* error_number = nullptr) {
  auto read = fd_io::read_file(file.c_str());
  if (!read) {
    if (error_number) *error_number = read.error();
    return std::nullopt;
  }
  return std::move(read).value();
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  // Two digits per byte, so byte 0x0a becomes "0a" and 32 bytes give 64 characters.
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Each block of "key : value" lines, blocks separated by blank lines.
std::vector<std::map<std::string, std::string>> cpu_blocks(std::string_view cpuinfo) {
  // Starts with one empty block. A blank line opens a new block only when the current one has
  // entries, so leading blank lines or runs of them add no empty blocks. Empty input yields a
  // single empty block.
  std::vector<std::map<std::string, std::string>> blocks(1);
  std::istringstream lines{std::string(cpuinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    if (text::trim(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    auto colon = line.find(':');
    // Lines without a colon are skipped, and key and value are trimmed. A key repeated within one
    // block keeps its first value, because emplace does not overwrite.
    if (colon == std::string::npos) continue;
    blocks.back().emplace(text::trim(std::string_view(line).substr(0, colon)),
                          text::trim(std::string_view(line).substr(colon + 1)));
  }
  return blocks;
}

std::size_t count_cores(std::string_view cpuinfo) {
  std::set<std::string> cores;
  for (const auto& block : cpu_blocks(cpuinfo)) {
    auto core = block.find("core id");
    auto physical = block.find("physical id");
    if (core != block.end() && physical != block.end()) {
      // Counts distinct (physical id, core id) pairs, so two blocks that both say physical id 0
      // and core id 0 count once. The newline keeps "1"+"23" apart from "12"+"3". Blocks lacking
      // either field fall back to their processor number, and input with neither gives 0.
      cores.insert(physical->second + "\n" + core->second);
    } else if (auto processor = block.find("processor"); processor != block.end()) {
      cores.insert("processor " + processor->second);
    }
  }
  return cores.size();
}

// The names of the ARM implementer codes.
std::optional<std::string_view> arm_implementer_name(unsigned code) {
  static const std::map<unsigned, std::string_view> names = {
      {0x41, "ARM"},       {0x42, "Broadcom"}, {0x43, "Cavium"},    {0x44, "DEC"},
      {0x46, "FUJITSU"},   {0x48, "HiSilicon"}, {0x49, "Infineon"}, {0x4d, "Motorola/Freescale"},
      {0x4e, "NVIDIA"},    {0x50, "APM"},      {0x51, "Qualcomm"},  {0x53, "Samsung"},
      {0x56, "Marvell"},   {0x61, "Apple"},    {0x66, "Faraday"},   {0x69, "Intel"},
      {0x6d, "Microsoft"}, {0x70, "Phytium"},  {0xc0, "Ampere"},
  };
  auto found = names.find(code);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// The first "vendor_id", else the name of the ARM "CPU implementer"; empty when unknown.
std::string cpu_vendor(std::string_view cpuinfo) {
  auto blocks = cpu_blocks(cpuinfo);
  // A vendor_id in any block wins over the ARM fields, even when an earlier block carries the ARM
  // ones.
  for (const auto& block : blocks)
    if (auto vendor = block.find("vendor_id"); vendor != block.end()) return std::string(text::trim(vendor->second));
  for (const auto& block : blocks) {
    auto implementer = block.find("CPU implementer");
    if (implementer == block.end() || !block.contains("CPU part")) continue;
    // Only the first block holding both "CPU implementer" and "CPU part" is considered, since
    // every path from here returns.
    try {
      std::size_t used = 0;
      // Base 0 reads "0x41" as hexadecimal. Any text left after the number gives an empty vendor,
      // as does a code missing from the table. A parse failure throws into the catch below, which
      // also returns empty.
      unsigned long code = std::stoul(implementer->second, &used, 0);
      if (used != implementer->second.size()) return {};
      auto name = arm_implementer_name(static_cast<unsigned>(code));
      return name ? std::string(text::trim(*name)) : std::string{};
    } catch (const std::exception&) {
      return {};
    }
  }
  return {};
}

std::string machine_id_of(std::string_view input) {
  const std::string_view key = build_config::machine_id_key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // With SHA-256 the digest size is 32 bytes, so the result is 64 hex digits.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &size);
  return lower_hex(digest, size);
}


}  // namespace

std::string_view get_operating_system_name() {
  auto text = read_whole(surroundings()->system_files.ostype);
  if (!text) errors::fatal_error(errors::coded(ErrorCode::UndetectedOperatingSystem));
  std::string type = *text;
  // Drops the file's last character, the line end after the type. An empty file leaves an empty
  // type, which falls through to the incompatible-system error.
  if (!type.empty()) type.pop_back();
  if (type == "Linux") return "linux";
  if (type == "Windows") return "windows";
  errors::fatal_error(errors::coded(ErrorCode::IncompatibleOperatingSystem, fmt::format("You had {}.", type)));
}

Result<std::string, MachineIdError> machine_id_input() {
  const auto surrounding = surroundings();
  const auto& paths = surrounding->system_files;
  auto cpuinfo = read_whole(paths.cpuinfo);
  // Without a readable cpuinfo the count defaults to "2" and the vendor is empty.
  std::string cores = cpuinfo ? std::to_string(count_cores(*cpuinfo)) : std::string(DEFAULT_CORE_COUNT);
  std::string vendor = cpuinfo ? cpu_vendor(*cpuinfo) : std::string{};
  std::error_code ec;
  // The error code is ignored, so a failed existence check counts as absent and the /etc file is
  // tried next.
  const auto& id_file = std::filesystem::exists(paths.dbus_machine_id, ec) ? paths.dbus_machine_id : paths.etc_machine_id;
  if (!std::filesystem::exists(id_file, ec))
    return unexpected(MachineIdError{"FileNotFound", "Could not find the files containing the System ID"});
  int error_number = 0;
  auto system_id = read_whole(id_file, &error_number);
  if (!system_id)
    return unexpected(MachineIdError{"FileReadError", fmt::format("Could not read {}: {}", id_file.string(),
                                                                  system_info::os_error_text(error_number))});
  // No separators: 4 cores, an empty vendor and an id file holding "abc\n" give "4abc\n", with the
  // trailing line end included.
  return cores + vendor + *system_id;
}

std::string get_machine_id() {
  auto input = machine_id_input();
  // Ends the process on failure, so callers never receive an empty identity.
  if (!input) errors::fatal_error(errors::coded(ErrorCode::MachineFingerprint, input.error().text()));
  return machine_id_of(*input);
}

}  // namespace velmora::parts::api
