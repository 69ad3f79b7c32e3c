/*
 * Builds the service command path for the Windows service manager by appending the executable name
 * to the directory, adding a backslash when needed. createPath quotes the path only when it
 * contains a space or tab, while updatePath always quotes it.
 */
#include "tarn/service/registration.h"

namespace tarn::service::registration {
namespace {

std::string fullPath(std::string_view exeDir) {
  std::string path(exeDir);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += executableName;
  return path;
}

}  // namespace

std::string createPath(std::string_view exeDir) {
  std::string path = fullPath(exeDir);
  if (path.find_first_of(" \t") == std::string::npos) return path;
  return "\"" + path + "\"";
}

std::string updatePath(std::string_view exeDir) { return "\"" + fullPath(exeDir) + "\""; }

}  // namespace tarn::service::registration
