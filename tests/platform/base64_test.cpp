/*
 * Checks the base64 module four ways: fixed vectors, exact rejection messages, a plain
 * six-bits-at-a-time reference encoder, and a streaming encoder. Encoding and decoding are paired
 * on every byte value and on lengths that leave each remainder modulo 3. Decoding must refuse any
 * text that is not the one padded form of its bytes. StreamEncoder must reproduce the one-shot
 * text however its input is cut.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

using namespace std::string_literals;

// One leftover byte gives two symbols and "==", two give three symbols and "=", three give none;
// the s suffix keeps the zero byte that a plain literal would end at.
TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},   {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    const auto decoded = base64::decode(c.text);
    EXPECT_TRUE(decoded) << decoded.error();
    // The comparison needs a value, so a failed decode is recorded once by the line above and then
    // skipped.
    if (!decoded) continue;
    EXPECT_EQ(*decoded, c.bytes);
  }
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Each round adds 256 more bytes and tries the last four prefix lengths, e.g. 253 to 256 in
    // the first round, so every remainder modulo 3 follows every byte value.
    for (std::size_t cut = all.size() - 3; cut <= all.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << "the first " << cut << " bytes");
      const auto decoded = base64::decode(base64::encode(all.substr(0, cut)));
      EXPECT_TRUE(decoded) << decoded.error();
      if (!decoded) continue;
      EXPECT_EQ(*decoded, all.substr(0, cut));
    }
  }
}

// A byte outside the alphabet is named by its value and offset, and that includes '=' anywhere but
// a final padding, as at offset 2 of "Zg==Zg==". A length one symbol past whole bytes, missing or
// short padding, and a last symbol with nonzero unused bits each have a message of their own.
TEST(Base64, RefusesAnythingButCanonicalText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      // Characters outside the alphabet, wherever they stand.
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zm9vYmFy\n", "Invalid byte 10, offset 8."},
      {"Zm 9", "Invalid byte 32, offset 2."},
      {"Zm9v-_==", "Invalid byte 45, offset 4."},
      {"Zm9vYmFyZm9v\r\n", "Invalid byte 13, offset 12."},
      {"Zm9v\nYmFyZm9vYmF", "Invalid byte 10, offset 4."},
      {"Zg==Zg==", "Invalid byte 61, offset 2."},
      {"Zg==Zm9vYmFy", "Invalid byte 61, offset 2."},
      {"Zm=v", "Invalid byte 61, offset 2."},
      {"=Zm9", "Invalid byte 61, offset 0."},
      {"Z===", "Invalid byte 61, offset 1."},
      {"Zm9vY===", "Invalid byte 61, offset 5."},
      {"Zm9vYm=====", "Invalid byte 61, offset 6."},
      {"Zm9vYmFy=", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vYmFyZm==Zm==", "Invalid byte 61, offset 10."},
      // One symbol more than whole bytes allow.
      {"Z", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zg===", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vYmFyZ", "Encoded text cannot have a 6-bit remainder."},
      // Padding missing or short.
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zm9vYmE", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      // Bits after the last whole byte.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmFyZh==", "Invalid last symbol 104, offset 9."},
      {"Zm9vYmFyZm9vZm9=", "Invalid last symbol 57, offset 14."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = base64::decode(c.text);
    EXPECT_FALSE(decoded);
    if (decoded) continue;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// Six bits at a time, the plainest way there is: what the fast encoders are held against.
std::string reference_encode(const std::string& bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t bits = 0;
  unsigned value = 0;
  for (const char c : bytes) {
    // Only the low bits matter: bits is at most 4 before a byte is added, so at most 12 are
    // needed, and the higher bits wrap away unseen under the 0x3f mask.
    value = value << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[value >> bits & 0x3f];
    }
  }
  // For "f" (0x66), 'Z' took the top six bits, and the last two bits 10 become 100000, index 32,
  // 'g'; padding then gives "Zg==".
  if (bits > 0) out += alphabet[value << (6 - bits) & 0x3f];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Every byte value in every position of a group, and runs that are no multiple of the 12 bytes a vector step
// takes.
std::string varied_bytes(std::size_t length, unsigned seed) {
  std::string out(length, '\0');
  unsigned state = seed;
  for (auto& c : out) {
    // Bits 16 to 23 of this step become each byte, so a seed always reproduces the same run.
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

TEST(Base64, EncodesEveryLengthAsTheReferenceDoes) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 100; ++length) lengths.push_back(length);
  // These lengths sit on both sides of 256, of 3072 (a multiple of 3 and of 12), of 65536, and at
  // over a million bytes.
  for (const std::size_t length : {255U, 256U, 257U, 3071U, 3072U, 3073U, 65'535U, 65'536U, 65'537U, 1'000'001U}) {
    lengths.push_back(length);
  }
  for (const auto length : lengths) {
    SCOPED_TRACE(length);
    const auto bytes = varied_bytes(length, static_cast<unsigned>(length));
    const auto text = base64::encode(bytes);
    // For example, 100 bytes are 800 bits, which make 134 symbols, padded to 136.
    EXPECT_EQ(text.size(), base64::encoded_length(length));
    EXPECT_EQ(text, reference_encode(bytes));
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int b = 255; b >= 0; --b) all += static_cast<char>(b);
  EXPECT_EQ(base64::encode(all), reference_encode(all));
}

// Pieces of every size, cut anywhere in a group of three, give the text of the whole.
TEST(Base64, StreamEncoderGivesTheTextOfThePiecesJoined) {
  for (const std::size_t length : {0U, 1U, 2U, 3U, 4U, 5U, 17U, 18U, 19U, 100U, 3073U, 70'001U}) {
    const auto bytes = varied_bytes(length, 7);
    const auto whole = base64::encode(bytes);
    for (const std::size_t piece : {1U, 2U, 3U, 4U, 5U, 7U, 16U, 17U, 1024U, 65'536U}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes in pieces of " << piece);
      base64::StreamEncoder encoder;
      std::string out;
      for (std::size_t at = 0; at < length; at += piece) {
        const auto part = std::string_view(bytes).substr(at, piece);
        const std::size_t before = out.size();
        // The prediction must count the bytes the encoder still carries from earlier pieces.
        const std::size_t promised = encoder.symbols_for(part.size());
        encoder.add(part, out);
        EXPECT_EQ(out.size() - before, promised);
      }
      encoder.add("", out);
      encoder.finish(out);
      EXPECT_EQ(out, whole);
      // The encoder starts afresh after finish().
      encoder.add("fo", out);
      encoder.finish(out);
      EXPECT_EQ(out, whole + "Zm8=");
    }
  }
}

}  // namespace
}  // namespace velmora
