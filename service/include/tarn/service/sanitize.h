#pragma once
// The configuration policy between the unprivileged app and the privileged core.
#include <string>
#include <string_view>
#include <variant>

namespace tarn::service {

// The policy's refusal: one of five fixed texts.
struct PolicyError {
  std::string text;
};

// Rejects configurations outside the policy and rebuilds the members through which a
// configuration could make the core write or read local files or serve others. Returns the
// rewritten configuration (compact JSON, sorted keys) or the refusal.
std::variant<std::string, PolicyError> sanitize(std::string_view config);

// Deepest nesting of arrays and objects accepted; deeper input is refused as not a JSON object.
inline constexpr int maxJsonDepth = 10000;

// Makes text safe to parse: invalid UTF-8 inside strings becomes U+FFFD (one per bad byte) and a
// \u escape of an unpaired surrogate becomes \ufffd. Returns false when arrays and objects nest
// deeper than `maxDepth`. `out` stays empty when nothing needed repair.
bool repairJsonText(std::string_view in, std::string& out, int maxDepth);

}  // namespace tarn::service
