/*
 * Installs and removes the service as a systemd unit, and supplies the unit and polkit rule texts
 * it writes. install checks that systemd is running, writes both files under "/", then calls
 * systemctl to reload, enable and start the unit. uninstall stops the unit, kills the core process
 * by name, disables the unit, deletes the files and reloads. Each systemctl call goes through one
 * captured subprocess that returns success plus trimmed output. Errors come back as a message
 * string, and nullopt means success; runAsService always returns nullopt, so a start without
 * arguments carries on as a console run.
 */
#include <sstream>
#include <system_error>

#include "tarn/platform/env.h"
#include "tarn/platform/files.h"
#include "tarn/platform/process.h"
#include "tarn/service/core_proc.h"
#include "tarn/service/handler.h"
#include "tarn/service/install.h"

namespace tarn::service {

namespace fs = std::filesystem;

namespace {

// The path is relative so requireSystemd can join it under "/"; it is the presence of this
// directory that is tested.
constexpr std::string_view systemdMarker = "run/systemd/system";
// What a failing systemctl said, at most this much.
constexpr std::size_t systemctlOutputLimit = 4096;

// A path as one word of a unit's command line: quoted, with systemd's specifier and variable
// characters doubled so they stay literal.
std::string unitWord(const std::string& text) {
  std::string out = "\"";
  // Backslash and quote get a backslash before them, while % and $ are doubled; for example
  // /opt/a%b$c becomes "/opt/a%%b$$c" including the surrounding quotes.
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

fs::path findSystemctl() {
  // An unset PATH falls back to the usual system directories, and empty PATH entries are skipped.
  std::string path = platform::getEnv("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin");
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "systemctl";
    std::error_code ec;
    // The error_code overload keeps unreadable directories from throwing; they simply count as not
    // holding systemctl.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  // When no candidate is found, this fixed path is still returned, so the failure only shows when
  // the run itself fails.
  return "/bin/systemctl";
}

struct Outcome {
  bool ok;
  std::string text;
};

// Callers always pass the verb as the first argument, because spec.args.front() names it in the
// fallback message.
Outcome systemctl(std::vector<std::string> args) {
  platform::ProcessSpec spec{findSystemctl(), std::move(args), {}, platform::OutputMode::merged};
  try {
    auto run = platform::runCaptured(spec, systemctlOutputLimit);
    std::string text = run.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = "systemctl " + spec.args.front() + " failed";
    return {run.exit.code == 0u, text};
  } catch (const std::system_error& e) {
    // A launch that throws std::system_error is turned into a failed Outcome instead of
    // propagating to install or uninstall.
    return {false, e.what()};
  }
}

std::optional<std::string> requireSystemd() {
  std::error_code ec;
  if (fs::is_directory(fs::path("/") / systemdMarker, ec)) return std::nullopt;
  return "systemd is not running on this machine (no /run/systemd/system)";
}

}  // namespace

// With StartLimitIntervalSec=0, systemd never gives up restarting, so Restart=on-failure retries
// every 2 seconds for as long as the service keeps failing.
std::string unitText(const fs::path& servicePath) {
  // The service runs in the foreground ("debug"): systemd supervises it, stops it with SIGTERM and
  // restarts it after a failure.
  return "# " + std::string(serviceDescription) +
         "\n"
         "[Unit]\n"
         "Description=Tarn\n"
         "After=network.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         unitWord(servicePath.string()) +
         " debug\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=10\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The rule matches only the start verb on this unit, and only for a local, active subject; any
// other request falls through to polkit's other rules.
std::string polkitRuleText() {
  return "// Tarn: a user of the active local session may start the Tarn service, but not stop or change it.\n"
         "polkit.addRule(function(action, subject) {\n"
         "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "        action.lookup(\"unit\") == \"" +
         std::string(unitName) +
         "\" &&\n"
         "        action.lookup(\"verb\") == \"start\" &&\n"
         "        subject.local && subject.active) {\n"
         "        return polkit.Result.YES;\n"
         "    }\n"
         "});\n";
}

// root is prefixed to both fixed paths, and install passes "/". Parent directories are created
// first because the atomic write needs them. Both files get mode 0644, and filesystem errors are
// thrown for install to catch.
void writeInstallFiles(const fs::path& root, const fs::path& servicePath) {
  constexpr auto fileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;
  const fs::path unit = root / unitPath;
  const fs::path rule = root / polkitRulePath;
  fs::create_directories(unit.parent_path());
  fs::create_directories(rule.parent_path());
  platform::writeFileAtomic(unit, unitText(servicePath), fileMode);
  platform::writeFileAtomic(rule, polkitRuleText(), fileMode);
}

bool removeInstallFiles(const fs::path& root) {
  // The return value reports only whether the unit file existed, while removing the polkit rule is
  // best effort. fs::remove throws on failure and does not return false.
  bool existed = fs::remove(root / unitPath);
  fs::remove(root / polkitRulePath);
  return existed;
}

std::optional<std::string> install() {
  if (auto missing = requireSystemd()) return missing;
  // Always the fixed name beside the running executable, whatever this file is called.
  const fs::path servicePath = exeDir() / serviceFileName;
  try {
    writeInstallFiles("/", servicePath);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // The reload has to come before enable and start so that systemd reads the new or changed unit
  // file; if it fails, install stops here.
  if (auto r = systemctl({"daemon-reload"}); !r.ok) return r.text;
  systemctl({"enable", std::string(unitName)});  // best effort, as the start type is elsewhere
  // A unit that is already active is left running, and start is only issued when is-active reports
  // otherwise.
  if (systemctl({"is-active", "--quiet", std::string(unitName)}).ok) return std::nullopt;
  if (auto r = systemctl({"start", std::string(unitName)}); !r.ok) return r.text;
  return std::nullopt;
}

std::optional<std::string> uninstall() {
  if (auto missing = requireSystemd()) return missing;
  std::error_code ec;
  // If there is no unit file, nothing is installed, so there is nothing to undo and the call
  // succeeds.
  if (!fs::exists(fs::path("/") / unitPath, ec)) return std::nullopt;
  systemctl({"stop", std::string(unitName)});  // bounded by the unit's TimeoutStopSec
  // This also ends a core process that may still be running after the unit has stopped.
  platform::killByName(coreBaseName);
  systemctl({"disable", std::string(unitName)});
  try {
    removeInstallFiles("/");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // The reload happens after the files are deleted so systemd drops the unit; its result is
  // ignored.
  systemctl({"daemon-reload"});
  return std::nullopt;
}

// systemd runs the service through "debug"; a start without arguments is always a console one.
std::optional<int> runAsService(std::ostream&) { return std::nullopt; }

}  // namespace tarn::service
