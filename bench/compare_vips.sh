#!/usr/bin/env bash
# Times decode + WebP q80 of one 12-megapixel JPEG on one thread: our functions, libvips alone,
# the `vips` command (when libvips-tools is installed) and the sharp npm package (installed under
# bench/sharp on first use), and prints the ratios. Needs the release build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench="$here/build/release/bench/transcode_bench"
[[ -x "$bench" ]] || { echo "build the release preset first: cmake --preset release && cmake --build build/release -j4" >&2; exit 1; }
export VIPS_CONCURRENCY=1
photo="${BENCH_PHOTO:-${TMPDIR:-/tmp}/birch-bench-photo-4000x3000.jpg}"
export BENCH_PHOTO="$photo"

json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$bench" --benchmark_filter='DecodeEncodeWebp80|VipsCopyWebp80|Probe|BM_Decode$' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
median() { python3 -c "import json,sys; d=json.load(open('$json')); print([b['real_time'] * (1000 if b['time_unit']=='s' else 1 if b['time_unit']=='ms' else 0.001) for b in d['benchmarks'] if b['run_name'].split('/')[0]=='$1' and b.get('aggregate_name')=='median'][0])"; }
ours=$(median BM_DecodeEncodeWebp80)
libvips=$(median BM_VipsCopyWebp80)
probe=$(median BM_Probe)
decode=$(median BM_Decode)
printf 'ours decode+webp q80: %.1f ms\nlibvips in-process:   %.1f ms (ratio %.2f)\n' "$ours" "$libvips" "$(python3 -c "print($ours/$libvips)")"
printf 'probe: %.3f ms = %.3f%% of decode (%.1f ms)\n' "$probe" "$(python3 -c "print(100*$probe/$decode)")" "$decode"

if command -v vips >/dev/null; then
  out="$(mktemp --suffix=.webp)"
  best=""
  for _ in 1 2 3; do
    t=$( { /usr/bin/time -f '%e' vips copy "$photo" "$out[Q=80]" >/dev/null; } 2>&1 )
    best=$(python3 -c "print(min(float('$t'), float('${best:-1e9}')))")
  done
  rm -f "$out"
  printf 'vips copy (best of 3): %.1f ms (ratio ours/vips %.2f)\n' "$(python3 -c "print($best*1000)")" "$(python3 -c "print($ours/($best*1000))")"
else
  echo "vips command not installed (package libvips-tools): skipped"
fi

if command -v npm >/dev/null; then
  if [[ ! -d "$here/bench/sharp/node_modules/sharp" ]]; then
    (cd "$here/bench/sharp" && npm install --no-audit --no-fund --no-package-lock >/dev/null 2>&1) || true
  fi
  if node -e "require('$here/bench/sharp/node_modules/sharp')" 2>/dev/null; then
    s=$(cd "$here/bench/sharp" && node webp80.js "$photo" 5)
    printf 'sharp (median of 5): %.1f ms (ratio ours/sharp %.2f)\n' "$s" "$(python3 -c "print($ours/$s)")"
  else
    echo "sharp could not be installed: skipped"
  fi
fi
