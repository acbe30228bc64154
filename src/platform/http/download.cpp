// An answer's body written into a file.
#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "platform/http/client.hpp"
#include "platform/os_error.hpp"

namespace velmora::http {

namespace asio = boost::asio;

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to_file(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) co_return unexpected(Error{ErrorKind::sink, fmt::format("cannot create {}: {}", file.string(), os_error_text(errno))});
  auto read = co_await read_body_to([&](std::string_view piece) -> Result<void, std::string> {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return unexpected(fmt::format("cannot write {}: {}", file.string(), os_error_text(errno)));
    return {};
  });
  if (!read) co_return read;
  out.close();
  if (!out) co_return unexpected(Error{ErrorKind::sink, fmt::format("cannot write {}: {}", file.string(), os_error_text(errno))});
  co_return read;
}

}  // namespace velmora::http
