/*
 * Turns scenario entries into Answers and keeps the parsed scenario file current. answerFrom
 * checks each field as it reads it and throws std::invalid_argument, which dispatch turns into a
 * 500 answer. ScenarioFile::current is called for every request from many connection threads, and
 * it reads, compares and parses the file under one mutex.
 */
#include "scenario.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarn::testing {
namespace {

// A missing key gives the fallback. A key that is present but not an integer (1.5, "10", null)
// throws, so a mistyped scenario shows up as an error and never silently as the default.
int intOr(const Json& entry, const char* key, int fallback) {
  auto it = entry.find(key);
  if (it == entry.end()) return fallback;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
  return it->get<int>();
}

std::string fromHex(const std::string& hex) {
  // An odd length cannot form whole bytes; each pair of hex digits becomes one byte, so "4142"
  // yields two bytes.
  if (hex.size() % 2) throw std::invalid_argument("\"body_hex\" must have an even length");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

bool hasBody(const Json& entry) {
  return entry.contains("body") || entry.contains("body_hex") || entry.contains("json");
}

// Only the first of "body", "body_hex" and "json" that is present is used, in that order. Header
// values that aren't strings are sent as their JSON text, so 12 becomes "12"; header order follows
// the scenario file because the JSON is ordered.
Answer answerFrom(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("an answer must be an object");
  Answer a;
  a.status = intOr(entry, "status", 200);
  if (auto it = entry.find("headers"); it != entry.end()) {
    if (!it->is_object()) throw std::invalid_argument("\"headers\" must be an object");
    for (const auto& [name, value] : it->items())
      a.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  if (auto it = entry.find("body"); it != entry.end()) {
    if (!it->is_string()) throw std::invalid_argument("\"body\" must be text");
    a.body = it->get<std::string>();
  } else if (auto hex = entry.find("body_hex"); hex != entry.end()) {
    if (!hex->is_string()) throw std::invalid_argument("\"body_hex\" must be text");
    a.body = fromHex(hex->get<std::string>());
  } else if (auto json = entry.find("json"); json != entry.end()) {
    a.body = json->dump();
  }
  a.delayHeadMs = intOr(entry, "delay_head_ms", 0);
  a.delayBodyMs = intOr(entry, "delay_body_ms", 0);
  a.trickleMs = intOr(entry, "trickle_ms", 0);
  // -1 means no cut, matching the Answer default.
  a.cutAfterBytes = intOr(entry, "cut_after_bytes", -1);
  return a;
}

std::shared_ptr<const Json> ScenarioFile::current(std::string& error) {
  std::lock_guard lock(mutex_);
  if (!path_) return parsed_;
  std::ifstream in(*path_, std::ios::binary);
  if (!in) {
    error = "cannot read scenario " + path_->string();
    return parsed_;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Unchanged text returns the same shared_ptr without parsing again.
  if (text.str() == text_) return parsed_;
  Json doc = Json::parse(text.str(), nullptr, false);
  // A failed read or parse leaves text_ and parsed_ untouched, so the next call reads the file
  // again and reports the problem again.
  if (doc.is_discarded() || !doc.is_object()) {
    error = "scenario " + path_->string() + " is not a JSON object";
    return parsed_;
  }
  text_ = text.str();
  parsed_ = std::make_shared<Json>(std::move(doc));
  return parsed_;
}

}  // namespace tarn::testing
