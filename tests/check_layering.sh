#!/usr/bin/env bash
# Fails when a layer includes headers it must not: platform and service no Qt at all,
# app/core no Qt GUI, Quick, QML or Widgets header.
set -u
root=${1:-$(dirname "$0")/..}
status=0
qt_any='^\s*#\s*include\s*[<"](Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*[>"]|q[a-z]+\.h[>"]|qcoro)'
qt_gui='^\s*#\s*include\s*[<"](QtGui|QtQuick|QtQml|QtWidgets|QtQuickControls2|QtSvg|QGuiApplication|QApplication|QQml|QQuick|QWindow|QScreen|QIcon|QImage|QPixmap|QPainter|QColor|QFont|QClipboard|QDesktopServices|QSystemTrayIcon|QWidget|qcoro/qcoroqml|qcoro/qcoroquick|qcoroqml|qcoroquick)'
check() {
  local dir=$1 pattern=$2 what=$3
  [ -d "$root/$dir" ] || return 0
  local hits
  hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' "$pattern" "$root/$dir" || true)
  if [ -n "$hits" ]; then
    echo "$dir must not include $what:"
    echo "$hits"
    status=1
  fi
}
check platform "$qt_any" "Qt headers"
check service "$qt_any" "Qt headers"
check app/core "$qt_gui" "Qt GUI headers"
[ $status -eq 0 ] && echo "layering ok"
exit $status
