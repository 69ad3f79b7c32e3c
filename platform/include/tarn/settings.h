#pragma once
// The product's settings, declared once with their compiled-in values. The app and the
// service receive a Settings object; tests and the demo pass their own. A development
// build also accepts TARN_* environment overrides (see fromEnvironment).
#include <string>

#include "tarn/platform/env.h"

namespace tarn {

struct Settings {
  // Vendor site: backend base and update manifest (scheme https, a host, no port).
  std::string vendorSite = "https://tarn.example";
  // Comma-separated extra trusted hosts; empty in the shipped build.
  std::string extraTrustedHosts;
  // Answers 204 through a working tunnel; an https address, because the core replaces an
  // http:// delay-test address with its own default.
  std::string probeUrl = "https://tarn.example/generate_204";
  // A domestic site that answers without the tunnel.
  std::string domesticUrl = "https://ya.ru";
  std::string botUrl = "https://t.me/tarn_example_bot";
  std::string agreementUrl = "https://tarn.example/agreement";
  std::string privacyUrl = "https://tarn.example/privacy";
  std::string telegramWebUrl = "https://web.telegram.org";
  std::string telegramApiUrl = "https://api.telegram.org";
  // PEM file of an extra certificate authority to trust; empty in the shipped build.
  std::string extraCaFile;
  // When set, the service's sweep of stray cores before each start spares cores outside this
  // directory, so that several services can run side by side in tests; empty in the shipped build.
  std::string coreStrayScope;

  // The compiled-in values, with TARN_* overrides applied in a development build.
  static Settings fromEnvironment() {
    Settings s;
#ifdef TARN_DEV_OVERRIDES
    auto take = [](const char* name, std::string& field) {
      if (auto v = platform::getEnv(name)) field = *v;
    };
    take("TARN_VENDOR_SITE", s.vendorSite);
    take("TARN_EXTRA_TRUSTED_HOSTS", s.extraTrustedHosts);
    take("TARN_PROBE_URL", s.probeUrl);
    take("TARN_DOMESTIC_URL", s.domesticUrl);
    take("TARN_BOT_URL", s.botUrl);
    take("TARN_AGREEMENT_URL", s.agreementUrl);
    take("TARN_PRIVACY_URL", s.privacyUrl);
    take("TARN_TELEGRAM_WEB_URL", s.telegramWebUrl);
    take("TARN_TELEGRAM_API_URL", s.telegramApiUrl);
    take("TARN_EXTRA_CA_FILE", s.extraCaFile);
    take("TARN_CORE_STRAY_SCOPE", s.coreStrayScope);
#endif
    return s;
  }
};

}  // namespace tarn
