// tarn-sanitize-file generate <bytes> > config.json   writes a large configuration
// tarn-sanitize-file <config.json> > out.json          runs the service's policy on it, as POST /start does
#include <cstdio>
#include <iostream>
#include <string>

#include "config_gen.h"
#include "tarn/platform/files.h"
#include "tarn/service/sanitize.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") {
    std::string config = generateConfig(std::stoul(argv[2]));
    std::fwrite(config.data(), 1, config.size(), stdout);
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: tarn-sanitize-file generate <bytes> | <config.json>\n";
    return 2;
  }
  auto result = tarn::service::sanitize(tarn::platform::readFile(argv[1]));
  if (auto* refusal = std::get_if<tarn::service::PolicyError>(&result)) {
    std::cerr << refusal->text << "\n";
    return 1;
  }
  const auto& out = std::get<std::string>(result);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
