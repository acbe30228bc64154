#pragma once
// WebSocket frames read and written straight on a TLS stream, below Beast's WebSocket layer, for the broker
// sink: a frame's payload is handed on piece by piece as it lies in the read buffer, neither unmasked nor
// checked for UTF-8 unless the caller asks for it. Included by broker_sink.cpp alone.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::benchmarks {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

namespace frames {

namespace asio = boost::asio;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Frames are read in pieces of at most this size; nothing of a large frame is kept.
constexpr std::size_t READ_PIECE = 256 * 1024;

constexpr std::uint8_t TEXT_OPCODE = 0x1;
constexpr std::uint8_t CLOSE_OPCODE = 0x8;
constexpr std::uint8_t PING_OPCODE = 0x9;
constexpr std::uint8_t PONG_OPCODE = 0xa;
constexpr std::uint8_t FIN_BIT = 0x80;
constexpr std::uint8_t MASK_BIT = 0x80;
constexpr std::uint8_t LENGTH_BITS = 0x7f;
constexpr std::uint8_t OPCODE_BITS = 0x0f;
constexpr std::uint8_t LENGTH_16 = 126;
constexpr std::uint8_t LENGTH_64 = 127;
constexpr std::size_t MASK_KEY_BYTES = 4;
constexpr std::size_t LONGEST_HEADER = 14;

struct FrameHeader {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::uint64_t length = 0;
  std::array<char, MASK_KEY_BYTES> key{};  // all zero for an unmasked frame
};

// `piece` of a payload that starts at `offset` in it, unmasked.
std::string unmasked(std::string_view piece, std::uint64_t offset, const std::array<char, MASK_KEY_BYTES>& key) {
  std::string out(piece);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[(offset + i) % MASK_KEY_BYTES]);
  return out;
}

// WebSocket frames from a TLS stream through one buffer: headers parsed, payloads handed on piece by piece as
// they lie in the buffer, never copied or kept.
class FrameReader {
 public:
  explicit FrameReader(TlsStream& stream) : stream_(stream), buffer_(READ_PIECE) {}

  asio::awaitable<std::optional<FrameHeader>> header() {
    if (!co_await fill(2)) co_return std::nullopt;
    const auto first = byte(0);
    const auto second = byte(1);
    FrameHeader out;
    out.fin = (first & FIN_BIT) != 0;
    out.opcode = first & OPCODE_BITS;
    const bool masked = (second & MASK_BIT) != 0;
    std::size_t length_bytes = 0;
    if ((second & LENGTH_BITS) == LENGTH_16) length_bytes = 2;
    if ((second & LENGTH_BITS) == LENGTH_64) length_bytes = 8;
    const std::size_t size = 2 + length_bytes + (masked ? MASK_KEY_BYTES : 0);
    if (!co_await fill(size)) co_return std::nullopt;
    out.length = second & LENGTH_BITS;
    if (length_bytes > 0) {
      out.length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) out.length = out.length << 8 | byte(2 + i);
    }
    if (masked) std::memcpy(out.key.data(), buffer_.data() + begin_ + 2 + length_bytes, MASK_KEY_BYTES);
    begin_ += size;
    co_return out;
  }

  // Hands each piece of the payload to `take(piece, offset)`; false when the stream ended first.
  template <typename Take>
  asio::awaitable<bool> payload(const FrameHeader& header, Take take) {
    std::uint64_t offset = 0;
    while (offset < header.length) {
      if (begin_ == end_ && !co_await fill(1)) co_return false;
      const auto available = static_cast<std::uint64_t>(end_ - begin_);
      const auto size = static_cast<std::size_t>(std::min(available, header.length - offset));
      take(std::string_view(buffer_.data() + begin_, size), offset);
      begin_ += size;
      offset += size;
    }
    co_return true;
  }

 private:
  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(buffer_[begin_ + at]); }

  // At least `size` bytes in the buffer; false when the stream ended first.
  asio::awaitable<bool> fill(std::size_t size) {
    static_assert(LONGEST_HEADER < READ_PIECE);
    if (end_ - begin_ >= size) co_return true;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < size) {
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                        as_result);
      if (ec) co_return false;
      end_ += got;
    }
    co_return true;
  }

  TlsStream& stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A server's frame is not masked.
asio::awaitable<bool> write_frame(TlsStream& stream, std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(FIN_BIT | opcode);
  if (payload.size() < LENGTH_16) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(LENGTH_16);
    frame += static_cast<char>(payload.size() >> 8 & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame += payload;
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(frame), as_result);
  (void)written;
  co_return !ec;
}
}  // namespace frames

}  // namespace velmora::benchmarks
