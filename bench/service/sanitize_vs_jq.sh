#!/usr/bin/env bash
# The service's policy (sanitize, as POST /start runs it) on a generated 8 MiB configuration
# against `jq -cS .` on the same file, timed with hyperfine.
source "$(dirname "$0")/common.sh"
tool=$build/bench/service/tarn-sanitize-file
[ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
"$tool" generate 8000000 > "$work/config.json"
"$tool" "$work/config.json" > /dev/null  # the policy accepts it
echo "configuration: $(stat -c %s "$work/config.json") bytes"
hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$work/times.json" \
  "$tool $work/config.json" "jq -cS . $work/config.json"
jq -r '.results | "sanitize \(.[0].mean * 1000 | floor) ms  jq \(.[1].mean * 1000 | floor) ms  ratio \(.[0].mean / .[1].mean * 100 | floor / 100) (target <= 0.5)"' "$work/times.json"
