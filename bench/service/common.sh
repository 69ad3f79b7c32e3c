# Shared by the service benchmarks: the build directory and a temporary world for one service.
set -euo pipefail
build=${TARN_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
service_exe=$build/service/tarn-service
core_exe=$build/testing/fake-core/tarn-fake-core
for f in "$service_exe" "$core_exe"; do
  [ -x "$f" ] || { echo "missing $f: build first (TARN_BUILD_DIR=$build)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/tarn-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts `tarn-service debug` with the fake core beside it; sets svc_pid, port, token.
start_service() {
  mkdir -p "$work/bin" "$work/pd/Tarn"
  cp "$service_exe" "$work/bin/tarn-service"
  cp "$core_exe" "$work/bin/tarn-core"
  ProgramData=$work/pd TARN_CORE_STRAY_SCOPE=$work/bin TARN_FAKE_CORE_SCENARIO=$work/scenario.json \
    "$work/bin/tarn-service" debug &
  svc_pid=$!
  pids+=("$svc_pid")
  for _ in $(seq 200); do [ -s "$work/pd/Tarn/service.json" ] && break; sleep 0.05; done
  port=$(jq -r .port "$work/pd/Tarn/service.json")
  token=$(jq -r .token "$work/pd/Tarn/service.json")
}

# utime + stime of a process, in milliseconds.
cpu_ms() {
  local ticks
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat")
  echo $((ticks * 1000 / $(getconf CLK_TCK)))
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# A loopback port nobody listens on.
free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
