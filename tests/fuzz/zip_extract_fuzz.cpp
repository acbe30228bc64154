// A program bundle: the archive unpacked into a fresh staging directory, as a deployment unpacks it. Nothing may
// land outside that directory, and the entry-name guard agrees with the lexical form of the path it admits.
#include <filesystem>

#include "fuzz_support.hpp"
#include "parts/deploy/bundle_extract.hpp"
#include "parts/deploy/zip_manager.hpp"

namespace {

namespace fs = std::filesystem;

bool below(const fs::path& path, const fs::path& directory) {
  const auto relative = path.lexically_normal().lexically_relative(directory.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto text = fuzz::text_of(data, size);
  const fs::path root = fuzz::scratch_dir() / "bundle";
  const fs::path staging = root / "staging";
  const fs::path archive = root / "bundle.zip";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(staging);
  fuzz::write_file(archive, text);

  (void)parts::deploy::extract(archive, staging, "/opt/corvane/programs/fuzzed", "fuzzed");
  // Only the staging directory and the archive are in the root.
  for (const auto& entry : fs::directory_iterator(root)) {
    CORVANE_FUZZ_CHECK(entry.path() == staging || entry.path() == archive);
  }
  for (const auto& entry : fs::recursive_directory_iterator(staging)) {
    CORVANE_FUZZ_CHECK(!entry.is_symlink());
  }

  // The guard on the input taken as one entry name.
  if (parts::deploy::is_safe_entry_name(text)) {
    CORVANE_FUZZ_CHECK(text.empty() || below(staging / fs::path(text) / "x", staging));
  }
  fs::remove_all(root, ec);
  return 0;
}
