#pragma once
// Code-point access to UTF-8 text; malformed bytes read as U+FFFD, one per byte.
#include <string>
#include <string_view>

namespace tarn::utf8 {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the text
};

// The code point that starts at `at`; `at` must be inside the text.
CodePoint decodeAt(std::string_view text, std::size_t at);

void append(std::string& out, char32_t cp);

// True when the whole text is well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool isValid(std::string_view text);

}  // namespace tarn::utf8
