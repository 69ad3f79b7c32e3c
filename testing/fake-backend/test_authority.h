#pragma once
// A throw-away certificate authority and one server certificate issued by it, made in
// memory at start-up so that no key ever sits in the repository.
#include <string>
#include <vector>

namespace tarn::testing {

struct TestAuthority {
  std::string caPem;          // the authority's certificate: what the app is told to trust
  std::string serverCertPem;  // issued for 127.0.0.1, ::1, "localhost" and the extra names
  std::string serverKeyPem;
};

// Throws std::runtime_error when OpenSSL fails.
TestAuthority makeTestAuthority(const std::vector<std::string>& extraHostNames);

}  // namespace tarn::testing
