#pragma once
// Runs the real `tarn-service debug` for one test: a temporary ProgramData, the stand-in core
// copied beside it as tarn-core, and a scenario file for that core which the test rewrites.
// Needs TARN_SERVICE_EXE and TARN_FAKE_CORE defined by the test target.
#include <signal.h>

#include <QProcess>
#include <QTest>
#include <filesystem>
#include <stdexcept>

#include "core/json.h"
#include "tarn/platform/env.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"

namespace tarn::testing {

class ServiceProcess {
 public:
  // `caFile`: the authority the core trusts for its HTTPS delay tests.
  explicit ServiceProcess(const Json& scenario = Json::object(), const std::string& caFile = {}) {
    namespace fs = std::filesystem;
    bin = fs::canonical(dir.path) / "bin";
    programData = fs::canonical(dir.path) / "pd";
    fs::create_directories(bin);
    fs::create_directories(programData / "Tarn");
    fs::copy_file(TARN_SERVICE_EXE, bin / "tarn-service");
    fs::copy_file(TARN_FAKE_CORE, bin / "tarn-core");
    scenarioFile = dir.path / "core-scenario.json";
    setScenario(scenario);
    // The app finds the discovery file through the same variable.
    platform::setEnv("ProgramData", programData.string());
    env = QProcessEnvironment::systemEnvironment();
    env.insert("TARN_FAKE_CORE_SCENARIO", QString::fromStdString(scenarioFile.string()));
    env.insert("TARN_CORE_STRAY_SCOPE", QString::fromStdString(bin.string()));
    if (!caFile.empty()) env.insert("TARN_FAKE_CORE_CA", QString::fromStdString(caFile));
    start();
  }
  ~ServiceProcess() { kill(); }

  void start() {
    std::filesystem::remove(discovery());
    process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QString::fromStdString((bin / "tarn-service").string()), {"debug"});
    if (!process->waitForStarted(10000)) throw std::runtime_error("tarn-service did not start");
    if (!QTest::qWaitFor([&] { return std::filesystem::exists(discovery()); }, 10000))
      throw std::runtime_error("tarn-service wrote no discovery file");
  }

  // Ends the service at once, as a crash would (its core dies with it).
  void kill() {
    if (!process) return;
    process->kill();
    process->waitForFinished(5000);
    process.reset();
  }

  void setScenario(const Json& scenario) { platform::writeFileAtomic(scenarioFile, scenario.dump()); }
  std::filesystem::path discovery() const { return programData / "Tarn" / "service.json"; }

  TempDir dir{"tarn-service-run"};
  std::filesystem::path bin, programData, scenarioFile;
  QProcessEnvironment env;
  std::unique_ptr<QProcess> process;
};

}  // namespace tarn::testing
