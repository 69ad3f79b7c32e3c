#pragma once
// A value that is set once and fails loudly when read before that.
#include <optional>
#include <stdexcept>

namespace tarn {

template <typename T>
class SetOnce {
 public:
  void set(T value) { value_ = std::move(value); }
  bool isSet() const { return value_.has_value(); }
  const T& get() const {
    if (!value_) throw std::logic_error("value read before it was set");
    return *value_;
  }
  operator const T&() const { return get(); }

 private:
  std::optional<T> value_;
};

}  // namespace tarn
