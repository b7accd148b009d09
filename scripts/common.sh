# Shared by the scripts: installs what the build needs and sets up Wine.
# Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the cross compiler, CMake and 32-bit Wine when any is missing.
ensure_tools() {
  local missing=()
  command -v i686-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-i686)
  command -v i686-w64-mingw32-dlltool >/dev/null || missing+=(binutils-mingw-w64-i686)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v llvm-dlltool >/dev/null || missing+=(llvm)
  command -v zip >/dev/null || missing+=(zip)
  # scripts/check-reproducible copies the sources git knows of.
  command -v git >/dev/null || missing+=(git)
  # clang-cl and lld-link build the MSVC-style hosts of the package tests.
  ls /usr/lib/llvm-*/bin/clang-cl >/dev/null 2>&1 || missing+=(clang)
  command -v lld-link >/dev/null || ls /usr/lib/llvm-*/bin/lld-link >/dev/null 2>&1 || missing+=(lld)
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
  if ! command -v wine >/dev/null || ! dpkg -s wine32:i386 >/dev/null 2>&1; then
    missing+=(wine wine32:i386)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-i686-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$BUILD_DIR/install" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# Wine for the build: 32-bit, quiet, the stand-in service instead of Wine's own.
wine_environment() {
  export WINEARCH=win32
  export WINEDEBUG=-all
  # The stand-in service beside the test hosts replaces Wine's own vssapi.
  export WINEDLLOVERRIDES="vssapi=n;mscoree,mshtml="
}

# Every prefix of the build is a copy of one template, booted once: a boot
# takes seconds, a copy a fraction of one. Each prefix has a wineserver of
# its own, so named objects and DOS devices ("0:") are never shared between
# prefixes.
WINE_DIR="$BUILD_DIR/wine"
WINE_TEMPLATE="$WINE_DIR/template"

# Makes the template in $WINE_TEMPLATE, once. The registry files appear only
# when the wineserver saves them, so a marker of our own says the prefix is
# complete; it holds the settings version, so that an older prefix gets newer
# settings. Every change writes a new stamp, which the copies compare with
# theirs. The template's wineserver is gone before the lock is released: a
# copy is only ever taken of a prefix no server is writing.
setup_wine_template() {
  local marker="$WINE_TEMPLATE/.vssshare-prefix-ready" stamp="$WINE_TEMPLATE/.vssshare-template-stamp"
  local settings=winxp-1
  wine_environment
  if [ "$(cat "$marker" 2>/dev/null)" = "$settings" ] && [ -f "$stamp" ]; then return 0; fi
  mkdir -p "$WINE_DIR"
  (
    flock -x 9
    [ "$(cat "$marker" 2>/dev/null)" = "$settings" ] && [ -f "$stamp" ] && exit 0
    export WINEPREFIX="$WINE_TEMPLATE"
    if [ ! -f "$marker" ]; then
      echo "Creating the Wine prefix template in $WINEPREFIX" >&2
      # What an interrupted boot left.
      [ -d "$WINEPREFIX" ] && wineserver -k </dev/null >/dev/null 2>&1 || true
      rm -rf "$WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wineboot -i </dev/null >/dev/null 2>&1 || true
    fi
    # Wine reports Windows 7 unless told otherwise; the library drives the
    # shadow copy service only on Windows XP.
    wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d winxp /f </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1 || true
    echo "$settings" >"$marker"
    date +%s.%N >"$stamp"
  ) 9>"$WINE_DIR/template.lock"
}

# Points WINEPREFIX at the build's prefix NAME under $WINE_DIR, a copy of the
# template made afresh when the template changed, and starts its wineserver.
use_wine_prefix() {
  local name=$1
  setup_wine_template
  export WINEPREFIX="$WINE_DIR/$name"
  (
    # One user of the prefix at a time copies it; the template is not
    # remade while it is being copied.
    flock -x 8
    if ! cmp -s "$WINE_TEMPLATE/.vssshare-template-stamp" "$WINEPREFIX/.vssshare-template-stamp"; then
      if [ -d "$WINEPREFIX" ]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
      fi
      flock -s 9
      rm -rf "$WINEPREFIX" "$WINEPREFIX.new"
      cp -a "$WINE_TEMPLATE" "$WINEPREFIX.new"
      mv "$WINEPREFIX.new" "$WINEPREFIX"
    fi
  ) 8>"$WINE_DIR/$name.lock" 9>"$WINE_DIR/template.lock"
  # Started here, detached from the caller's pipes: a wineserver or a Wine
  # service started by the first test program would inherit CTest's output
  # pipe and keep CTest waiting for ever. `wineserver -p` fails when the
  # prefix's server already runs, and then nothing needs starting.
  if wineserver -p </dev/null >/dev/null 2>&1; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  fi
}

# The prefix of the scripts that run Wine outside the test suite (demo,
# stress, benchmark): one of its own, so that they can run beside the suite.
setup_wine() {
  use_wine_prefix run
}

# Stops the wineservers of the test slots' prefixes.
stop_slot_wineservers() {
  local prefix
  for prefix in "$WINE_DIR"/slot-*/; do
    [ -d "$prefix" ] || continue
    WINEPREFIX="${prefix%/}" wineserver -k </dev/null >/dev/null 2>&1 || true
  done
}
