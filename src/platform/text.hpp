#pragma once
// Small ASCII text helpers shared by the protocol and file readers: case folding and comparison without regard
// to case, the ASCII character classes, the HTTP token and field value checks, and trimming of a chosen set of
// blanks.

#include <string>
#include <string_view>

namespace velmora::text {

// `c` with an ASCII capital letter made small; any other byte as it is (whichever locale the process runs in).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `c` with an ASCII small letter made capital; any other byte as it is.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with its ASCII letters made small, or capital; every other byte as it is.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// An ASCII letter or digit.
constexpr bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A printable ASCII character: the blank through "~".
constexpr bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

// A visible ASCII character: printable and not the blank.
constexpr bool is_visible_ascii(char c) { return c > 0x20 && c <= 0x7E; }

// Printable ASCII and tabs only.
bool is_printable_text(std::string_view text);

// Equal when compared byte by byte with ASCII letters folded to lower case; other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b);

// An HTTP token (a method or a header name): one or more of the letters, digits and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);

// An HTTP field value: visible bytes, blanks, tabs and obs-text; no control byte, so no line break and no NUL.
bool is_field_value(std::string_view text);

// An ASCII control character: below the blank, or DEL.
constexpr bool is_ascii_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The ASCII blanks: space, tab, line feed, carriage return, form feed and vertical tab.
inline constexpr std::string_view ASCII_BLANKS = " \t\r\n\f\v";

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = ASCII_BLANKS);

}  // namespace velmora::text
