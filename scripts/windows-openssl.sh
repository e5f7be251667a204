#!/usr/bin/env bash
# Builds a static OpenSSL libcrypto for Windows x64 (mingw-w64) from Debian's
# openssl source package, once per build tree.
# Usage: scripts/windows-openssl.sh BUILD_DIR
# Result: BUILD_DIR/openssl/prefix/{include,lib/libcrypto.a}. A second run
# with the library in place does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath -m "$1")
root="$build_dir/openssl"
prefix="$root/prefix"
if [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/opensslv.h" ]; then
  exit 0
fi
mkdir -p "$root"

# The orig tarball of Debian's source package. A deb-src entry is added for
# the suites the machine already uses, once.
tarball=$(ls "$root"/openssl_*.orig.tar.gz 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$tarball" ]; then
  sources=/etc/apt/sources.list.d/chatvault-deb-src.sources
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO tee "$sources" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
  # The newest version's .dsc is sometimes not served while its orig tarball
  # is; the tarball alone is all this build needs.
  (cd "$root" && apt-get source --download-only -qq openssl >/dev/null 2>&1) || true
  tarball=$(ls "$root"/openssl_*.orig.tar.gz 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$tarball" ]; then
    echo "windows-openssl: could not fetch Debian's openssl source package" >&2
    exit 1
  fi
fi

src="$root/src"
rm -rf "$src"
mkdir -p "$src"
tar -xzf "$tarball" -C "$src" --strip-components=1

# Only libcrypto, without the parts the plug-in and the host never use.
# Assembly stays off: the big-number code is C on every platform this way.
(
  cd "$src"
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib \
    no-shared no-asm no-engine no-module no-legacy no-tests \
    no-comp no-srp no-ct no-ocsp no-cms no-ts no-async no-autoload-config no-ui-console >"$root/build.log"
  jobs=$(nproc 2>/dev/null || echo 2)
  # libcrypto.a alone: libssl is not needed.
  make -s -j "$jobs" build_generated >>"$root/build.log" 2>&1
  make -s -j "$jobs" libcrypto.a >>"$root/build.log" 2>&1
) || { echo "windows-openssl: the build failed, see $root/build.log" >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp "$src/libcrypto.a" "$prefix/lib/"
cp -r "$src/include/openssl" "$prefix/include/"
rm -rf "$src"
