/*
 * Serves the launcher page over HTTP. start binds a listener with the configured limits, reports
 * the bound port and hands every request to handle_request. handle_request routes on the request
 * path alone: "/state" gives the connection state, "/apps" the app list, "/" the embedded index
 * page, and any other path an embedded file or 404. The connection mode is shared: start copies
 * the SharedConnectionMode into the handler, and each "/state" request reads its current snapshot.
 */
#include "web_server/web_server.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/log/logger.hpp"
#include "platform/utf8.hpp"
#include "web_server/apps.hpp"
#include "web_server/log_target.hpp"
#include "web_server/ui_files.hpp"

namespace velmora::web_server {
namespace {

namespace asio = boost::asio;
using parts::cc::cc_global::ConnectionMode;
using parts::cc::cc_global::SharedConnectionMode;

constexpr std::string_view INDEX_FILE = "index.html";
constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// Every caller passes either a string literal or the bytes of WEB_UI_FILES, a global, so the
// viewed body lives as long as the program.
http::ServerResponse text_response(unsigned status, std::string_view body) {
  http::ServerResponse response;
  response.status = status;
  response.static_body = body;
  return response;
}

// The path of a request target: without the query, not decoded; an absolute-form target
// ("http://host/path") gives its path.
std::string_view request_path(std::string_view target) {
  // The query is cut first: "/apps?x=1" becomes "/apps". With no '?', find gives npos and the
  // whole target stays.
  target = target.substr(0, target.find('?'));
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      target.substr(0, scheme_end).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
          std::string_view::npos) {
    const auto path_start = target.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  return target;
}

// By the text after the last "." (the whole path when it has none), case included.
std::string_view content_type_for(std::string_view path) {
  // "logo.PNG" gives "PNG", which matches nothing and becomes octet-stream. "LICENSE" compares the
  // whole path, and "dir.v2/file" compares "v2/file".
  const auto dot = path.rfind('.');
  const auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "js") return "application/javascript";
  if (extension == "html") return "text/html";
  if (extension == "json") return JSON_CONTENT_TYPE;
  return "application/octet-stream";
}

http::ServerResponse state_response(ConnectionMode mode) {
  // Every mode other than Online reports offline.
  return text_response(200, mode == ConnectionMode::Online ? R"({"state":"online"})" : R"({"state":"offline"})");
}

asio::awaitable<http::ServerResponse> apps_response() {
  // The full failure goes only to the log, and the client gets a fixed 500 text.
  auto document = co_await get_visible_apps_json();
  if (!document) {
    log_target.error("{}", document.error());
    co_return text_response(500, "Failed to fetch app info");
  }
  http::ServerResponse response;
  response.content_type = JSON_CONTENT_TYPE;
  response.body = std::move(*document);
  co_return response;
}

http::ServerResponse index_response() {
  const embedded::File* page = WEB_UI_FILES.find(INDEX_FILE);
  if (page == nullptr) {
    log_target.error("Error reading index.html");
    return text_response(500, "Internal Server Error");
  }
  // Valid UTF-8 is served straight from the embedded bytes. Otherwise a lossy UTF-8 copy goes into
  // the owned body.
  if (utf8::is_valid(page->bytes)) return text_response(200, page->bytes);
  http::ServerResponse response;
  response.body = utf8::lossy(page->bytes);
  return response;
}

http::ServerResponse file_response(std::string_view path) {
  // One leading slash is removed to form the key into WEB_UI_FILES: "/css/app.css" becomes
  // "css/app.css". The path is not percent-decoded.
  const std::string_view relative = path.starts_with('/') ? path.substr(1) : path;
  const embedded::File* file = WEB_UI_FILES.find(relative);
  if (file == nullptr) {
    log_target.error("File not found: {}", path);
    return text_response(404, "Not Found");
  }
  http::ServerResponse response = text_response(200, file->bytes);
  // The type is chosen from the relative path, so "/index.html" served here gets text/html.
  response.content_type = content_type_for(relative);
  return response;
}

}  // namespace

WebServer::WebServer(std::string address, std::uint16_t port, SharedConnectionMode mode, WebServerOptions options)
    : address_(std::move(address)), port_(port), mode_(std::move(mode)), options_(std::move(options)) {}

asio::awaitable<void> WebServer::start(std::shared_ptr<const WebServer> server) {
  // g++ 12 coroutine rule: see src/platform/README.md
  auto binding = http::Server::bind(server->address_, server->port_, server->options_.limits);
  auto bound = co_await std::move(binding);
  if (!bound) {
    // A colon marks an IPv6 literal, which is bracketed: "::" on port 8080 is shown as
    // "[::]:8080".
    const bool v6 = server->address_.find(':') != std::string::npos;
    const auto shown = v6 ? fmt::format("[{}]:{}", server->address_, server->port_)
                          : fmt::format("{}:{}", server->address_, server->port_);
    fmt::print(stderr, "error binding to {}: {}\n", shown, bound.error());
    co_return;
  }
  // bound->port() is the port actually bound, which differs from port_ when 0 was asked for.
  if (server->options_.on_listening) server->options_.on_listening(bound->port());
  // The handler captures its own copy of the mode, so requests never read the WebServer object.
  const SharedConnectionMode mode = server->mode_;
  http::ServerHandler handler = [mode](http::ServerRequest request) {
    return handle_request(std::move(request), mode);
  };
  auto serving = bound->serve(std::move(handler));
  // serve completes only when serving stops, giving the failure text.
  const std::string failure = co_await std::move(serving);
  log_target.error("Web server error: {}", failure);
}

asio::awaitable<http::ServerResponse> WebServer::handle_request(http::ServerRequest request,
                                                                SharedConnectionMode mode) {
  const std::string_view path = request_path(request.target);
  // The mode as the online check last wrote it: a page that polls it never waits behind the check.
  if (path == "/state") co_return state_response(mode.snapshot());
  if (path == "/apps") co_return co_await apps_response();
  if (path == "/") co_return index_response();
  // Every other path, including "/index.html", goes to the embedded files, where an unknown path
  // gives 404.
  co_return file_response(path);
}

}  // namespace velmora::web_server
