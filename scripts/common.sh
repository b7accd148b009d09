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

# A 32-bit prefix of the build's own, kept quiet and fast: one persistent
# wineserver serves every process of the run.
setup_wine() {
  export WINEPREFIX="$BUILD_DIR/wineprefix"
  export WINEARCH=win32
  export WINEDEBUG=-all
  # The stand-in service beside the test hosts replaces Wine's own vssapi.
  export WINEDLLOVERRIDES="vssapi=n;mscoree,mshtml="
  # The registry files appear only when the wineserver saves them, so a
  # marker of our own says the prefix is complete; it holds the settings
  # version, so that an older prefix gets newer settings.
  local marker="$WINEPREFIX/.vssshare-prefix-ready" settings=winxp-1
  if [ ! -f "$marker" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
  fi
  if [ "$(cat "$marker" 2>/dev/null)" != "$settings" ]; then
    # Wine reports Windows 7 unless told otherwise; the library drives the
    # shadow copy service only on Windows XP.
    wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d winxp /f </dev/null >/dev/null 2>&1
    echo "$settings" >"$marker"
  fi
  # Started here, detached from the caller's pipes: a wineserver or a Wine
  # service started by the first test program would inherit CTest's output
  # pipe and keep CTest waiting for ever.
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}
