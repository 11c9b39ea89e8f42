#!/usr/bin/env bash
# Replays every fuzz target of a fuzz build over its seed corpus (written by
# the build into BUILD/fuzz/seeds/<name>/) and the reproducers of the faults
# found so far (fuzz/corpus/<name>/), where <name> is the target without
# "_fuzz". A target that fails on any input fails the replay.
#
#   scripts/fuzz_replay.sh BUILD [SECONDS]
#
# With SECONDS above 0 each target then fuzzes for that long, all targets in
# parallel (nproc at a time), from a scratch copy of those corpora; the
# inputs it finds are thrown away, a failing one is kept and printed.
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
seconds="${2:-0}"
bin="$build/fuzz"
seeds="$bin/seeds"
reproducers="fuzz/corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

targets=()
for t in "$bin"/*_fuzz; do
  [ -x "$t" ] && targets+=("$(basename "$t")")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz_replay: no fuzz targets in $bin" >&2
  exit 1
fi

inputs_of() {
  local name="${1%_fuzz}"
  local d
  for d in "$seeds/$name" "$reproducers/$name"; do
    [ -d "$d" ] && find "$d" -maxdepth 1 -type f ! -name '.*' | sort
  done
  return 0
}

failed=0
for t in "${targets[@]}"; do
  mapfile -t inputs < <(inputs_of "$t")
  if [ "${#inputs[@]}" -eq 0 ]; then
    echo "fuzz_replay: $t has no seeds" >&2
    failed=1
    continue
  fi
  if "$bin/$t" -timeout=60 -rss_limit_mb=2048 "${inputs[@]}" > "$build/fuzz/$t.replay.log" 2>&1; then
    echo "fuzz_replay: $t: ${#inputs[@]} inputs replayed"
  else
    echo "fuzz_replay: $t FAILED (log: $build/fuzz/$t.replay.log)" >&2
    tail -n 30 "$build/fuzz/$t.replay.log" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
[ "$seconds" -gt 0 ] || exit 0

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
run_one() {
  local t="$1"
  local name="${t%_fuzz}"
  mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
  local dirs=("$scratch/$name/corpus")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  [ -d "$reproducers/$name" ] && dirs+=("$reproducers/$name")
  if "$bin/$t" "${dirs[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       -artifact_prefix="$scratch/$name/artifacts/" > "$scratch/$name/log" 2>&1; then
    echo "fuzz_replay: $t: $(grep -E '^#[0-9]+' "$scratch/$name/log" | tail -n 1)"
  else
    echo "fuzz_replay: $t found a failing input:" >&2
    tail -n 30 "$scratch/$name/log" >&2
    mkdir -p "$build/fuzz/findings/$name"
    cp "$scratch/$name/artifacts/"* "$build/fuzz/findings/$name/" 2>/dev/null || true
    return 1
  fi
}
jobs="$(nproc)"
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=("$!")
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit "$failed"
