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
  # scripts/check-doc-links, which the suite runs, checks the manual's links.
  command -v python3 >/dev/null || missing+=(python3)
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

# Every prefix of the build is made from one template, booted once: a boot
# takes seconds, making a prefix a fraction of one. Each prefix has a
# wineserver of its own, so named objects and DOS devices ("0:") are never
# shared between prefixes.
WINE_DIR="$BUILD_DIR/wine"
WINE_TEMPLATE="$WINE_DIR/template"
# The hashes of the files the prefixes share with the template, taken when
# the template was made (see check_wine_shared_files).
WINE_SHARED_SUMS="$WINE_DIR/template.shared.sha256"

# What a prefix shares with the template through hard links, as find(1)
# tests run from the prefix's folder: Wine's programs, libraries and data
# files under drive_c, nearly all of a prefix's 590 MB. Wine maps and reads
# them and writes them only when it updates a prefix for a newer Wine, which
# rewrites them in place; a prefix made here never updates itself (see
# make_wine_prefix), the template is made anew instead. Everything else is
# the prefix's own: its folders, so that what Wine and the tests make (files
# in Temp, the stand-in's fakevss-frozen, dosdevices/0:) is made in that
# prefix alone; the registry files, which the wineserver saves to a new file
# and renames; .update-timestamp, which every boot opens for writing; the
# symbolic links; and the small text files (ini, inf, hosts, ...), which
# Windows programs edit in place.
WINE_SHARED_FILES=(-path './drive_c/*' -type f '(' -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv'
  -o -iname '*.sys' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.ax' -o -iname '*.ds'
  -o -iname '*.tlb' -o -iname '*.vxd' -o -iname '*.com' -o -iname '*.nls' -o -iname '*.msstyles' ')')

# Makes the template in $WINE_TEMPLATE, once. The registry files appear only
# when the wineserver saves them, so a marker of our own says the prefix is
# complete; it holds the settings and the Wine it was made with. A template
# that differs is made anew, never changed in place: the prefixes share its
# files. Every template writes a new stamp, which the prefixes compare with
# theirs. The template's wineserver is gone before the shared files are
# hashed and the lock is released: a prefix is only ever made from a template
# no server is writing.
setup_wine_template() {
  local marker="$WINE_TEMPLATE/.vssshare-prefix-ready" stamp="$WINE_TEMPLATE/.vssshare-template-stamp"
  local settings
  wine_environment
  settings="winxp-1 $(wine --version)"
  if [ "$(cat "$marker" 2>/dev/null)" = "$settings" ] && [ -f "$stamp" ]; then return 0; fi
  mkdir -p "$WINE_DIR"
  (
    flock -x 9
    [ "$(cat "$marker" 2>/dev/null)" = "$settings" ] && [ -f "$stamp" ] && exit 0
    export WINEPREFIX="$WINE_TEMPLATE"
    echo "Creating the Wine prefix template in $WINEPREFIX" >&2
    # What an interrupted boot left, or an older template. Its prefixes keep
    # the files they share with it: removing a link leaves the others.
    [ -d "$WINEPREFIX" ] && wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$WINE_SHARED_SUMS"
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    # Wine reports Windows 7 unless told otherwise; the library drives the
    # shadow copy service only on Windows XP.
    wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d winxp /f </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1 || true
    (cd "$WINEPREFIX" && find . "${WINE_SHARED_FILES[@]}" -print0 | sort -z |
       xargs -0 sha256sum >"$WINE_SHARED_SUMS.new")
    mv "$WINE_SHARED_SUMS.new" "$WINE_SHARED_SUMS"
    echo "$settings" >"$marker"
    date +%s.%N >"$stamp"
  ) 9>"$WINE_DIR/template.lock"
}

# Makes the prefix $1 from the template: folders of its own, hard links of
# the shared files, copies of everything else (see WINE_SHARED_FILES).
make_wine_prefix() {
  local to=$1 own=(! -type d ! '(' "${WINE_SHARED_FILES[@]}" ')')
  # cp --link makes the folders and links every file and symbolic link; what
  # is not shared then gets a copy of its own in place of its link (removed
  # first: cp leaves a linked symbolic link as it is).
  cp -a --link "$WINE_TEMPLATE" "$to"
  (cd "$to" && find . "${own[@]}" -delete)
  (cd "$WINE_TEMPLATE" && find . "${own[@]}" -print0 | xargs -0 cp -a --parents -t "$to")
  # Wine updates a prefix whose timestamp is not its own (Wine's) by
  # rewriting its programs and libraries in place, here through the links,
  # into the template and every prefix. A newer Wine gets a new template.
  echo disable >"$to/.update-timestamp"
}

# Points WINEPREFIX at the build's prefix NAME under $WINE_DIR, made afresh
# from the template when the template changed, and starts its wineserver.
use_wine_prefix() {
  local name=$1
  setup_wine_template
  export WINEPREFIX="$WINE_DIR/$name"
  (
    # One user of the prefix at a time makes it; the template is not
    # remade while a prefix is being made from it.
    flock -x 8
    if ! cmp -s "$WINE_TEMPLATE/.vssshare-template-stamp" "$WINEPREFIX/.vssshare-template-stamp"; then
      if [ -d "$WINEPREFIX" ]; then
        wineserver -k </dev/null >/dev/null 2>&1 || true
        wineserver -w </dev/null >/dev/null 2>&1 || true
      fi
      flock -s 9
      rm -rf "$WINEPREFIX" "$WINEPREFIX.new"
      make_wine_prefix "$WINEPREFIX.new"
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

# Fails when a file the prefixes share with the template no longer has the
# content it had when the template was made: a prefix wrote through its hard
# link, into the template and every other prefix. Hashing the template's
# files checks every prefix, since their shared files are the same files.
# Then the next run makes the template and every prefix anew.
check_wine_shared_files() {
  local marker="$WINE_TEMPLATE/.vssshare-prefix-ready" status=0 parts
  [ -f "$marker" ] || return 0
  parts=$(mktemp -d)
  (
    flock -s 9
    if [ ! -s "$WINE_SHARED_SUMS" ]; then
      echo "wine: no hashes of the files shared with $WINE_TEMPLATE" >"$parts/missing"
      exit 1
    fi
    cd "$WINE_TEMPLATE"
    # In parallel: 590 MB take a few seconds in one process.
    split -e -n "r/$(nproc)" "$WINE_SHARED_SUMS" "$parts/sums."
    pids=()
    for part in "$parts"/sums.*; do
      sha256sum --check --quiet "$part" >"$part.out" 2>&1 &
      pids+=($!)
    done
    failed=0
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    exit "$failed"
  ) 9>"$WINE_DIR/template.lock" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "wine: the $(wc -l <"$WINE_SHARED_SUMS") files the prefixes share with the template are unchanged" >&2
  else
    cat "$parts"/missing "$parts"/sums.*.out 2>/dev/null | grep -v '^sha256sum: WARNING' >&2 || true
    echo "wine: a prefix wrote through a file it shares with the template;" \
      "the next run makes the template and every prefix anew" >&2
    (flock -x 9 && rm -f "$marker") 9>"$WINE_DIR/template.lock"
  fi
  rm -rf "$parts"
  return "$status"
}

# Stops the wineservers of the test slots' prefixes.
stop_slot_wineservers() {
  local prefix
  for prefix in "$WINE_DIR"/slot-*/; do
    [ -d "$prefix" ] || continue
    WINEPREFIX="${prefix%/}" wineserver -k </dev/null >/dev/null 2>&1 || true
  done
}
