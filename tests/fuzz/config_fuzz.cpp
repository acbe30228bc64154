// The configuration file: loaded, its values read, the device name rewritten and the file loaded again.
//
// A configuration the agent cannot use ends the process on purpose (errors::fatal_error). This target is linked
// with that function wrapped (CMakeLists.txt) so that the end becomes an exception, and the next input runs.
#include <string_view>

#include "fuzz_support.hpp"
#include "parts/config.hpp"

namespace {
struct FatalError {};
}  // namespace

extern "C" [[noreturn]] void __wrap__ZN7velmora5parts6errors11fatal_errorESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view) {
  throw FatalError{};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::parts::config::AgentConfig;
  const auto file = velmora::fuzz::scratch_dir() / "default.yml";
  velmora::fuzz::write_file(file, velmora::fuzz::text_of(data, size));
  try {
    const AgentConfig config(file);
    (void)config.get_http_port();
    (void)config.get_device_name();
    try {
      (void)config.get_agent_id();
    } catch (const FatalError&) {
    }
    try {
      (void)config.get_agent_secret();
    } catch (const FatalError&) {
    }
    const auto port = config.get_http_port();
    // The rewrite keeps every other value, so the port reads the same afterwards.
    config.set_device_name("fuzzed device: \"name\"\n");
    const AgentConfig rewritten(file);
    CORVANE_FUZZ_CHECK(rewritten.get_device_name() == "fuzzed device: \"name\"\n");
    CORVANE_FUZZ_CHECK(rewritten.get_http_port() == port);
  } catch (const FatalError&) {
  }
  return 0;
}
