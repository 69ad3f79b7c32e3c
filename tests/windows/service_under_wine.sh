#!/usr/bin/env bash
# Starts the Windows tarn-service.exe ("debug") under Wine with a temporary ProgramData and the
# fake core beside it as tarn-core.exe, then talks to it from Linux over loopback.
#   service_under_wine.sh <wine-run.sh> <prefix> <tarn-service.exe> <tarn-fake-core.exe>
set -uo pipefail
wine_run=$1 prefix=$2 service_exe=$3 fake_core=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-wine-service.XXXXXX")
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  WINEPREFIX=$(realpath -m "$prefix") wine taskkill /F /IM tarn-core.exe >/dev/null 2>&1 </dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/checks.sh"

# From a console: the dispatcher refuses (not started by the service manager), so the usage line.
check "no argument: usage" "0:tarn-service: install | uninstall | debug" \
  "$(out=$("$wine_run" "$prefix" "$service_exe" 2>&1 </dev/null); echo "$?:${out//$'\r'/}")"
check "unknown command" '1:unknown command "instal"' \
  "$(out=$("$wine_run" "$prefix" "$service_exe" instal 2>&1 </dev/null); echo "$?:${out//$'\r'/}")"

mkdir -p "$work/bin" "$work/ProgramData"
cp "$service_exe" "$work/bin/tarn-service.exe"
cp "$fake_core" "$work/bin/tarn-core.exe"
data="$work/ProgramData/Tarn"

# Wine sets ProgramData itself for a program started from Linux, so cmd sets it (and the fake
# core's scenario, which the service hands on) for the service.
start_service() {
  rm -f "$data/service.json"
  "$wine_run" "$prefix" cmd /c "set ProgramData=$(winpath "$work/ProgramData")&& set TARN_FAKE_CORE_SCENARIO=$(winpath "$work/scenario.json")&& $(winpath "$work/bin/tarn-service.exe") debug" \
    >"$work/service.out" 2>&1 </dev/null &
  service_pid=$!
  if ! await 600 test -s "$data/service.json"; then
    echo "FAIL the discovery file never appeared; service output:"
    cat "$work/service.out"
    exit 1
  fi
}
# The Wine process of a program in our folder, by its command line.
own_process() {  # own_process <command line after the folder>
  ps -eo pid=,args= | exe="$(basename "$work")\\$1" awk 'index($0, ENVIRON["exe"]) && $2 ~ /^Z:/ {print $1}'
}
start_service
record=$(cat "$data/service.json")
port=$(jq -r .port <<<"$record")
token=$(jq -r .token <<<"$record")
check "discovery record" "port token version" "$(jq -r 'keys_unsorted | join(" ")' <<<"$record")"
check "token form" 1 "$(grep -cE '^[0-9a-f]{48}$' <<<"$token")"
check "version" "1.0.13" "$(jq -r .version <<<"$record")"
check "no trailing newline" "}" "$(tail -c 1 "$data/service.json")"
check "core and update dirs" "yes yes" "$( [ -d "$data/core" ] && echo yes) $( [ -d "$data/update" ] && echo yes)"

base="http://127.0.0.1:$port"
auth=(-H "Authorization: Bearer $token")
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

check "guard: no token" 403 "$(status_of "$base/status")"
check "guard: wrong token" 403 "$(status_of -H "Authorization: Bearer ${token//?/0}" "$base/status")"
check "guard: localhost host" 403 "$(status_of "${auth[@]}" -H "Host: localhost:$port" "$base/status")"
check "unknown path needs no token" 404 "$(status_of "$base/nope")"
check "status before start" '{"state":"stopped","version":"1.0.13"}' "$(curl -s "${auth[@]}" "$base/status")"
check "log before start" "" "$(curl -s "${auth[@]}" "$base/log")"
check "policy refusal" '{"detail":"inbound type not allowed","error":"config"}' \
  "$(curl -s "${auth[@]}" -d '{"inbounds":[{"type":"shadowsocks"}]}' "$base/start")"

config='{"outbounds":[{"type":"direct","tag":"direct"}]}'
check "start" '{"ok":true}' "$(curl -s "${auth[@]}" -d "$config" "$base/start")"
check "config written" '{"experimental":{},"log":{"level":"warn","timestamp":true},"outbounds":[{"tag":"direct","type":"direct"}]}' \
  "$(cat "$data/core/config.json" 2>/dev/null)"
check "status while running" '{"state":"running","version":"1.0.13"}' "$(curl -s "${auth[@]}" "$base/status")"
log_has_start() { curl -s "${auth[@]}" "$base/log" | grep -q 'sing-box started'; }
check "core output reaches the log" yes "$(await 100 log_has_start && echo yes)"
check "stop" '{"ok":true}' "$(curl -s "${auth[@]}" -X POST "$base/stop")"
check "status after stop" '{"state":"stopped","version":"1.0.13"}' "$(curl -s "${auth[@]}" "$base/status")"
check "stopped core leaves no exit entry" 0 "$(curl -s "${auth[@]}" "$base/log" | grep -c 'Ядро завершилось')"

# A core that exits by itself: the state turns to stopped and the exit code is logged last.
echo '{"run":{"quiet":true,"exitAfterMs":0,"exitCode":3}}' >"$work/scenario.json"
check "start a core that exits" '{"ok":true}' "$(curl -s "${auth[@]}" -d "$config" "$base/start")"
stopped() { curl -s "${auth[@]}" "$base/status" | grep -q '"stopped"'; }
exit_logged() { curl -s "${auth[@]}" "$base/log" | tail -n 1 | grep -q 'Ядро завершилось с кодом 3'; }
check "exit noticed" yes "$(await 100 stopped && await 50 exit_logged && echo yes)"

# Ctrl+C (Wine turns SIGINT into a console control event) ends serve: the discovery file goes.
# The signal goes to the service's own process, found by its unique folder; cmd then ends with
# the service's exit code.
own=$(own_process 'bin\tarn-service.exe debug')
check "service process found" 1 "$(echo "$own" | grep -c .)"
[ -n "$own" ] && kill -INT $own
if await 150 bash -c "! kill -0 $service_pid 2>/dev/null"; then
  wait "$service_pid"
  check "debug exit code" 0 "$?"
  check "discovery file deleted" no "$( [ -e "$data/service.json" ] && echo yes || echo no)"
  service_pid=
else
  check "service ends on Ctrl+C" ended running
fi

# A service that dies without cleaning up: closing its job (the system closes its handles) ends
# the core it started.
start_service
token=$(jq -r .token "$data/service.json") base="http://127.0.0.1:$(jq -r .port "$data/service.json")"
auth=(-H "Authorization: Bearer $token")
echo '{}' >"$work/scenario.json"
check "start before the service dies" '{"ok":true}' "$(curl -s "${auth[@]}" -d "$config" "$base/start")"
core=$(own_process 'bin\tarn-core.exe run')
check "core process found" 1 "$(echo "$core" | grep -c .)"
kill -KILL $(own_process 'bin\tarn-service.exe debug') 2>/dev/null
check "the core dies with the service" yes "$(await 100 bash -c "! kill -0 $core 2>/dev/null" && echo yes)"

if [ "$failures" -ne 0 ]; then
  echo "--- service output"
  cat "$work/service.out"
  exit 1
fi
