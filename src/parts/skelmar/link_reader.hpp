#pragma once
// The one reading loop of a tunnel link, for the consumer end and the producer end alike: each end says what it
// makes of a message, a Close frame, the link's end, a read error and a Pong that could not be sent.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "parts/skelmar/writer.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::parts::skelmar {

// Reads `link` until it is over or `reader` stops it, handing each event to `reader`:
//   boost::asio::awaitable<bool> text(std::string message)  a Text message; false stops the reading
//   void closed(const websocket::Event& close)              a Close frame (the client has answered it)
//   void ended()                                            the end of the stream
//   void failed(const websocket::Event& error)              a read error
//   bool pong_failed()                                      the Pong that answers a Ping could not be sent; false
//                                                           stops the reading
// Every frame heard, whatever it is, answers the link's Pings. Ping, Pong and Binary frames carry nothing for
// the tunnel: the client answers a Ping itself.
template <typename Reader>
boost::asio::awaitable<void> read_link(websocket::Connection& link, UnansweredPings& pings, Reader& reader) {
  for (;;) {
    auto event = co_await link.next_event();
    pings.heard();
    switch (event.kind) {
      case websocket::EventKind::Text: {
        // g++ 12 coroutine rule: see src/platform/README.md
        auto taking = reader.text(std::move(event.data));
        const bool keep = co_await std::move(taking);
        if (!keep) co_return;
        break;
      }
      case websocket::EventKind::Close:
        reader.closed(event);
        co_return;
      case websocket::EventKind::End:
        reader.ended();
        co_return;
      case websocket::EventKind::Error:
        if (event.pong_failed) {
          if (reader.pong_failed()) break;
          co_return;
        }
        reader.failed(event);
        co_return;
      case websocket::EventKind::Ping:
      case websocket::EventKind::Pong:
      case websocket::EventKind::Binary:
        break;
    }
  }
}

}  // namespace velmora::parts::skelmar
