#!/usr/bin/env bash
# The idle service's resident memory; then, while the fake core floods a million lines, the
# service's CPU time and how long GET /log takes to answer.
source "$(dirname "$0")/common.sh"
lines=${LINES_TOTAL:-1000000}
echo '{"run":{"quiet":true}}' > "$work/scenario.json"
start_service
auth="Authorization: Bearer $token"
sleep 1
echo "idle resident memory: $(rss_kib "$svc_pid") KiB (target <= 10240 KiB)"

# The flood starts with the core; "done" marks its end in the log.
cat > "$work/scenario.json" <<JSON
{"run":{"quiet":true,"output":[{"text":"flood line with some text in it","repeat":$lines},{"text":"done"}]}}
JSON
config='{"outbounds":[{"type":"direct","tag":"direct"}]}'
cpu0=$(cpu_ms "$svc_pid")
start_ns=$(date +%s%N)
curl -sf -H "$auth" -d "$config" "http://127.0.0.1:$port/start" > /dev/null
times=()
while :; do
  t=$(curl -s -o "$work/log.txt" -w '%{time_total}' -H "$auth" "http://127.0.0.1:$port/log")
  times+=("$t")
  [ "$(tail -n 1 "$work/log.txt")" = "done" ] && break
done
end_ns=$(date +%s%N)
cpu1=$(cpu_ms "$svc_pid")
echo "flood of $lines lines: $(( (end_ns - start_ns) / 1000000 )) ms wall, service CPU $((cpu1 - cpu0)) ms," \
  "resident memory after: $(rss_kib "$svc_pid") KiB"
printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 * 1000 } END {
  printf "GET /log during the flood: %d calls, median %.1f ms, max %.1f ms (target < 50 ms)\n", NR, t[int((NR + 1) / 2)], t[NR] }'
curl -sf -H "$auth" -X POST "http://127.0.0.1:$port/stop" > /dev/null
