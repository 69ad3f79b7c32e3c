#pragma once
// What the fake backend answers: a JSON scenario file, re-read whenever its text changes,
// so that a test can stage the next answer by rewriting the file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn::testing {

using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  int delayHeadMs = 0;  // wait before the status line
  int delayBodyMs = 0;  // wait between the head and the body
  int trickleMs = 0;    // send the body one byte at a time, this far apart
  int cutAfterBytes = -1;  // when set: close the connection after this many body bytes
};

// Reads an answer entry: "status", "headers", one of "body" (text), "body_hex" (raw bytes)
// or "json" (any JSON value, sent compact), "delay_head_ms", "delay_body_ms", "trickle_ms",
// "cut_after_bytes".
// Throws std::invalid_argument on a value of the wrong kind.
Answer answerFrom(const Json& entry);
bool hasBody(const Json& entry);

class ScenarioFile {
 public:
  explicit ScenarioFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  // The scenario as the file says now; the last good one when the file cannot be read or
  // parsed (the problem goes to `error`); an empty object without a file.
  std::shared_ptr<const Json> current(std::string& error);

 private:
  std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::string text_;
  std::shared_ptr<const Json> parsed_ = std::make_shared<Json>(Json::object());
};

}  // namespace tarn::testing
