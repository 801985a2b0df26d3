#!/usr/bin/env bash
# Builds the libFuzzer targets of the decoders with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a number of seconds (default 120).
#   fuzz/run.sh [seconds] [target...]     targets: decode_github decode_gitlab body_text
# The growing corpora and any crash files stay under build/fuzz/.
set -euo pipefail

seconds=${1:-120}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decode_github decode_gitlab body_text)

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src")
mkdir -p "$out/obj"
objects=()
for source in "$root"/src/common/*.cpp "$root"/src/providers/*.cpp; do
  object=$out/obj/$(basename "${source%.cpp}").o
  if [[ ! -f $object || $source -nt $object ]]; then
    clang++ "${flags[@]}" -c "$source" -o "$object"
  fi
  objects+=("$object")
done

# Seeds: the test fixtures, and inputs that once broke a target's checks.
declare -A fixtures=(
  [decode_github]=$root/tests/fixtures/github
  [decode_gitlab]=$root/tests/fixtures/gitlab
  [body_text]=$root/fuzz/seeds/body_text
)
status=0
for target in "${targets[@]}"; do
  binary=$out/${target}_fuzz
  clang++ "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/${target}_fuzz.cpp" "${objects[@]}" \
    -lcurl -o "$binary"
  corpus=$out/corpus/$target
  log=$out/$target.log
  mkdir -p "$corpus" "$out/crashes"
  echo "== $target: ${seconds}s"
  if ! (cd "$out/crashes" && "$binary" -max_total_time="$seconds" -print_final_stats=1 \
    -dict="$root/fuzz/json.dict" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    "$corpus" "${fixtures[$target]}" "$root/fuzz/seeds/$target" >"$log" 2>&1); then
    status=1
    echo "FAILED: see $log and $out/crashes"
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|==[0-9]+==|SUMMARY)' "$log" || true
  echo "corpus: $(ls "$corpus" | wc -l) units"
done
exit $status
