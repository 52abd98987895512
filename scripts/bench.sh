#!/usr/bin/env bash
# Conversion benchmark: builds the plain tree (RelWithDebInfo, as the tests and the utility)
# and runs bench/conversion_bench with the arguments given (default: N = 8,789, 100,000 and
# 1,000,000, 5 runs each, 3 for the largest). Input tables are kept in bench-work/ between runs
# (about 1 GB for the defaults). Example: bash scripts/bench.sh --sizes 8789,100000 --runs 3
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 2 --target conversion_bench conversion_bench_child conversion_bench_sqlite
echo "load: $(uptime)"
build/bench/conversion_bench --work bench-work "$@"
echo "load: $(uptime)"
