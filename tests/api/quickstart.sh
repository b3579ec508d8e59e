#!/usr/bin/env bash
# The quick-start example as the README runs it: its repository is sound and
# git's own log shows both commits, newest first.
set -euo pipefail
example=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
"$example" "$work/quickstart.git" >"$work/out.txt"
git -C "$work/quickstart.git" fsck --strict --no-progress
subjects=$(git -C "$work/quickstart.git" log --format=%s main)
[ "$subjects" = $'Second commit\nFirst commit' ] || { echo "unexpected log: $subjects"; exit 1; }
[ "$(git -C "$work/quickstart.git" rev-parse main)" = "$(git -C "$work/quickstart.git" rev-parse main-backup)" ]
grep -q "second notes" "$work/out.txt"
echo "quick-start repository checked"
