#!/usr/bin/env bash
# The update package is named for the machine it is built on: `make package` on a machine whose
# `uname -m` reports another architecture names (and so signs) the package for that one, and the
# machine names of the same architecture give the same platform.
set -euo pipefail
src="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A uname that reports $FAKE_MACHINE as the machine and otherwise answers as the real one.
mkdir "$work/bin"
real_uname="$(command -v uname)"
cat > "$work/bin/uname" <<SH
#!/bin/sh
[ "\$1" = "-m" ] && { echo "\$FAKE_MACHINE"; exit 0; }
exec "$real_uname" "\$@"
SH
chmod +x "$work/bin/uname"

version="$(awk '/^project.birch_run VERSION/ {print $3}' "$src/CMakeLists.txt")"
while read -r machine platform; do
  got="$(FAKE_MACHINE="$machine" PATH="$work/bin:$PATH" "$src/scripts/release-platform")" ||
    fail "release-platform refused $machine"
  [[ "$got" == "$platform" ]] || fail "$machine gives $got, not $platform"
  made="$(FAKE_MACHINE="$machine" PATH="$work/bin:$PATH" make -s -n -C "$src" package SIGNING_KEY=/nonexistent)"
  grep -qF "birch_run-$version-$platform.tar.gz" <<<"$made" ||
    fail "on $machine make package names: $(grep -o 'birch_run-[^ ]*\.tar\.gz' <<<"$made" | head -1)"
done <<'TABLE'
x86_64 linux-x86_64
amd64 linux-x86_64
aarch64 linux-aarch64
arm64 linux-aarch64
riscv64 linux-riscv64
TABLE

# A machine name that is not a plain word would make a name the signing script refuses.
if FAKE_MACHINE='x/../y' PATH="$work/bin:$PATH" "$src/scripts/release-platform" >/dev/null 2>&1; then
  fail "release-platform accepted a machine name with a slash"
fi
# Asked about a given machine (the build's target processor), it ignores this one.
[[ "$("$src/scripts/release-platform" ARM64)" == linux-aarch64 ]] || fail "an explicit machine name"
echo "package names ok"
