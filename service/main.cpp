/*
 * Hands the arguments after the program name to runCli and exits with its code.
 */
#include <iostream>

#include "tarn/service/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarn::service::runCli(args, std::cout, std::cerr);
}
