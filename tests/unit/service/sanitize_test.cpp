#include "tarn/service/sanitize.h"

#include <gtest/gtest.h>

#include <string>

using tarn::service::PolicyError;
using tarn::service::sanitize;

namespace {

// One table row: name labels the generated test, and refused selects which half of sanitize's
// result want is compared against.
struct Case {
  const char* name;
  std::string input;
  std::string want;  // the written configuration, or the refusal text when `refused`
  bool refused = false;
};

// gtest calls this to print a Case, so failure messages show the row's name instead of a dump of
// its fields.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What every accepted configuration gains when it names no log or experimental section.
const std::string base = R"("experimental":{},"log":{"level":"warn","timestamp":true})";

// Collapses the variant into one string and a flag so a single comparison covers both outcomes;
// holds_alternative picks which alternative get reads.
std::string run(const std::string& input, bool& refused) {
  auto result = sanitize(input);
  refused = std::holds_alternative<PolicyError>(result);
  return refused ? std::get<PolicyError>(result).text : std::get<std::string>(result);
}

class Sanitize : public testing::TestWithParam<Case> {};

TEST_P(Sanitize, WritesOrRefuses) {
  const Case& c = GetParam();
  bool refused = false;
  std::string got = run(c.input, refused);
  // Streams got on failure, so an unexpected refusal shows its text and an unexpected acceptance
  // shows the written output.
  EXPECT_EQ(refused, c.refused) << got;
  EXPECT_EQ(got, c.want);
}

// Every unparsable or non-object input gets this same text, including empty text, a leading byte
// order mark, trailing content and nesting past the limit.
const std::string notObject = "config is not a JSON object";
const std::string clash = "clash_api must listen on 127.0.0.1";

// Rules the rows fix: a log level survives only as a non-empty string, else warn, and timestamp is
// forced true. clash_api keeps only the controller and a string secret, and a non-object clash_api
// disappears. cache_file is rebuilt with path cache.db, enabled only for boolean true. Inbound
// types must be lower-case tun, mixed, socks, http or direct, and tun drops tls. A local rule_set
// is refused, services disappear, and a clash error is reported before an inbound error.
INSTANTIATE_TEST_SUITE_P(
    Policy, Sanitize,
    testing::Values(
        Case{"null", "null", notObject, true}, Case{"array", "[]", notObject, true},
        Case{"text", R"("x")", notObject, true}, Case{"number", "12", notObject, true},
        Case{"broken", R"({"a":)", notObject, true}, Case{"trailing", R"({} {})", notObject, true},
        Case{"empty", "", notObject, true},
        Case{"emptyObject", "{}", "{" + base + "}"},
        Case{"logLevelKeptOutputDropped", R"({"log":{"level":"debug","output":"/tmp/x.log","timestamp":false}})",
             R"({"experimental":{},"log":{"level":"debug","timestamp":true}})"},
        Case{"emptyLevel", R"({"log":{"level":""}})", "{" + base + "}"},
        Case{"numericLevel", R"({"log":{"level":3}})", "{" + base + "}"},
        Case{"logNotObject", R"({"log":"debug"})", "{" + base + "}"},
        Case{"loopbackController",
             R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s","external_ui":"ui"},"v2ray_api":{}}})",
             R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"}},"log":{"level":"warn","timestamp":true}})"},
        Case{"bareLoopbackPrefixPasses", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:"}}})",
             R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:"}},"log":{"level":"warn","timestamp":true}})"},
        Case{"emptySecretKept", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1","secret":""}}})",
             R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1","secret":""}},"log":{"level":"warn","timestamp":true}})"},
        Case{"numericSecretDropped", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1","secret":5}}})",
             R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:1"}},"log":{"level":"warn","timestamp":true}})"},
        Case{"allInterfaces", R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})", clash, true},
        Case{"localhost", R"({"experimental":{"clash_api":{"external_controller":"localhost:9090"}}})", clash, true},
        Case{"noColon", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1"}}})", clash, true},
        Case{"missingController", R"({"experimental":{"clash_api":{}}})", clash, true},
        Case{"lookalikePrefix", R"({"experimental":{"clash_api":{"external_controller":"127.0.0.10:1"}}})", clash, true},
        Case{"clashNotObjectIgnored", R"({"experimental":{"clash_api":"0.0.0.0:1"}})", "{" + base + "}"},
        Case{"cacheFileRebuilt",
             R"({"experimental":{"cache_file":{"enabled":"true","path":"C:/evil.db","cache_id":"x","store_fakeip":true,"store_rdrc":"yes"}}})",
             R"({"experimental":{"cache_file":{"enabled":false,"path":"cache.db","store_fakeip":true}},"log":{"level":"warn","timestamp":true}})"},
        Case{"cacheFileEnabled", R"({"experimental":{"cache_file":{"enabled":true,"store_rdrc":false}}})",
             R"({"experimental":{"cache_file":{"enabled":true,"path":"cache.db","store_rdrc":false}},"log":{"level":"warn","timestamp":true}})"},
        Case{"tunLosesTls", R"({"inbounds":[{"type":"tun","tls":{"enabled":true},"interface_name":"tarn"}]})",
             R"({"experimental":{},"inbounds":[{"interface_name":"tarn","type":"tun"}],"log":{"level":"warn","timestamp":true}})"},
        Case{"allowedTypes",
             R"({"inbounds":[{"type":"mixed"},{"type":"socks"},{"type":"http"},{"type":"direct"}]})",
             R"({"experimental":{},"inbounds":[{"type":"mixed"},{"type":"socks"},{"type":"http"},{"type":"direct"}],"log":{"level":"warn","timestamp":true}})"},
        Case{"serverInbound", R"({"inbounds":[{"type":"shadowsocks"}]})", "inbound type not allowed", true},
        Case{"inboundWithoutType", R"({"inbounds":[{"listen":"0.0.0.0"}]})", "inbound type not allowed", true},
        Case{"inboundTypeCase", R"({"inbounds":[{"type":"TUN"}]})", "inbound type not allowed", true},
        Case{"inboundText", R"({"inbounds":["tun"]})", "bad inbound", true},
        Case{"badInboundAfterGoodOne", R"({"inbounds":[{"type":"tun"},7]})", "bad inbound", true},
        Case{"inboundsObjectUntested", R"({"inbounds":{"type":"shadowsocks"}})",
             R"({"experimental":{},"inbounds":{"type":"shadowsocks"},"log":{"level":"warn","timestamp":true}})"},
        Case{"clashReportedBeforeInbound",
             R"({"inbounds":[{"type":"vmess"}],"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}}})", clash,
             true},
        Case{"remoteRuleSet", R"({"route":{"rule_set":[{"type":"remote","url":"https://x"},"skip",{"type":"inline"}]}})",
             R"({"experimental":{},"log":{"level":"warn","timestamp":true},"route":{"rule_set":[{"type":"remote","url":"https://x"},"skip",{"type":"inline"}]}})"},
        Case{"localRuleSet", R"({"route":{"rule_set":[{"type":"remote"},{"type":"local","path":"/etc/shadow"}]}})",
             "local rule_set not allowed", true},
        Case{"servicesRemoved", R"({"services":[{"type":"derp"}]})", "{" + base + "}"},
        Case{"otherMembersPassSorted", R"({"outbounds":[{"type":"direct","tag":"a"}],"dns":{"servers":[]},"b":1,"a":2})",
             R"({"a":2,"b":1,"dns":{"servers":[]},"experimental":{},"log":{"level":"warn","timestamp":true},"outbounds":[{"tag":"a","type":"direct"}]})"},
        Case{"lastDuplicateWins", R"({"x":1,"x":2})", "{" + base + R"(,"x":2})"},
        Case{"markupEscaped", R"({"x":"<a href='b'>&amp;</a>\u2028\u2029"})",
             R"({)" + base + R"(,"x":"\u003ca href='b'\u003e\u0026amp;\u003c/a\u003e\u2028\u2029"})"},
        Case{"controlEscapes", R"({"x":"a\"b\\c\n\t\u0001/"})", R"({)" + base + R"(,"x":"a\"b\\c\n\t\u0001/"})"},
        Case{"invalidUtf8Replaced", "{\"x\":\"a\xff\xc3\"}", "{" + base + ",\"x\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        Case{"loneSurrogateReplaced", R"({"x":"\ud800z\udc00","y":"\ud83d\ude00"})",
             "{" + base + ",\"x\":\"\xEF\xBF\xBDz\xEF\xBF\xBD\",\"y\":\"\xF0\x9F\x98\x80\"}"},
        // Integers keep every digit (a port, a byte count or an id must not drift); other numbers
        // take their shortest form.
        Case{"numbers",
             R"({"n":[9007199254740993,-9223372036854775808,18446744073709551615,1.0,1e2,2.5,1e21,1.5e-7,0.000001,1e20]})",
             R"({)" + base +
                 R"(,"n":[9007199254740993,-9223372036854775808,18446744073709551615,1,100,2.5,1e+21,1.5e-7,0.000001,100000000000000000000]})"},
        Case{"byteOrderMark", "\xEF\xBB\xBF{}", notObject, true},
        Case{"tooDeep", "{\"x\":" + std::string(10001, '[') + std::string(10001, ']') + "}", notObject, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Counting the outer object, 10000 levels are accepted here while the 10002 of the tooDeep row are
// refused.
TEST(SanitizeDepth, NestingAtTheLimitIsAccepted) {
  std::string deep = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  // Starts true so the assertion proves run cleared it.
  bool refused = true;
  std::string out = run(deep, refused);
  EXPECT_FALSE(refused);
  // The accepted output must keep all 9999 opening brackets rather than flattening them.
  EXPECT_NE(out.find(std::string(9999, '[')), std::string::npos);
}

}  // namespace
