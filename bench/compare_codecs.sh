#!/usr/bin/env bash
# Whole-process comparison of our image path with the reference tools, on one 12-megapixel
# photo-like JPEG, plus the engine's and the application's own figures. Each pair of commands
# runs RUNS times (default 7), interleaved (ours first on odd runs, the peer first on even ones,
# so drifting load on the machine falls on both alike), each under /usr/bin/time; for each side
# the median and the spread (min..max) of wall time, CPU (user + system) and peak resident size
# are printed, with the ratio of the medians.
#   ours:     build/release/bench/convert_bench in.jpg out.webp 80       (one libvips thread)
#   cwebp:    cwebp -q 80 in.jpg -o out.webp                            (Debian package webp)
#   vips:     vips copy in.jpg out.webp[Q=80]                            (libvips-tools)
#   sharp:    node bench/sharp/convert.js in.jpg out.webp 80             (npm, under bench/sharp only)
#   AVIF:     convert_bench ... 70 avif against avifenc at the same settings: colour quantizer 34
#             (what quality 70 maps to), alpha 30, speed 6, 10-bit 4:4:4, and the same thread count
#             (the processors the process may use), at the machine's width and pinned to 4 cores
#   engine:   engine_bench idle, and engine_bench throughput / fair (see engine_bench.cpp)
#   app:      PSS of birch_run and its WebKit processes after 20 s idle (under xvfb-run)
# Needs the release build (cmake --preset release && cmake --build --preset release).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$here/build/release/bench"
runs="${RUNS:-7}"
for p in convert_bench engine_bench transcode_bench; do
  [[ -x "$bin/$p" ]] || { echo "build the release preset first ($p missing)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
photo="${BENCH_PHOTO:-${TMPDIR:-/tmp}/birch-bench-photo-4000x3000.jpg}"
# transcode_bench makes the photo on its first run.
[[ -f "$photo" ]] || BENCH_PHOTO="$photo" "$bin/transcode_bench" --benchmark_filter=BM_Probe >/dev/null

# The processors a process may use, as the encoder counts them: its affinity, lowered to the
# control group's CPU quota.
usable_cpus() {
  python3 - <<'EOF'
import math, os
n = len(os.sched_getaffinity(0))
for quota_file, period_file in (("/sys/fs/cgroup/cpu.max", None),
                                ("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us")):
    try:
        if period_file:
            quota, period = open(quota_file).read().split()[0], open(period_file).read().split()[0]
        else:
            quota, period = open(quota_file).read().split()
        if quota not in ("max", "-1"):
            n = min(n, math.ceil(int(quota) / int(period)))
    except (OSError, ValueError):
        pass
print(max(1, n))
EOF
}

# One run: prints "wall cpu peak_MiB".
once() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  read -r e u s m <"$work/t"
  python3 -c "print($e, $u + $s, $m / 1024)"
}

# pair NAME_A NAME_B: runs the commands in the arrays A and B `runs` times each, interleaved.
pair() {
  local i
  : >"$work/a.txt"
  : >"$work/b.txt"
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      once "${A[@]}" >>"$work/a.txt"
      once "${B[@]}" >>"$work/b.txt"
    else
      once "${B[@]}" >>"$work/b.txt"
      once "${A[@]}" >>"$work/a.txt"
    fi
  done
  python3 - "$1" "$2" "$work/a.txt" "$work/b.txt" <<'EOF'
import statistics, sys
name_a, name_b, file_a, file_b = sys.argv[1:]
def load(path):
    return list(zip(*[map(float, line.split()) for line in open(path) if line.strip()]))
a, b = load(file_a), load(file_b)
for name, cols in ((name_a, a), (name_b, b)):
    parts = [f"{label} {statistics.median(c):7.3f} ({min(c):.3f}..{max(c):.3f}){unit}"
             for label, c, unit in zip(("wall", "cpu", "peak"), cols, (" s", " s", " MiB"))]
    print(f"{name:<28} " + "   ".join(parts))
ratios = [statistics.median(x) / statistics.median(y) for x, y in zip(a, b)]
print(f"  {name_a} / {name_b}: wall {ratios[0]:.2f}, cpu {ratios[1]:.2f}, peak {ratios[2]:.2f}"
      f"  (medians of {len(a[0])} interleaved runs)")
EOF
}

export VIPS_CONCURRENCY=1
if command -v vips >/dev/null; then
  # What libvips and its loader modules hold once started, before any pixel: part of our peak
  # and of `vips copy`'s, not of cwebp's.
  read -r _ _ base_peak < <(once vips --version)
  printf '%-34s peak %6.1f MiB\n' "libvips start-up (vips --version)" "$base_peak"
fi
echo "== one 12 MP JPEG to WebP q80, one thread =="
A=("$bin/convert_bench" "$photo" "$work/ours.webp" 80)
if command -v cwebp >/dev/null; then
  B=(cwebp -quiet -q 80 "$photo" -o "$work/cwebp.webp")
  pair "ours (convert_bench)" "cwebp -q 80"
  echo "  same bytes: $(cmp -s "$work/ours.webp" "$work/cwebp.webp" && echo yes || echo no)"
fi
if command -v vips >/dev/null; then
  B=(vips copy "$photo" "$work/vips.webp[Q=80]")
  pair "ours (convert_bench)" "vips copy [Q=80]"
fi
if command -v npm >/dev/null; then
  want="$(python3 -c "import json; print(json.load(open('$here/bench/sharp/package.json'))['dependencies']['sharp'])")"
  have="$(node -p "require('$here/bench/sharp/node_modules/sharp/package.json').version" 2>/dev/null || true)"
  [[ "$have" == "$want" ]] ||
    (cd "$here/bench/sharp" && npm install --no-audit --no-fund --no-package-lock >/dev/null 2>&1) || true
  if node -e "require('$here/bench/sharp/node_modules/sharp')" 2>/dev/null; then
    B=(node "$here/bench/sharp/convert.js" "$photo" "$work/sharp.webp" 80)
    pair "ours (convert_bench)" "sharp $want webp q80"
  fi
fi
unset VIPS_CONCURRENCY

avif_pair() {
  local threads="$1"
  shift
  A=("$@" "$bin/convert_bench" "$photo" "$work/ours.avif" 70 avif)
  B=("$@" avifenc -c aom -s 6 -d 10 -y 444 -r full --cicp 1/13/6 --min 34 --max 34 --minalpha 30 --maxalpha 30 --ignore-exif --ignore-xmp --ignore-icc
    -j "$threads" "$photo" "$work/avifenc.avif")
  pair "ours (convert_bench avif)" "avifenc -j $threads"
  echo "  same bytes: $(cmp -s "$work/ours.avif" "$work/avifenc.avif" && echo yes || echo no)"
}
if command -v avifenc >/dev/null; then
  threads="$(usable_cpus)"
  echo "== the same JPEG to AVIF q70 (quantizer 34, alpha 30, speed 6, 10-bit 4:4:4), $threads threads =="
  avif_pair "$threads"
  if ((threads > 4)) && command -v taskset >/dev/null; then
    echo "== the same, both pinned to 4 cores (taskset -c 0-3) =="
    avif_pair 4 taskset -c 0-3
  fi
fi

echo "== engine =="
"$bin/engine_bench" idle 5
for w in 1 8; do "$bin/engine_bench" throughput "${FILES:-1000}" "$w"; done
"$bin/engine_bench" fair "${FAIR_FILES:-300}" "${FAIR_ROUNDS:-3}"

app="$here/build/release/shell/birch_run"
if [[ -x "$app" ]] && command -v xvfb-run >/dev/null; then
  echo "== the application idle for 20 s: PSS of its process and every process below it (WebKit) =="
  mkdir -p "$work/app/home" "$work/app/run" "$work/app/data"
  chmod 700 "$work/app/run"
  HOME="$work/app/home" XDG_RUNTIME_DIR="$work/app/run" QUILL_MAT_DATA_DIR="$work/app/data" \
    xvfb-run -a -s "-screen 0 1280x800x24" sh -c '"$1" >/dev/null 2>&1 & pid=$!; sleep 20
      python3 "$2" $pid; kill $pid; wait $pid' sh "$app" "$here/bench/pss_tree.py" || true
fi
