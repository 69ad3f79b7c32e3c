#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own and returns the program's exit code.
#   wine-run.sh <prefix-dir> <program.exe> [args...]
#   wine-run.sh <prefix-dir> --init        (only make sure the prefix and the server are up)
# The prefix is made once (quietly, without a display, with no crash dialog and no Mono or
# Gecko installers); a wineserver is kept alive for a while so later runs start fast.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <prefix-dir> <program.exe> [args...] | $0 <prefix-dir> --init" >&2
  exit 2
fi
for tool in wine wineboot wineserver winecfg flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "wine-run: $tool is missing; scripts/setup installs Wine" >&2
    exit 127
  fi
done
prefix=$(realpath -m "$1")
shift

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts, and no menu entries or file associations in $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine must never need X (or Wayland): CI has no display, and a window would hang a test.
export DISPLAY=
unset WAYLAND_DISPLAY

# How long the kept-alive server outlives its last client, in seconds.
keep_alive=${TARN_WINESERVER_KEEP:-900}

mkdir -p "$(dirname "$prefix")"
{
  # Parallel test runs share the prefix: the first one makes it, the others wait here.
  flock 9
  if [ ! -f "$prefix/.tarn-ready" ]; then
    wineserver --kill >/dev/null 2>&1 || true
    rm -rf "$prefix"
    log="$prefix.log"
    if ! { wineboot --init && wineserver --wait; } >"$log" 2>&1 </dev/null 9>&-; then
      echo "wine-run: making the Wine prefix $prefix failed; see $log" >&2
      exit 125
    fi
    # Report Windows 10, the version the programs are built for; an unhandled exception must
    # end the test, not wait for someone to close a dialog.
    if ! { winecfg -v win10 &&
           wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
           wineserver --wait; } >>"$log" 2>&1 </dev/null 9>&-; then
      echo "wine-run: configuring the Wine prefix $prefix failed; see $log" >&2
      exit 125
    fi
    touch "$prefix/.tarn-ready"
  fi
  # Start the kept-alive server unless one runs for this prefix already (then this fails at
  # once). Wine's own background processes (services, device drivers) start with the first
  # program of a fresh server and live as long as it; they must not inherit the caller's
  # output, or ctest would wait for that pipe to close until its time-out. So a fresh server
  # gets a first program here, with its output going nowhere.
  # (Nothing started here may keep the lock's descriptor either.)
  if wineserver --persistent="$keep_alive" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$prefix.lock"

[ "$1" = "--init" ] && exit 0
# A console helper Wine starts beside the program (conhost.exe) can outlive it, holding the output
# descriptors it inherited until the kept-alive server ends. When our output is a pipe (ctest, a
# command substitution), the program writes to files instead and we copy them out, so nothing of
# Wine's ever holds the caller's pipe.
if [ -p /dev/stdout ] || [ -p /dev/stderr ]; then
  out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
  err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
  trap 'rm -f "$out" "$err"' EXIT
  wine "$@" >"$out" 2>"$err" &
  program=$!
  trap 'kill "$program" 2>/dev/null' TERM INT
  set +e
  wait "$program"
  rc=$?
  # A signal interrupts the first wait; the second collects the program's own status.
  if kill -0 "$program" 2>/dev/null; then wait "$program"; rc=$?; fi
  cat "$out"
  cat "$err" >&2
  exit "$rc"
fi
exec wine "$@"
