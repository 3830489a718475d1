#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils pkg-config
  clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev fonts-ipafont-gothic
  xvfb xauth openbox xdotool libxcb1-dev libx11-dev libxtst-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
)
# Wine runs the Windows DLL's own programs in the cross builds' tests: wine32
# (from Debian's i386 architecture) those of the 32-bit tree, and wine64 those
# of the 64-bit one. Nothing they only recommend is needed. wine32 is
# installed even where this machine runs no 32-bit programs: the 32-bit tests
# find that out through it and skip themselves.
wine_packages=(wine wine64 wine32:i386)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Installs those of the given packages that are not installed yet.
install_missing() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
install_missing "${wine_packages[@]}"
