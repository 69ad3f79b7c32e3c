#pragma once
// A sing-box configuration of about the given size, shaped like a large subscription.
#include <cstddef>
#include <string>

std::string generateConfig(std::size_t bytes);
