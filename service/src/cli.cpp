/*
 * Dispatches the service's command line. With no arguments it runs under the service manager or
 * prints usage. "install" and "uninstall" register or remove the service, "debug" serves in the
 * foreground until a termination request, and any other command is refused with its name quoted.
 * quoteArgument uses printable and the strict UTF-8 decoder below to show, as escapes, the
 * characters that would otherwise print as nothing or as blanks.
 */
#include "tarn/service/cli.h"

#include <memory>

#include "tarn/platform/process.h"
#include "tarn/service/api.h"
#include "tarn/service/handler.h"
#include "tarn/service/install.h"
#include "tarn/settings.h"

namespace tarn::service {

namespace {

// Characters shown as escapes because they print as nothing or as space: C1 controls, odd
// spaces, format characters, line and paragraph separators, private use.
bool printable(char32_t c) {
  // Below U+00A0 only 0x20–0x7E pass, so C0 controls, DEL and the C1 range 0x80–0x9F are escaped.
  if (c < 0xA0) return c >= 0x20 && c < 0x7F;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  // From U+F0000 up, the two supplementary private use planes are escaped too.
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xF0000) return false;
  return true;
}

// Decodes one UTF-8 sequence at `i`; 0 length when the byte starts no valid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Bytes past the end read as 0 and fail the continuation test, so a sequence cut by the end
  // decodes as invalid.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // Starting at 0xC2 rejects the overlong two-byte leads 0xC0 and 0xC1.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // Three-byte forms below U+0800 (overlong) and the surrogates U+D800–U+DFFF are refused.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // Lead 0xF4 can still encode past U+10FFFF, so the value is bounded as well.
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string quoteArgument(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  auto escapeCode = [&](char prefix, char32_t v, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(v >> (4 * k)) & 15]);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
      }
      if (printable(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        // ESC (0x1B), for example, becomes \x1b.
        escapeCode('x', c, 2);
      }
      continue;
    }
    char32_t cp = 0;
    std::size_t len = decode(s, i, cp);
    if (len == 0) {
      // Each byte of a bad sequence is escaped alone, e.g. a lone 0xE2 as \xe2, and decoding
      // resumes at the next byte.
      escapeCode('x', c, 2);
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      escapeCode('u', cp, 4);
    } else {
      escapeCode('U', cp, 8);
    }
    // Skips the sequence's other bytes; the loop's increment covers the first.
    i += len - 1;
  }
  out.push_back('"');
  return out;
}

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    // When runAsService yields no code, the usage line is printed and 0 returned.
    if (auto code = runAsService(err)) return *code;
    out << usageLine << "\n";
    return 0;
  }
  const std::string& command = args.front();
  if (command == "install" || command == "uninstall") {
    auto error = command == "install" ? install() : uninstall();
    if (!error) return 0;
    err << *error << "\n";
    return 1;
  }
  if (command == "debug") {
    auto context = std::make_shared<Context>();  // the termination handler may outlive this call
    platform::onTerminationRequest([context] { context->cancel(); });
    ServeOptions options;
    // Only the stray scope comes from the environment; every other option keeps its default.
    options.strayScope = Settings::fromEnvironment().coreStrayScope;
    if (auto error = serve(*context, options)) {
      err << *error << "\n";
      return 1;
    }
    return 0;
  }
  // Quoted with escapes so that an invisible or blank-looking command name still shows.
  err << "unknown command " << quoteArgument(command) << "\n";
  return 1;
}

}  // namespace tarn::service
