#!/usr/bin/env bash
# `cmake --install` into a temporary prefix (with a temporary HOME, so nothing of the real user's
# is touched): the program, a valid desktop entry naming the installed program, every icon size,
# no autostart entry unless asked for, and the relocatable form an update package is made from.
set -euo pipefail
build="$1"
validate="$2"
id=org.birchrun.app

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset XDG_CONFIG_HOME BIRCH_AUTOSTART BIRCH_PACKAGE_TREE
mkdir -p "$HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix with space"
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/$id.desktop"
[[ -x "$prefix/bin/birch_run" ]] || fail "no bin/birch_run"
"$validate" "$entry" || fail "desktop-file-validate refused $entry"
grep -qxF "Exec=\"$prefix/bin/birch_run\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec= "$entry")"
grep -qxF "TryExec=$prefix/bin/birch_run" "$entry" || fail "TryExec does not name the installed program"
for n in 16 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${n}x${n}/apps/$id.png"
  [[ -s "$icon" ]] || fail "no ${n}x${n} icon"
done
[[ ! -e "$HOME/.config/autostart/$id.desktop" ]] || fail "autostart entry installed unasked"

BIRCH_AUTOSTART=1 cmake --install "$build" --prefix "$work/plain" >/dev/null
"$validate" "$HOME/.config/autostart/$id.desktop" || fail "autostart entry is not valid"
grep -qxF "Exec=$work/plain/bin/birch_run" "$HOME/.config/autostart/$id.desktop" || fail "autostart Exec"

BIRCH_PACKAGE_TREE=1 cmake --install "$build" --prefix "$work/tree" >/dev/null
"$validate" "$work/tree/share/applications/$id.desktop" || fail "package tree entry is not valid"
grep -qxF "Exec=birch_run" "$work/tree/share/applications/$id.desktop" || fail "package tree keeps the bare name"
echo "install ok"
