// RFC 3339 date-times: a parsed instant, written in UTC, parses back to the same instant.
#include "fuzz_support.hpp"
#include "platform/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto instant = rfc3339::parse(fuzz::text_of(data, size));
  if (!instant) return 0;
  CORVANE_FUZZ_CHECK(instant->nanoseconds < 1'000'000'000);
  (void)instant->unix_micros();
  // Years 0 to 9999 are written; an offset can move an instant of year 0 or 9999 out of them.
  constexpr std::int64_t first = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t last = 253'402'300'799;   // 9999-12-31T23:59:59Z
  if (instant->seconds < first || instant->seconds > last) return 0;
  const auto written = rfc3339::format_utc(*instant);
  const auto back = rfc3339::parse(written);
  CORVANE_FUZZ_CHECK(back.has_value() && *back == *instant);
  return 0;
}
