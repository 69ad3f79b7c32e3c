#pragma once
// Binds the subscription's core configuration to this run of the app.
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace tarn {

// A configuration of the wrong shape for the keys the app patches.
struct ConfigTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A patched copy of `config`: the control API on 127.0.0.1:apiPort with `secret`, the cache
// file, the tunnel's name (when `nameTunnel`), the selector's default `tag` (when it lists it)
// and the log level. Existing keys keep their place, new keys are appended; nothing else changes.
Json prepareConfig(const Json& config, int apiPort, const std::string& secret, const std::string& tag,
                   bool nameTunnel);

}  // namespace tarn
