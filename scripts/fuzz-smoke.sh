#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz/ and runs each for a fixed time over
# its seed corpus (fuzz/corpus/<target>, read only; new inputs go to a scratch folder). Any
# finding fails the run: a crash, an ASan/UBSan/leak report, a harness violation, an input
# running longer than 10 s, or more than 2 GB of memory. Findings are kept in
# build-fuzz/findings/ (replay: build-fuzz/fuzz/<target> <file>; FUZZ_TRACE=1 shows the steps).
# The mutations start from a fixed seed (FUZZ_SEED, default 1), so that a run repeats what an
# earlier run of the same code did and CI's verdict is the code's, not the draw's; exploratory
# runs pass FUZZ_SEED=0 (a seed of libFuzzer's choosing) and longer FUZZ_SECONDS, and what they
# find is fixed and kept as a seed.
#
#   scripts/fuzz-smoke.sh                  every target for 60 s (FUZZ_SECONDS to change)
#   scripts/fuzz-smoke.sh fuzz_journal     only the targets named
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-1}
targets=("$@")
((${#targets[@]})) || targets=(fuzz_open_check fuzz_journal fuzz_maintenance fuzz_variable fuzz_recover fuzz_recover_damage
                               fuzz_folders)

echo "== fuzz build (clang, ASan + UBSan + libFuzzer) =="
cmake -S . -B build-fuzz -G Ninja -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_APP=OFF >/dev/null
cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-2}" --target fuzzers

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings="$root/build-fuzz/findings"
mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "== $target: ${seconds} s =="
  # Paths are absolute: the harness works in its own temporary folder.
  if build-fuzz/fuzz/"$target" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$target-" "$scratch/$target" "$root/fuzz/corpus/$target" \
       >"$scratch/$target.log" 2>&1; then
    grep -E "DONE|stat::number_of_executed_units|stat::new_units_added" "$scratch/$target.log" || true
  else
    tail -n 80 "$scratch/$target.log"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz smoke FAILED: ${failed[*]} (inputs in $findings)"
  exit 1
fi
echo "fuzz smoke passed"
