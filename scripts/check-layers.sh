#!/usr/bin/env bash
# Fails when a file in src/ includes a folder above its own layer, or when an
# operating-system header is included outside src/platform.
# Layers, lowest first; a folder may include itself and any folder before it.
set -euo pipefail
cd "$(dirname "$0")/../src"

layers=(platform util keyagree hostlink session message ui flow plugin)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
while IFS= read -r file; do
  own=${file%%/*}
  own_rank=$(rank "$own")
  if [ "$own_rank" -lt 0 ]; then
    echo "$file: folder '$own' is not a known layer"
    bad=1
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"/]+)\/.*/\1/' <<<"$line")
    [ "$target" = "$line" ] && continue   # no folder in the include
    [ "$target" = chatvault ] && continue # the public headers
    target_rank=$(rank "$target")
    if [ "$target_rank" -lt 0 ] || [ "$target_rank" -gt "$own_rank" ]; then
      echo "$file: includes $target/ from layer $own ($line)"
      bad=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file" || true)
  if [ "$own" != platform ] &&
     grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(windows|wincrypt|dlfcn|unistd|pthread)\.h>|^[[:space:]]*#[[:space:]]*include[[:space:]]*<sys/' "$file"; then
    echo "$file: operating-system header outside platform/"
    bad=1
  fi
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

if [ "$bad" -ne 0 ]; then
  echo "Layering check failed: layers run ${layers[*]}"
  exit 1
fi
echo "Layering check passed: $(find . -name '*.h' -o -name '*.cpp' | wc -l) files, layers ${layers[*]}"
