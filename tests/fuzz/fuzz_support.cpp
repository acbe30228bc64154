#include "fuzz_support.hpp"

#include "platform/log/logger.hpp"

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::logging::set_up(velmora::logging::Level::off);
  velmora::fuzz::set_up();
  return 0;
}

// Targets that prepare something define their own.
__attribute__((weak)) void velmora::fuzz::set_up() {}
