#pragma once
// One QCoreApplication for a test binary, named "Tarn" like the product so that
// QStandardPaths gives $XDG_DATA_HOME/Tarn as the support directory.
#include <QCoreApplication>

namespace tarn::testing {

inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "tarn-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = [] {
    QCoreApplication::setApplicationName("Tarn");
    QCoreApplication::setOrganizationName("");
    return new QCoreApplication(argc, argv);
  }();
  return *app;
}

}  // namespace tarn::testing
