#pragma once
// Runs tarn-fake-backend as a real process on loopback for one test: its own test
// authority, a scenario file the test rewrites, and the log of the requests it got.
// Needs TARN_FAKE_BACKEND (the program's path) defined by the test target.
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "qt_app.h"
#include "tarn/platform/files.h"
#include "tarn/settings.h"
#include "temp_dir.h"

namespace tarn::testing {

class FakeBackend {
 public:
  explicit FakeBackend(const Json& scenario = Json::object(), std::vector<std::string> hosts = {}) {
    qtApp();
    caFile = dir.path / "ca.pem";
    scenarioFile = dir.path / "scenario.json";
    setScenario(scenario);
    QStringList args{"--ca-out", QString::fromStdString(caFile.string()), "--scenario",
                     QString::fromStdString(scenarioFile.string()), "--exit-on-stdin-eof"};
    for (const auto& h : hosts) args << "--host" << QString::fromStdString(h);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TARN_FAKE_BACKEND), args);
    if (!process.waitForStarted(10000)) throw std::runtime_error("tarn-fake-backend did not start");
    // It prints "listening on port N" once it accepts connections.
    QByteArray out;
    while (!out.contains('\n')) {
      if (!process.waitForReadyRead(10000)) throw std::runtime_error("tarn-fake-backend printed no port");
      out += process.readAllStandardOutput();
    }
    port = out.trimmed().split(' ').last().toInt();
    if (port <= 0) throw std::runtime_error("tarn-fake-backend printed " + out.toStdString());
  }

  ~FakeBackend() {
    process.kill();
    process.waitForFinished(5000);
  }

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string origin() const { return "https://localhost:" + std::to_string(port); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Settings that make the app trust this backend: vendor host "localhost", the test authority.
  Settings settings() const {
    Settings s;
    s.vendorSite = "https://localhost";
    s.extraCaFile = caFile.string();
    s.probeUrl = url("/generate_204");
    s.domesticUrl = url("/domestic");
    return s;
  }

  // Replaces the scenario whole; the backend reads it again at its next request.
  void setScenario(const Json& scenario) { platform::writeFileAtomic(scenarioFile, scenario.dump()); }

  // The requests received so far (method, path, query, headers with lowercased names, body).
  Json requests() { return Json::parse(fetch("GET", "/__requests")); }
  void clearRequests() { fetch("DELETE", "/__requests"); }

  TempDir dir{"tarn-fake-backend"};
  std::filesystem::path caFile;
  std::filesystem::path scenarioFile;
  int port = 0;

 private:
  std::string fetch(const QByteArray& method, const std::string& path) {
    QNetworkAccessManager client;
    QNetworkRequest request(QUrl(QString::fromStdString(url(path))));
    auto config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
    request.setSslConfiguration(config);
    QNetworkReply* reply = client.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    if (reply->error() != QNetworkReply::NoError)
      throw std::runtime_error("fake backend " + path + ": " + reply->errorString().toStdString());
    std::string body = reply->readAll().toStdString();
    reply->deleteLater();
    return body;
  }

  QProcess process;
};

}  // namespace tarn::testing
