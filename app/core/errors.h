#pragma once
// Failures that carry a finished Russian message for the user.
#include <QString>
#include <exception>
#include <string>

namespace tarn {

class UserFacingException : public std::exception {
 public:
  explicit UserFacingException(QString message) : message(std::move(message)), what_(this->message.toStdString()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  QString message;

 private:
  std::string what_;
};

// Failure of a backend operation. `stale`: the subscription link is gone.
class SubscriptionException : public UserFacingException {
 public:
  explicit SubscriptionException(QString message, bool stale = false)
      : UserFacingException(std::move(message)), stale(stale) {}
  bool stale;
};

// Failure of a REST call; `status` is the HTTP status, 0 when the failure was not one.
class ApiException : public SubscriptionException {
 public:
  ApiException(QString message, int status) : SubscriptionException(std::move(message), false), status(status) {}
  int status;
};

// A failed core start or a core that could not be reached.
class CoreException : public UserFacingException {
 public:
  using UserFacingException::UserFacingException;
};

}  // namespace tarn
