#!/usr/bin/env bash
# The desktop app's traffic tab under 1,000 exchanges a second for 30 s (the
# real panel, offscreen): main-thread event-loop latency (p95 of how late a
# 10 ms timer fires; target <= 16 ms), rows held (bounded at 10,000) and
# resident memory (target <= 150 MiB). Arguments: [seconds] [records/s].
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build release orlinth_bench_traffic >&2
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
build/release/src/app/orlinth_bench_traffic "${1:-30}" "${2:-1000}"
