#pragma once
// Configurations keep the backend's key order, so the app works on ordered JSON throughout.
#include <nlohmann/json.hpp>

namespace tarn {
using Json = nlohmann::ordered_json;
}
