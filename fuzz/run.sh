#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build.
#   fuzz/run.sh BUILD_DIR corpus          each target over its committed corpus once
#   fuzz/run.sh BUILD_DIR time SECONDS    each target for SECONDS, one after another
# A target's new inputs go to fuzz/work/<target> (not committed); a crash, leak or
# sanitizer report stops the run with the target's status and leaves the input as
# fuzz/work/<target>/crash-* (or leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
mode=${2:?corpus or time}
targets=(admin_token envelope config ca_material snapshot png_package values command_line
         delivery_wire handlers grpc_wire http2_connection)
opts=(-rss_limit_mb=4096 -timeout=25 -print_final_stats=1)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  corpus="fuzz/corpus/$t"
  case "$mode" in
    corpus)
      # -runs=0: every corpus input once, nothing new.
      log=$(mktemp)
      if ! "$bin" "${opts[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        echo "fuzz regression: $t failed" >&2
        exit 1
      fi
      echo "$t: $(grep -c . <(ls "$corpus")) inputs, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" || true)"
      rm -f "$log"
      ;;
    time)
      seconds=${3:?seconds}
      work="fuzz/work/$t"
      mkdir -p "$work"
      echo "== $t ($seconds s)"
      "$bin" "${opts[@]}" -max_total_time="$seconds" -artifact_prefix="$work/" \
        "$work" "$corpus"
      ;;
    *)
      echo "unknown mode $mode" >&2
      exit 2
      ;;
  esac
done
