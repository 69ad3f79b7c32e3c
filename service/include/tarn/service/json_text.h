#pragma once
// The service's one JSON writer: compact, members sorted by key (plain nlohmann::json keeps
// them in byte order), "<", ">", "&", U+2028 and U+2029 escaped so that no answer or configuration
// can be read as markup.
#include <nlohmann/json.hpp>
#include <string>

namespace tarn::service {

// Appends the compact text of `value` to `out`. Strings must be valid UTF-8.
void appendJson(std::string& out, const nlohmann::json& value);

inline std::string jsonText(const nlohmann::json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

}  // namespace tarn::service
