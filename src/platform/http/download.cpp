// An answer's body written into a file. The writes run on the file-work thread: a card that takes seconds for a
// write would otherwise hold the event loop, and with it every link's pings, for as long.
#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/async/blocking.hpp"
#include "platform/fd_io.hpp"
#include "platform/http/client.hpp"
#include "platform/os_error.hpp"

namespace velmora::http {

namespace asio = boost::asio;

namespace {

constexpr mode_t DOWNLOAD_FILE_MODE = 0666;  // the umask applies

// The file being written and the batch gathered for its next write. The batch lives on the reader's side while
// it fills and is written by the file-work thread while the reader waits: one owner at a time.
struct BodyFile {
  const std::filesystem::path& path;
  fd_io::UniqueFd fd;
  std::string batch;

  std::string failure(std::string_view what, int error) const {
    return fmt::format("cannot {} {}: {}", what, path.string(), os_error_text(error));
  }
};

// On the file-work thread.
Result<void, std::string> open_body_file(BodyFile& file) {
  file.fd = fd_io::UniqueFd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, DOWNLOAD_FILE_MODE));
  if (!file.fd) return unexpected(file.failure("create", errno));
  return {};
}

// On the file-work thread.
Result<void, std::string> write_batch(BodyFile& file) {
  if (!fd_io::write_all(file.fd.get(), file.batch)) return unexpected(file.failure("write", errno));
  file.batch.clear();
  return {};
}

// On the file-work thread: the rest written, then the file closed, whose last error may only show there. A read
// that failed writes nothing more.
Result<void, std::string> finish_body_file(BodyFile& file, bool write_rest) {
  Result<void, std::string> written;
  if (write_rest) written = write_batch(file);
  if (file.fd.close() != 0 && written) return unexpected(file.failure("write", errno));
  return written;
}

asio::awaitable<Result<void, std::string>> take_piece(BodyFile& file, std::string_view piece) {
  file.batch.append(piece);
  if (file.batch.size() < FILE_BATCH) co_return Result<void, std::string>{};
  auto writing = async::run_file_work([&file] { return write_batch(file); });
  co_return co_await std::move(writing);
}

}  // namespace

asio::awaitable<Result<std::uint64_t, Error>> Exchange::read_body_to_file(const std::filesystem::path& path) {
  BodyFile file{path, {}, {}};
  // g++ 12 coroutine rule: see src/platform/README.md
  auto opening = async::run_file_work([&file] { return open_body_file(file); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(Error{ErrorKind::sink, std::move(opened).error()});
  file.batch.reserve(FILE_BATCH);
  auto reading = read_body_to_async([&file](std::string_view piece) { return take_piece(file, piece); });
  auto read = co_await std::move(reading);
  const bool write_rest = read.has_value();
  auto finishing = async::run_file_work([&file, write_rest] { return finish_body_file(file, write_rest); });
  auto finished = co_await std::move(finishing);
  if (!read) co_return read;
  if (!finished) co_return unexpected(Error{ErrorKind::sink, std::move(finished).error()});
  co_return read;
}

}  // namespace velmora::http
