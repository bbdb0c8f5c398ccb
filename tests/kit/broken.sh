#!/usr/bin/env bash
# tests/kit/broken.sh NAME [OPTION...]: one row of tests/kit/broken.tsv. Copies the kit
# (deploy/, .yamllint, scripts/image.sh) to a scratch folder, breaks it as the row says, and
# runs the row's check of scripts/check-deploy.sh on the copy (OPTIONs go to it: the real
# connector for the checks that start one). Passes when the check fails with the row's message.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
name=${1:?usage: tests/kit/broken.sh NAME [OPTION...]}
shift
fail() { printf 'broken: %s: %s\n' "$name" "$*" >&2; exit 1; }

# The row's fields, with their escapes (\n, \t, \\) undone, each in a file of its own.
fields=$(mktemp -d)
trap 'rm -rf "$fields"' EXIT
python3 - "$here/broken.tsv" "$name" "$fields" <<'PY' || fail "no such row in tests/kit/broken.tsv"
import codecs, sys
table, name, out = sys.argv[1:4]
for line in open(table, encoding="ascii"):
    cells = line.rstrip("\n").split("\t")
    if cells[0] != name:
        continue
    if len(cells) != 6 or not cells[5]:
        sys.exit(f"row {name} needs 6 fields and a message")
    for i, cell in enumerate(cells):
        with open(f"{out}/{i}", "w") as f:
            f.write(codecs.decode(cell, "unicode_escape"))
    sys.exit(0)
sys.exit(1)
PY
check=$(<"$fields/1") file=$(<"$fields/2") message=$(<"$fields/5")

copy=$(mktemp -d)
trap 'rm -rf "$fields" "$copy"' EXIT
mkdir -p "$copy/scripts"
cp -r "$root/deploy" "$copy/deploy"
cp "$root/.yamllint" "$copy/.yamllint"
cp "$root/scripts/image.sh" "$copy/scripts/image.sh"

# OLD must be in FILE exactly once: a row whose text the kit no longer holds fails here rather
# than check an unbroken copy.
python3 - "$copy/$file" "$fields/3" "$fields/4" <<'PY' || fail "cannot break $file as the row says"
import sys
path, old, new = sys.argv[1], open(sys.argv[2]).read(), open(sys.argv[3]).read()
text = open(path).read()
n = text.count(old)
if n != 1:
    sys.exit(f"the text to replace is in {path} {n} times, not once: {old!r}")
open(path, "w").write(text.replace(old, new))
PY

status=0
out=$(bash "$root/scripts/check-deploy.sh" --root "$copy" "$@" "$check" 2>&1) || status=$?
printf '%s\n' "$out"
[[ $status != 0 ]] || fail "the $check check passed on a copy broken in $file"
grep -Eq -- "check-deploy: $message" <<<"$out" || fail "the $check check failed without the message: $message"
echo "broken: $name: the $check check failed as it must"
