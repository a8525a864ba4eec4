#!/usr/bin/env bash
# Whole-process comparison of our image path with the reference tools, on one 12-megapixel
# photo-like JPEG, plus the engine's own figures. Each command runs RUNS times (default 5) under
# /usr/bin/time; medians of CPU (user + system) and peak resident size are printed with ratios.
#   ours:     build/release/bench/convert_bench in.jpg out.webp 80       (one libvips thread)
#   cwebp:    cwebp -q 80 in.jpg -o out.webp                            (Debian package webp)
#   vips:     vips copy in.jpg out.webp[Q=80]                            (libvips-tools)
#   sharp:    node bench/sharp/convert.js in.jpg out.webp 80             (npm, under bench/sharp only)
#   AVIF:     convert_bench ... avif against avifenc with the same settings (libavif-bin)
#   engine:   engine_bench idle, and engine_bench throughput 1000 files at 1 and 8 workers
#   app:      resident size of birch_run's main process after 20 s idle (under xvfb-run)
# Needs the release build (cmake --preset release && cmake --build --preset release).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$here/build/release/bench"
runs="${RUNS:-5}"
for p in convert_bench engine_bench transcode_bench; do
  [[ -x "$bin/$p" ]] || { echo "build the release preset first ($p missing)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
photo="${BENCH_PHOTO:-${TMPDIR:-/tmp}/birch-bench-photo-4000x3000.jpg}"
# transcode_bench makes the photo on its first run.
[[ -f "$photo" ]] || BENCH_PHOTO="$photo" "$bin/transcode_bench" --benchmark_filter=BM_Probe >/dev/null

# Prints "median_cpu_seconds median_peak_MiB" of N runs of the command: measure N COMMAND...
measure() {
  local n="$1" i cpu=() peak=()
  shift
  for ((i = 0; i < n; i++)); do
    /usr/bin/time -f '%U %S %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
    read -r u s m <"$work/t"
    cpu+=("$(python3 -c "print($u + $s)")")
    peak+=("$(python3 -c "print($m / 1024)")")
  done
  local IFS=,
  python3 -c "import statistics as s; print(s.median([${cpu[*]}]), s.median([${peak[*]}]))"
}
row() { printf '%-34s cpu %6.3f s   peak %6.1f MiB\n' "$1" "$2" "$3"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

export VIPS_CONCURRENCY=1
if command -v vips >/dev/null; then
  # What libvips and its loader modules hold once started, before any pixel: part of our peak
  # and of `vips copy`'s, not of cwebp's.
  read -r _ base_peak < <(measure 1 vips --version)
  printf '%-34s peak %6.1f MiB\n' "libvips start-up (vips --version)" "$base_peak"
fi
echo "== one 12 MP JPEG to WebP q80, one thread, medians of $runs =="
read -r ours_cpu ours_peak < <(measure "$runs" "$bin/convert_bench" "$photo" "$work/ours.webp" 80)
row "ours (convert_bench)" "$ours_cpu" "$ours_peak"
if command -v cwebp >/dev/null; then
  read -r c_cpu c_peak < <(measure "$runs" cwebp -quiet -q 80 "$photo" -o "$work/cwebp.webp")
  row "cwebp -q 80" "$c_cpu" "$c_peak"
  echo "  ours / cwebp: cpu $(ratio "$ours_cpu" "$c_cpu"), peak $(ratio "$ours_peak" "$c_peak")," \
       "same bytes: $(cmp -s "$work/ours.webp" "$work/cwebp.webp" && echo yes || echo no)"
fi
if command -v vips >/dev/null; then
  read -r v_cpu v_peak < <(measure "$runs" vips copy "$photo" "$work/vips.webp[Q=80]")
  row "vips copy [Q=80]" "$v_cpu" "$v_peak"
  echo "  ours / vips: cpu $(ratio "$ours_cpu" "$v_cpu"), peak $(ratio "$ours_peak" "$v_peak")"
fi
if command -v npm >/dev/null; then
  [[ -d "$here/bench/sharp/node_modules/sharp" ]] ||
    (cd "$here/bench/sharp" && npm install --no-audit --no-fund --no-package-lock >/dev/null 2>&1) || true
  if node -e "require('$here/bench/sharp/node_modules/sharp')" 2>/dev/null; then
    read -r s_cpu s_peak < <(measure "$runs" node "$here/bench/sharp/convert.js" "$photo" "$work/sharp.webp" 80)
    row "sharp webp q80" "$s_cpu" "$s_peak"
    echo "  ours / sharp: cpu $(ratio "$ours_cpu" "$s_cpu"), peak $(ratio "$ours_peak" "$s_peak")"
  fi
fi

echo "== the same JPEG to AVIF q70 (speed 6, 10-bit 4:4:4, quantizer 33, alpha 30) =="
unset VIPS_CONCURRENCY
read -r a_cpu a_peak < <(measure 1 "$bin/convert_bench" "$photo" "$work/ours.avif" 70 avif)
row "ours (convert_bench avif)" "$a_cpu" "$a_peak"
if command -v avifenc >/dev/null; then
  read -r e_cpu e_peak < <(measure 1 avifenc -s 6 -d 10 -y 444 -r full --cicp 1/13/6 --min 33 --max 33 \
    --minalpha 30 --maxalpha 30 -j "$(nproc)" "$photo" "$work/avifenc.avif")
  row "avifenc" "$e_cpu" "$e_peak"
  echo "  ours / avifenc: peak $(ratio "$a_peak" "$e_peak")"
fi

echo "== engine =="
"$bin/engine_bench" idle 5
for w in 1 8; do "$bin/engine_bench" throughput "${FILES:-1000}" "$w"; done

app="$here/build/release/shell/birch_run"
if [[ -x "$app" ]] && command -v xvfb-run >/dev/null; then
  echo "== the application's main process, idle for 20 s =="
  mkdir -p "$work/app/home" "$work/app/run" "$work/app/data"
  chmod 700 "$work/app/run"
  HOME="$work/app/home" XDG_RUNTIME_DIR="$work/app/run" QUILL_MAT_DATA_DIR="$work/app/data" \
    xvfb-run -a -s "-screen 0 1280x800x24" sh -c '"$1" >/dev/null 2>&1 & pid=$!; sleep 20
      grep -E "VmRSS" /proc/$pid/status; kill $pid; wait $pid' sh "$app" || true
fi
