#!/usr/bin/env bash
# Checks that connector/'s includes run one way: a file in a layer's folder includes
# headers of its own layer or of the layers below it, always by their path below
# connector/ ("base/context.hpp"). The layers, lowest first, are listed below; a
# folder that is not one of them is reported too, so that nothing goes unchecked.
# Usage: scripts/check-layers.sh [connector-dir]
set -u
dir=${1:-"$(dirname "$0")/../connector"}
layers=(base codecs upstream link operator)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
report() { echo "$1" >&2; bad=1; }

for sub in "$dir"/*/; do
  name=$(basename "$sub")
  [ "$(rank "$name")" -ge 0 ] || report "connector/$name/: not a known layer (${layers[*]})"
done

while IFS= read -r -d '' file; do
  rel=${file#"$dir"/}
  case $rel in
    */*) own=$(rank "${rel%%/*}") ;;
    *) own=${#layers[@]} ;;  # the entry point sits above every layer
  esac
  while IFS=: read -r line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    case $target in
      */*)
        layer=${target%%/*}
        r=$(rank "$layer")
        if [ "$r" -lt 0 ]; then
          report "connector/$rel:$line: includes \"$target\", outside the layers"
        elif [ "$r" -gt "$own" ]; then
          report "connector/$rel:$line: includes \"$target\", a layer above its own"
        elif [ ! -f "$dir/$target" ]; then
          report "connector/$rel:$line: includes \"$target\", which does not exist"
        fi
        ;;
      *) report "connector/$rel:$line: includes \"$target\" without its layer's folder" ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find "$dir" -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0)

[ "$bad" -eq 0 ] && echo "connector/: includes run one way (${layers[*]})"
exit "$bad"
