// How the backend client judges answers, builds its requests and names the device.
#include <gtest/gtest.h>

#include "core/api.h"
#include "core/device_id.h"
#include "core/errors.h"
#include "core/subscription_fetch.h"
#include "core/utf8.h"

using namespace tarn;
using namespace std::chrono;

namespace {

// Messages are compared as exact text. apiAnswer raises kNoConnection for a body that is not valid
// UTF-8, whatever the status, with status 0.
const QString kNoConnection = QStringLiteral("Нет связи с сервером Tarn. Проверьте интернет и попробуйте ещё раз.");
// From apiAnswer, a 200 whose body is empty, blank, not JSON or not an object. From
// subscriptionFromAnswer, a list, bare JSON text, invalid UTF-8 at any status, or unusable expiry
// digits.
const QString kUnclear = QStringLiteral("Сервер прислал непонятный ответ.");
// Only subscriptionFromAnswer raises this, and only for a 404 whose body is valid UTF-8; it is the
// one case marked stale.
const QString kStale = QStringLiteral("Ссылка устарела. Нажмите «Открыть в Tarn» в боте ещё раз.");

// The message for any other status, and for a detail that is empty, not a string, or not at the
// top level; generic(403) puts 403 into the text.
QString generic(int status) { return QStringLiteral("Сервер ответил ошибкой %1. Попробуйте позже.").arg(status); }

// A fixed instant with a non-zero millisecond part, so updatedAt can be checked with == against
// the clock value passed in.
const TimePoint kNow = TimePoint(milliseconds(1'765'000'000'123));

HttpAnswer answer(int status, std::string body, HttpHeaders headers = {}) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// A 200 with an empty object body, so only the headers vary between cases.
Subscription fromHeaders(HttpHeaders headers) {
  return subscriptionFromAnswer("https://tarn.example/sub/t", answer(200, "{}", std::move(headers)), kNow);
}

}  // namespace

// A case with no message must decode to an object. Otherwise it must throw ApiException with that
// exact message and status.
TEST(ApiAnswer, JudgesStatusAndBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<QString> message;  // none: success
    int failedStatus;
  };
  // Only 200 succeeds: 201 and 204 take the generic message even with a valid or empty body.
  const Case cases[] = {
      {"200 object", 200, R"({"sub_url":"https://tarn.example/sub/x"})", std::nullopt, 0},
      {"200 empty", 200, "", kUnclear, 0},
      {"200 list", 200, "[1,2]", kUnclear, 0},
      {"200 not json", 200, "<html>ok</html>", kUnclear, 0},
      {"200 only blanks", 200, "  \n", kUnclear, 0},
      {"403 detail", 403, R"({"detail":"Код не найден"})", QStringLiteral("Код не найден"), 403},
      {"403 empty detail", 403, R"({"detail":""})", generic(403), 403},
      {"403 numeric detail", 403, R"({"detail":42})", generic(403), 403},
      {"403 detail in a list", 403, R"([{"detail":"x"}])", generic(403), 403},
      {"500 html", 500, "<html><body>Internal error</body></html>", generic(500), 500},
      {"201 object", 201, R"({"ok":true})", generic(201), 201},
      {"204 empty", 204, "", generic(204), 204},
      {"200 invalid utf-8", 200, "{\"a\":\"\xC3\x28\"}", kNoConnection, 0},
      {"500 invalid utf-8", 500, "\xFF", kNoConnection, 0},
  };
  // A failing case that returns trips the EXPECT_FALSE. A succeeding case that throws stops the
  // whole test at the ASSERT, so *c.message is never read from an empty optional.
  for (const auto& c : cases) {
    try {
      Json decoded = apiAnswer(c.status, c.body);
      EXPECT_FALSE(c.message) << c.name << ": succeeded";
      EXPECT_TRUE(decoded.is_object()) << c.name;
    } catch (const ApiException& e) {
      ASSERT_TRUE(c.message) << c.name << ": " << e.what();
      EXPECT_EQ(e.message, *c.message) << c.name;
      EXPECT_EQ(e.status, c.failedStatus) << c.name;
      // apiAnswer never marks a failure stale in these cases.
      EXPECT_FALSE(e.stale) << c.name;
    }
  }
  EXPECT_EQ(apiAnswer(200, R"({"b":1,"a":[2]})").dump(), R"({"b":1,"a":[2]})");  // key order kept
}

// A link on a subdomain of vendorSite keeps its host and port. A link on another host is rebuilt
// on vendorSite. In both, the segment after /sub/ becomes the token, and the suffix ("/order/7")
// is appended after it.
TEST(PayUrl, UsesTheTokenAndTheLinksBackend) {
  Settings settings;
  settings.vendorSite = "https://tarn.example";
  EXPECT_EQ(_payUrl(std::string("https://eu.tarn.example:8443/sub/tok123/x"), "/order/7", settings).toString(),
            "https://eu.tarn.example:8443/api/app/pay/tok123/order/7");
  EXPECT_EQ(_payUrl(std::string("https://evil.example/sub/tok"), "", settings).toString(),
            "https://tarn.example/api/app/pay/tok");
  // No link, an empty token after /sub/, or no /sub/ path at all each throw the sign-in message
  // with status 0.
  for (const auto& link : {std::optional<std::string>(), std::optional<std::string>("https://tarn.example/sub/"),
                           std::optional<std::string>("https://tarn.example/profile")}) {
    try {
      _payUrl(link, "", settings);
      ADD_FAILURE() << link.value_or("none") << ": no failure";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message, QStringLiteral("Нет подписки. Войдите через Telegram ещё раз."));
      EXPECT_EQ(e.status, 0);
    }
  }
}

// Unlike apiAnswer, only a 404 is stale, even with a detail. A detail on other statuses is ignored
// in favour of the generic text.
TEST(SubscriptionAnswer, StatusAndBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<QString> message;  // none: success
    bool stale;
  };
  const Case cases[] = {
      {"404", 404, "", kStale, true},
      {"404 with a detail", 404, R"({"detail":"gone"})", kStale, true},
      {"500 with a detail", 500, R"({"detail":"Сломалось"})", generic(500), false},
      {"403", 403, "forbidden", generic(403), false},
      {"201", 201, "{}", generic(201), false},
      {"list", 200, "[{\"type\":\"urltest\"}]", kUnclear, false},
      {"not json", 200, "proxies:\n  - name: a", kUnclear, false},
      {"json text", 200, "\"config\"", kUnclear, false},
      {"invalid utf-8", 200, "{\"a\":\"\xED\xA0\x80\"}", kUnclear, false},
      // The body is read before the status counts: a garbled 404 is no stale link.
      {"invalid utf-8 on 404", 404, "\xC0\xAF", kUnclear, false},
  };
  for (const auto& c : cases) {
    try {
      subscriptionFromAnswer("https://tarn.example/sub/t", answer(c.status, c.body), kNow);
      ADD_FAILURE() << c.name << ": succeeded";
    } catch (const SubscriptionException& e) {
      EXPECT_EQ(e.message, *c.message) << c.name;
      EXPECT_EQ(e.stale, c.stale) << c.name;
    }
  }

  // A blank 200 yields an empty configuration with no servers rather than an error; apiAnswer
  // instead gives kUnclear for the same body.
  for (const std::string blank : {"", " \r\n\t "}) {
    auto s = subscriptionFromAnswer("https://tarn.example/sub/t", answer(200, blank), kNow);
    EXPECT_EQ(s.config, Json::object());
    EXPECT_FALSE(s.hasServers());
  }

  // The dump must match the input text, so key order and the non-ASCII tag are kept. The record
  // stores the link exactly as given, query included.
  const std::string config = R"({"outbounds":[{"type":"urltest","tag":"Авто"}],"log":{}})";
  auto s = subscriptionFromAnswer("https://tarn.example/sub/t?x=1", answer(200, config), kNow);
  EXPECT_EQ(s.config.dump(), config);
  EXPECT_EQ(s.url, "https://tarn.example/sub/t?x=1");
  EXPECT_EQ(s.updatedAt, kNow);
}

// expire is read from ";"-separated pairs with optional spaces. Zero, negative or empty means no
// end. Leading digits count ("12abc" gives 12), and the first expire wins ("5" over "9").
TEST(SubscriptionAnswer, Expiry) {
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"upload=1; download=2; total=3; expire=1767225600", 1767225600},
      {"expire=1767225600", 1767225600},
      {"upload=0;expire=0", std::nullopt},
      {"upload=0; download=0; total=0", std::nullopt},
      {"expire=", std::nullopt},
      {"expire=-5", std::nullopt},
      {"expire=12abc", 12},
      {"x=1; expire=5; expire=9", 5},
  };
  for (const auto& [header, seconds] : cases) {
    HttpHeaders headers;
    // The header name is written in mixed case here and lowercase below, so the lookup ignores
    // case.
    if (header) headers.emplace_back("Subscription-Userinfo", *header);
    auto s = fromHeaders(headers);
    if (seconds) {
      EXPECT_EQ(s.expiresAt, TimePoint(std::chrono::seconds(*seconds))) << *header;
    } else {
      EXPECT_FALSE(s.expiresAt) << header.value_or("no header");
    }
  }
  // Digits that are no usable time are a garbled answer, not a term without end.
  for (const char* header : {"expire=99999999999999999999999", "expire=9000000000000000"}) {
    // The first value overflows 64 bits; the second fits in 64 bits yet is refused all the same.
    try {
      fromHeaders({{"subscription-userinfo", header}});
      ADD_FAILURE() << header;
    } catch (const SubscriptionException& e) {
      EXPECT_EQ(e.message, kUnclear) << header;
    }
  }
}

// Hours become minutes, rounded to the nearest and held to 15..1440. An absent, empty,
// non-numeric, non-finite or trailing-text value gives 60. Example: "0.4083" is 24.498 minutes, so
// 24; "0.1" is 6, raised to 15; "1e1" is 600. Spaces around the number are allowed (" 2 " gives
// 120).
TEST(SubscriptionAnswer, UpdateInterval) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 60},  {"12", 720},   {"0.1", 15},    {"48", 1440},  {"24", 1440}, {"0", 15},
      {"abc", 60},         {"1.5", 90},   {"0.25", 15},   {"0.3", 18},   {"0.5", 30},  {"-3", 15},
      {" 2 ", 120},        {"1e1", 600},  {"0.2575", 15}, {"0.4083", 24}, {"nan", 60}, {"inf", 60},
      {"2 hours", 60},     {"", 60},      {"0.00833", 15},
  };
  for (const auto& [header, minutes] : cases) {
    HttpHeaders headers;
    if (header) headers.emplace_back("profile-update-interval", *header);
    EXPECT_EQ(fromHeaders(headers).updateInterval, std::chrono::minutes(minutes)) << header.value_or("no header");
  }
  // Halves round away from zero: 0.375 h = 22.5 min -> 23.
  EXPECT_EQ(fromHeaders({{"profile-update-interval", "0.375"}}).updateInterval, std::chrono::minutes(23));
}

// Grace takes only a whole positive number of seconds. "1.5" and "17672256x" are refused outright,
// unlike expire's leading-digit reading.
TEST(SubscriptionAnswer, GraceLinksAndGuest) {
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> graces[] = {
      {std::nullopt, std::nullopt}, {"1767225600", 1767225600}, {"0", std::nullopt},    {"-1", std::nullopt},
      {"soon", std::nullopt},       {"1.5", std::nullopt},      {"17672256x", std::nullopt},
  };
  for (const auto& [header, seconds] : graces) {
    HttpHeaders headers;
    if (header) headers.emplace_back("X-Tarn-Grace", *header);
    auto s = fromHeaders(headers);
    EXPECT_EQ(s.graceUntil, seconds ? std::optional(TimePoint(std::chrono::seconds(*seconds))) : std::nullopt)
        << header.value_or("no header");
  }

  // Only the exact text "1" marks a guest pass; "01", "true" and "" do not.
  const std::pair<std::optional<std::string>, bool> passes[] = {
      {std::nullopt, false}, {"1", true}, {"true", false}, {"01", false}, {"0", false}, {"", false}};
  for (const auto& [header, guest] : passes) {
    HttpHeaders headers;
    if (header) headers.emplace_back("x-tarn-pass", *header);
    EXPECT_EQ(fromHeaders(headers).guest, guest) << header.value_or("no header");
  }

  // Without the headers both links stay empty. The names are matched in any case ("SUPPORT-URL").
  auto plain = fromHeaders({});
  EXPECT_FALSE(plain.renewUrl);
  EXPECT_FALSE(plain.supportUrl);
  auto linked = fromHeaders(
      {{"Profile-Web-Page-Url", "https://tarn.example/account"}, {"SUPPORT-URL", "https://t.me/tarn_support"}});
  EXPECT_EQ(linked.renewUrl, "https://tarn.example/account");
  EXPECT_EQ(linked.supportUrl, "https://t.me/tarn_support");
}

// The format parameter is set once: a first occurrence is replaced in place, later ones are
// dropped, and it is appended when absent. Other parameters keep their order and percent-encoding
// byte for byte.
TEST(SubscriptionRequest, FormatIsSingboxOnceAndTheRestIsKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://tarn.example/sub/t", "https://tarn.example/sub/t?format=singbox"},
      {"https://tarn.example/sub/t?format=clash", "https://tarn.example/sub/t?format=singbox"},
      {"https://tarn.example/sub/t?a=1&format=clash&b=2&format=v2ray", "https://tarn.example/sub/t?a=1&format=singbox&b=2"},
      {"https://tarn.example:8443/sub/t?name=%D0%B8%20x&plus=a%2Bb", "https://tarn.example:8443/sub/t?name=%D0%B8%20x&plus=a%2Bb&format=singbox"},
  };
  for (const auto& [link, expected] : cases)
    EXPECT_EQ(subscriptionRequestUrl(link).toString(QUrl::FullyEncoded).toStdString(), expected) << link;
  EXPECT_EQ(subscriptionUserAgent(), "sing-box TarnApp/1.0.13 (windows)");
}

// deviceIdOf maps an id to a fixed hex digest, and an empty id to an empty string.
TEST(DeviceId, DigestOfTheMachineIdComputedOnce) {
  EXPECT_EQ(deviceIdOf("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"),
            "756b0e10d90afd0aae33bb040bec9f7bfb0bfc4ff09cee050d563118fb946bd4");
  EXPECT_EQ(deviceIdOf(""), "");

  // deviceId reads the source once and caches the result. Installing a new source drops the cache,
  // since the second source is read again.
  int reads = 0;
  setMachineGuidSource([&] {
    ++reads;
    return std::string("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  });
  EXPECT_EQ(deviceId(), "756b0e10d90afd0aae33bb040bec9f7bfb0bfc4ff09cee050d563118fb946bd4");
  EXPECT_EQ(deviceId(), deviceId());
  EXPECT_EQ(reads, 1);

  // An empty machine id counts as computed too.
  reads = 0;
  setMachineGuidSource([&] {
    ++reads;
    return std::string();
  });
  EXPECT_EQ(deviceId(), "");
  EXPECT_EQ(deviceId(), "");
  EXPECT_EQ(reads, 1);
  // The lambdas capture the local `reads` by reference, so they are replaced before it goes out of
  // scope.
  setMachineGuidSource({});
}

// Strict decoding rejects broken, overlong, surrogate, out-of-range, cut-short and stray
// sequences. An encoded U+FFFD and an embedded NUL are accepted; the NUL case uses the length-3
// constructor so the NUL is not a terminator.
TEST(Utf8, StrictValidity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Франкфурт · 🇩🇪", true},
      {"\xEF\xBF\xBD", true},           // a real U+FFFD
      {"\xC3\x28", false},              // broken continuation
      {"\xC0\xAF", false},              // overlong "/"
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"abc\xE2\x82", false},           // cut short
      {"\x80", false},                  // stray continuation byte
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(utf8::isValid(text), valid) << text;
}
