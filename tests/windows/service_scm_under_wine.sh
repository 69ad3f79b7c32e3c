#!/usr/bin/env bash
# "install" and "uninstall" against Wine's service manager: the registration, the service
# started and serving, a re-install from another folder, the stop that ends serve.
#   service_scm_under_wine.sh <wine-run.sh> <prefix> <tarn-service.exe> <tarn-fake-core.exe>
set -uo pipefail
wine_run=$1 prefix=$(realpath -m "$2") service_exe=$3 fake_core=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-wine-scm.XXXXXX")
svc() { "$wine_run" "$prefix" "$@" </dev/null; }
cleanup() {
  svc "$work/new/tarn-service.exe" uninstall >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/checks.sh"
key='HKLM\System\CurrentControlSet\Services\TarnService'
value() { svc reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {sub(/^ +/, ""); sub(/^[^ ]+ +[^ ]+ +/, ""); print}'; }

for dir in old new; do
  mkdir -p "$work/$dir"
  cp "$service_exe" "$work/$dir/tarn-service.exe"
  cp "$fake_core" "$work/$dir/tarn-core.exe"
done
# Wine's ProgramData for services is C:\users\Public.
data="$prefix/drive_c/users/Public/Tarn"
rm -f "$data/service.json"

check "install" "0:" "$(out=$(svc "$work/old/tarn-service.exe" install 2>&1); echo "$?:$out")"
check "image path" "$(winpath "$work/old/tarn-service.exe")" "$(value ImagePath)"
check "display name" "Tarn" "$(value DisplayName)"
check "own process" "0x10" "$(value Type)"
check "automatic start" "0x2" "$(value Start)"
check "error control ignore" "0x0" "$(value ErrorControl)"
check "LocalSystem" "LocalSystem" "$(value ObjectName)"
# reg query prints through the console code page; an export keeps the description's UTF-16.
svc reg export "$key" "$(winpath "$work/registration.reg")" /y >/dev/null 2>&1
check "description" '"Description"="Подключение Tarn: держит туннель, чтобы приложению не нужны были права администратора."' \
  "$(iconv -f UTF-16 -t UTF-8 "$work/registration.reg" 2>/dev/null | tr -d '\r' | grep '^"Description"=')"
check "running" yes "$(await 100 test -s "$data/service.json" && echo yes)"
record=$(cat "$data/service.json" 2>/dev/null)
port=$(jq -r .port <<<"$record") token=$(jq -r .token <<<"$record")
check "the service serves" '{"state":"stopped","version":"1.0.13"}' \
  "$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/status")"

# Re-install from another folder: the path follows, quoted; the running service is not restarted.
check "re-install" "0:" "$(out=$(svc "$work/new/tarn-service.exe" install 2>&1); echo "$?:$out")"
check "image path updated" "\"$(winpath "$work/new/tarn-service.exe")\"" "$(value ImagePath)"
check "not restarted" "$token" "$(jq -r .token "$data/service.json" 2>/dev/null)"

# Uninstall stops it through the manager: serve ends and removes the discovery file.
check "uninstall" "0:" "$(out=$(svc "$work/new/tarn-service.exe" uninstall 2>&1); echo "$?:$out")"
check "discovery file removed" no "$( [ -e "$data/service.json" ] && echo yes || echo no)"
check "unregistered" "" "$(value Start)"
check "second uninstall" "0:" "$(out=$(svc "$work/new/tarn-service.exe" uninstall 2>&1); echo "$?:$out")"

[ "$failures" -eq 0 ]
