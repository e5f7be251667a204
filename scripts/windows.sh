#!/usr/bin/env bash
# Builds chatvault.dll for Windows x64 with mingw-w64, checks what it exports
# and imports, and runs the Windows test programs under Wine. Installs
# missing Debian packages first; OpenSSL's libcrypto for the target is built
# once per build tree (build-win/openssl) and reused.
# Usage: scripts/windows.sh [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-win}
started=$SECONDS

scripts/ensure-packages.sh cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 googletest

echo "== OpenSSL libcrypto for Windows x64 (once per build tree)"
openssl_started=$SECONDS
scripts/windows-openssl.sh "$build"
echo "   $build/openssl/prefix/lib/libcrypto.a ($((SECONDS - openssl_started)) s)"

echo "== Build (mingw-w64, Windows x64)"
prefix=$(realpath "$build")/openssl/prefix
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DLIB_EAY="$prefix/lib/libcrypto.a" -DCHATVAULT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

echo "== What chatvault.dll exports and imports"
dll="$build/chatvault.dll"
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' <<<"$dump" | sort)
echo "exports: $(echo $exports)"
if [ "$exports" != "$(printf '%s\n' pluginLoad pluginUnload queryPlugInfo)" ]; then
  echo "chatvault.dll must export exactly queryPlugInfo, pluginLoad and pluginUnload" >&2
  exit 1
fi
dlls=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u)
echo "imports from: $(echo $dlls)"
# Windows system DLLs only: nothing that a Windows installation lacks.
for name in $dlls; do
  case "$name" in
    kernel32.dll | advapi32.dll | crypt32.dll | msvcrt.dll | bcrypt.dll | ws2_32.dll | user32.dll | gdi32.dll) ;;
    *) echo "chatvault.dll imports $name, which is not a Windows system DLL" >&2; exit 1 ;;
  esac
done
# The platform functions, each from its DLL.
imports_of() { awk -v dll="$1" '/DLL Name:/ {on = tolower($3) == dll; next} on && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' <<<"$dump"; }
for want in crypt32.dll:CryptBinaryToStringW crypt32.dll:CryptStringToBinaryW advapi32.dll:SystemFunction036 \
  msvcrt.dll:_time64; do
  if ! imports_of "${want%%:*}" | grep -qx "${want#*:}"; then
    echo "chatvault.dll does not import ${want#*:} from ${want%%:*}" >&2
    exit 1
  fi
  echo "   ${want#*:} from ${want%%:*}"
done

echo "== Tests under Wine"
# A throwaway Wine prefix inside the build tree; its server stops at the end,
# whatever happens.
export WINEPREFIX="$(realpath "$build")/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver
stop_wine() { WINEPREFIX="$WINEPREFIX" "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
wine_started=$SECONDS
/usr/lib/wine/wine64 cmd /c exit 0 >/dev/null 2>&1 || true
echo "   Wine prefix ready ($((SECONDS - wine_started)) s)"
tests_started=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=$?
grep -hE '^\[  PASSED  \]|^\[  FAILED  \]|^\[==========\] [0-9]+ tests? from' "$build/Testing/Temporary/LastTest.log" || true
echo "   tests under Wine: $((SECONDS - tests_started)) s; the whole Windows part: $((SECONDS - started)) s"
exit $status
