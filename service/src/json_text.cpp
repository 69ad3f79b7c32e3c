/*
 * Writes an nlohmann::json value as compact text with its own escaping and number format. Strings
 * also escape <, > and &, plus the line separators U+2028 and U+2029, so the text can be embedded
 * safely in HTML or a script. Doubles use the shortest form that reads back exactly, switching to
 * exponent form the way JavaScript does. Arrays and objects recurse through appendJson, and
 * objects are written in the order of their stored map.
 */
#include "tarn/service/json_text.h"

#include <charconv>
#include <cmath>

namespace tarn::service {
namespace {

void appendString(std::string& out, const std::string& s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  auto flush = [&](std::size_t end) { out.append(s, start, end - start); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    char unicode[7] = "\\u00";
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, and the 0xFE mask accepts either
      // last byte. Any other E2 sequence stays in the current run through the continue.
      case 0xE2:
        // U+2028 and U+2029 end lines in JavaScript.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          flush(i);
          out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
          i += 2;
          start = i + 1;
        }
        continue;
      default:
        if (c < 0x20) {
          unicode[4] = hex[c >> 4];
          unicode[5] = hex[c & 15];
          unicode[6] = '\0';
          escape = unicode;
        }
    }
    if (escape != nullptr) {
      flush(i);
      out.append(escape);
      start = i + 1;
    }
  }
  flush(s.size());
  out.push_back('"');
}

// Shortest text that reads back as the same double; exponent form only below 1e-6 and from 1e21.
void appendDouble(std::string& out, double d) {
  char buf[64];
  double a = std::fabs(d);
  // Zero is forced to fixed form so it prints as 0. to_chars without a precision gives the
  // shortest round-trip text: for example 1.5 gives 1.5 and 1e20 gives all its digits. 1e-7 gives
  // 1e-07, which is trimmed to 1e-7, and 1e21 gives 1e+21.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exponent && text.size() >= 4 && text[text.size() - 4] == 'e' && text[text.size() - 3] == '-' &&
      text[text.size() - 2] == '0') {
    out.append(text.substr(0, text.size() - 2));  // e-07 -> e-7
    out.push_back(text.back());
    return;
  }
  out.append(text);
}

}  // namespace

void appendJson(std::string& out, const nlohmann::json& value) {
  using t = nlohmann::json::value_t;
  switch (value.type()) {
    case t::null: out.append("null"); break;
    case t::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
    // Signed and unsigned integers keep their exact decimal form and never go through double.
    case t::number_integer: out.append(std::to_string(value.get<std::int64_t>())); break;
    case t::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); break;
    case t::number_float: appendDouble(out, value.get<double>()); break;
    case t::string: appendString(out, value.get_ref<const std::string&>()); break;
    case t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, v);
      }
      out.push_back(']');
      break;
    }
    case t::object: {
      out.push_back('{');
      bool first = true;
      // The default nlohmann object_t is a std::map, so keys come out sorted.
      for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, k);
        out.push_back(':');
        appendJson(out, v);
      }
      out.push_back('}');
      break;
    }
    case t::binary:
    // Binary and discarded values have no JSON text and are written as null.
    case t::discarded: out.append("null"); break;
  }
}

}  // namespace tarn::service
