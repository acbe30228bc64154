#pragma once
// What the fuzz targets share: a quiet logger, the input as text, a scratch directory per process.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace velmora::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What a target prepares once, before its first input, if anything (fuzz_support.cpp): the logger is quiet by
// then, every record dropped before it is formatted, since millions of runs would print millions of lines.
void set_up();

// A fresh directory of this process, removed when the process ends through exit(). libFuzzer mostly ends with
// _Exit, so it is made below CORVANE_FUZZ_SCRATCH when that is set (scripts/test-fuzz removes that directory);
// otherwise in /dev/shm where the machine has it, since the file-reading targets write their input once a run.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* chosen = std::getenv("CORVANE_FUZZ_SCRATCH");
    const std::filesystem::path base = chosen != nullptr && *chosen != '\0' ? chosen
                                       : std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                                             : "/tmp";
    std::filesystem::create_directories(base);
    std::string name = (base / "corvane-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return std::filesystem::path(name);
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

// "DOCKER_HOST" naming a socket where no Engine listens: what asks the Engine fails at once.
inline void no_docker_engine() {
  environment::set("DOCKER_HOST", "unix://" + (scratch_dir() / "no-docker.sock").string());
}

// A broken invariant: a crash libFuzzer reports with the input.
#define CORVANE_FUZZ_CHECK(condition) \
  do {                                \
    if (!(condition)) {               \
      ::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                   \
    }                                 \
  } while (false)

}  // namespace velmora::fuzz
