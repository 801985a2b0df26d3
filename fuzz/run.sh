#!/usr/bin/env bash
# Long fuzz runs of the decoders, built from the fuzz preset (clang, libFuzzer, ASan + UBSan).
#   fuzz/run.sh [--merge] [executions] [target...]
#     executions  per target, default 10000000
#     targets     decode_github decode_gitlab body_text (default: all three)
#     --merge     afterwards, minimise what the run found into the kept corpus under fuzz/corpus/
# What a run finds and any crash files stay under build/fuzz/.
set -euo pipefail

merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
fi
runs=${1:-10000000}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decode_github decode_gitlab body_text)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=$root/build/fuzz/fuzz
declare -A seeds=(
  [decode_github]=$root/tests/fixtures/github
  [decode_gitlab]=$root/tests/fixtures/gitlab
  [body_text]=
)
status=0
for target in "${targets[@]}"; do
  binary=$out/${target}_fuzz
  found=$out/found/$target
  log=$out/$target.log
  mkdir -p "$found" "$out/crashes"
  echo "== $target: $runs executions"
  start=$(date +%s)
  # A unit is a hang only after a minute: on a loaded machine one can wait seconds for the CPU.
  # shellcheck disable=SC2086
  if ! (cd "$out/crashes" && "$binary" -runs="$runs" -print_final_stats=1 \
    -dict="$root/fuzz/json.dict" -max_len=8192 -timeout=60 -rss_limit_mb=2048 \
    "$found" "$root/fuzz/corpus/$target" ${seeds[$target]} >"$log" 2>&1); then
    status=1
    echo "FAILED: see $log and $out/crashes"
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb|==[0-9]+==|SUMMARY)' "$log" || true
  echo "seconds: $(( $(date +%s) - start )); found: $(ls "$found" | wc -l) units"
  if [[ $merge == 1 && $status == 0 ]]; then
    "$binary" -merge=1 -max_len=8192 "$root/fuzz/corpus/$target" "$found" >>"$log" 2>&1
    echo "kept corpus: $(ls "$root/fuzz/corpus/$target" | wc -l) units"
  fi
done
exit $status
