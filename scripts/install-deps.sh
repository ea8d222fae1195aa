#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, and nothing that is already there.
# Run as root, or as a user with sudo.
set -euo pipefail

packages=(cmake make g++ googletest libasio-dev g++-mingw-w64-i686 gcc-mingw-w64-i686
          wine wine32:i386 wine64 fonts-wine xvfb xauth imagemagick python3 python3-numpy
          clang libclang-rt-14-dev zip unzip libbiosig-dev libedf-dev
          edfbrowser python3-mne iproute2)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
