#pragma once
// The device identifier sent with each subscription fetch: a digest of the machine id.
#include <functional>
#include <string>
#include <string_view>

namespace tarn {

// 64 lowercase hex digits of SHA-256("mxq-devid:" + guid); empty for an empty guid.
std::string deviceIdOf(std::string_view machineGuid);

// deviceIdOf(the machine id), computed once per run (an empty result counts as computed).
std::string deviceId();

// Tests: take the machine id from `source` instead of the platform, and forget the kept value.
// An empty function restores the platform's source.
void setMachineGuidSource(std::function<std::string()> source);

}  // namespace tarn
