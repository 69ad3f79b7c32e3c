/*
 * Decodes and encodes single code points of UTF-8 text. isValid walks the text with decodeAt and
 * fails on the first malformed byte; empty text is valid.
 */
#include "core/utf8.h"

namespace tarn::utf8 {

CodePoint decodeAt(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte sets the sequence length, the payload bits it carries and the smallest code
  // point that length may encode.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {U'\uFFFD', 1};
  }
  // A truncated sequence yields U+FFFD of one byte, so the caller resumes at the next byte.
  if (at + len > text.size()) return {U'\uFFFD', 1};
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return {U'\uFFFD', 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms fail the minimum: C0 80 decodes to 0, which is below 0x80, and reads as U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1};
  return {cp, len};
}

// Expects a valid code point; U+00B7 becomes C2 B7.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = decodeAt(text, at);
    // A malformed byte decodes as U+FFFD of length 1; a real U+FFFD takes three bytes.
    if (cp.value == U'\uFFFD' && cp.length == 1) return false;
    at += cp.length;
  }
  return true;
}

}  // namespace tarn::utf8
