// A body written into a file: the event loop goes on while the disk is slow, and the file gets every byte.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/async/timer.hpp"
#include "platform/http/client.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpDouble;
using testing::Reply;

asio::awaitable<Result<std::uint64_t, Error>> download_to(Client& client, std::string url, std::filesystem::path file) {
  Request request;
  request.url = std::move(url);
  auto opening = client.open(std::move(request));
  auto exchange = co_await std::move(opening);
  if (!exchange) co_return unexpected(exchange.error());
  auto reading = exchange->read_body_to_file(file);
  co_return co_await std::move(reading);
}

// Bytes that differ from one position to the next, so that a batch written twice or out of order shows.
std::string numbered_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// A FIFO as the download's file, read by a thread that holds it full, as a card that stops taking writes: the
// writer blocks in write() until the reader drains. The reader drains once told, or after a generous wait, so
// that a writer stuck on the test's own thread fails the test instead of hanging it.
class StalledPipe {
 public:
  explicit StalledPipe(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    reader_ = std::thread([this] { read_when_told(); });
  }
  ~StalledPipe() {
    drain();
    if (reader_.joinable()) reader_.join();
  }
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether the pipe holds all it can while nothing has been read from it yet: a writer with more to write
  // waits in write().
  bool full_and_stalled() const {
    const int fd = fd_.load();
    if (fd < 0 || draining_.load()) return false;
    int queued = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return ::ioctl(fd, FIONREAD, &queued) == 0 && capacity > 0 && queued >= capacity;
  }
  void drain() {
    if (!told_.exchange(true)) tell_.set_value();
  }
  // Every byte the writer wrote, once it has closed the pipe.
  std::string received() {
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  void read_when_told() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // A page is the least a pipe holds: the writer blocks at once. Refused when more is queued already: the pipe
    // is full then anyway.
    (void)::fcntl(fd, F_SETPIPE_SZ, 4096);
    fd_ = fd;
    (void)tell_.get_future().wait_for(20s);
    draining_ = true;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    fd_ = -1;
    ::close(fd);
  }

  std::filesystem::path path_;
  std::promise<void> tell_;
  std::atomic<bool> told_{false};
  std::atomic<bool> draining_{false};
  std::atomic<int> fd_{-1};
  std::string received_;
  std::thread reader_;
};

// Counts the loop's ticks while the pipe is full and the writer waits, and lets the pipe drain after `enough`.
asio::awaitable<void> tick_while_stalled(StalledPipe& pipe, const std::atomic<bool>& finished, int enough,
                                         std::atomic<int>& ticks) {
  while (!finished.load()) {
    co_await async::pause(5ms);
    if (pipe.full_and_stalled() && ++ticks >= enough) pipe.drain();
  }
}

TEST(HttpDownload, TheLoopKeepsItsPaceWhileAWriteOfTheBodyIsBlocked) {
  HttpDouble server;
  const std::string body = numbered_bytes(4 * FILE_BATCH + 1000);
  server.route("GET", "/bundle.zip", Reply::with(200, body));
  testing::TempDir dir;
  StalledPipe pipe(dir.path() / "slow-card");
  std::atomic<bool> finished{false};
  std::atomic<int> ticks{0};
  constexpr int enough = 10;
  {
    // One thread, as the agent's event loop: a write on it would stop the ticks too.
    testing::BlockingWorkPool loop(1);
    Client client;
    auto ticking = asio::co_spawn(loop, tick_while_stalled(pipe, finished, enough, ticks), asio::use_future);
    const auto written = testing::run_on(loop, download_to(client, server.base_url() + "/bundle.zip", pipe.path()));
    finished = true;
    ASSERT_EQ(ticking.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, body.size());
  }
  EXPECT_GE(ticks.load(), enough) << "the loop stood still while the file's write was blocked";
  EXPECT_TRUE(pipe.received() == body) << "the file did not get the body byte for byte";
}

TEST(HttpDownload, TheFileGetsTheBodyWholeAcrossBatchBoundaries) {
  HttpDouble server;
  testing::TempDir dir;
  const struct {
    const char* name;
    std::size_t size;
    bool chunked;
  } cases[] = {
      {"empty", 0, false},
      {"one byte short of a batch", FILE_BATCH - 1, false},
      {"one batch", FILE_BATCH, true},
      {"several batches and a rest", 3 * FILE_BATCH + 12345, false},
      {"several batches and a rest, chunked", 3 * FILE_BATCH + 12345, true},
  };
  testing::BlockingWorkPool loop(1);
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = numbered_bytes(c.size);
    Reply reply = Reply::with(200, body);
    if (c.chunked) reply.chunked_body();
    server.route("GET", "/bundle.zip", reply);
    const auto file = dir.path() / "bundle.zip";
    dir.write("bundle.zip", "what an earlier download left, longer than the empty body");
    const auto written = testing::run_on(loop, download_to(client, server.base_url() + "/bundle.zip", file));
    EXPECT_TRUE(written);
    if (!written) continue;
    EXPECT_EQ(*written, c.size);
    EXPECT_TRUE(testing::read_file(file) == body);
  }

  const auto nowhere = dir.path() / "missing" / "bundle.zip";
  const auto refused = testing::run_on(loop, download_to(client, server.base_url() + "/bundle.zip", nowhere));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::sink);
  EXPECT_EQ(refused.error().text(), "cannot create " + nowhere.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::http
