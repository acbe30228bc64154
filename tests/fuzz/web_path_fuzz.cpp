// The web server's lookup of a request target: the query dropped, an absolute-form target's path taken, then the
// state, the app list, the launcher page or a file built into the program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_support.hpp"
#include "web_server/web_server.hpp"

namespace {
namespace asio = boost::asio;
asio::thread_pool* pool = nullptr;
}  // namespace

void velmora::fuzz::set_up() {
  using namespace velmora;
  fuzz::no_docker_engine();
  pool = new asio::thread_pool(1);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using parts::cc::cc_global::ConnectionMode;
  const parts::cc::cc_global::SharedConnectionMode mode(pool->get_executor(), ConnectionMode::Autonomous);
  http::ServerRequest request{"GET", std::string(fuzz::text_of(data, size))};
  auto answer = asio::co_spawn(*pool, web_server::WebServer::handle_request(std::move(request), mode),
                               asio::use_future);
  const auto response = answer.get();
  CORVANE_FUZZ_CHECK(response.status == 200 || response.status == 404 || response.status == 500);
  (void)response.bytes();
  return 0;
}
