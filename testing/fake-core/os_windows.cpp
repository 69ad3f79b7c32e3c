// WinHTTP for the delay test: it speaks HTTPS with the system's trust store. An extra CA file is
// not supported here (the fake backend's test CA is not trusted under Wine), so HTTPS delay tests
// against the test CA run on Linux only.
#include <windows.h>
#include <winhttp.h>

#include <thread>
#include <vector>

#include "os.h"

namespace {
// Heap copy stored once by onTermination and read by consoleHandler on each console control event.
std::function<void()>* terminationHandler = nullptr;
bool ignoreTermination = false;

BOOL WINAPI consoleHandler(DWORD) {
  // The handler runs on a further detached thread. Returning TRUE marks the event as handled, so
  // the default termination does not follow, whether or not the request is ignored.
  if (!ignoreTermination) std::thread(*terminationHandler).detach();
  return TRUE;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // This first call has no output buffer and returns the number of UTF-16 units needed; the second
  // call fills a string of exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct Internet {
  HINTERNET h;
  ~Internet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};
}  // namespace

void onTermination(bool ignore, std::function<void()> handler) {
  terminationHandler = new std::function<void()>(std::move(handler));
  ignoreTermination = ignore;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

void initFetch() {}

FetchOutcome fetchUrl(const std::string& url, long timeoutMs, const std::string&) {
  std::wstring wurl = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[2048];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  // Splits the URL into scheme, host, port and path, writing the host and path into the fixed
  // buffers above.
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return FetchOutcome::error;
  Internet session{WinHttpOpen(L"tarn-fake-core", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return FetchOutcome::error;
  int t = static_cast<int>(timeoutMs);
  // One value serves as the resolve, connect, send and receive timeout, so each phase gets the
  // full budget on its own rather than sharing it.
  WinHttpSetTimeouts(session.h, t, t, t, t);
  Internet connection{WinHttpConnect(session.h, host, parts.nPort, 0)};
  if (connection.h == nullptr) return FetchOutcome::error;
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Internet request{WinHttpOpenRequest(connection.h, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
  if (request.h == nullptr) return FetchOutcome::error;
  // GetLastError is read right after the failing WinHTTP call, so a timeout in any later step is
  // told apart from every other failure.
  auto outcome = [] {
    return GetLastError() == ERROR_WINHTTP_TIMEOUT ? FetchOutcome::timeout : FetchOutcome::error;
  };
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return outcome();
  if (!WinHttpReceiveResponse(request.h, nullptr)) return outcome();
  std::vector<char> buffer(16384);
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(request.h, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) return outcome();
    // A read that returns zero bytes marks the end of the body; the data read before it is
    // discarded.
    if (n == 0) return FetchOutcome::ok;
  }
}
