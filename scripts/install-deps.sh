#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the program and the tests need.
# Idempotent: packages already present are skipped; apt runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  juce-modules-source
  libudev-dev libsystemd-dev
  libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libpng-dev libjpeg-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev
  dbus-daemon python3-dbusmock
  fonts-liberation2 fonts-noto-cjk fonts-droid-fallback
  xvfb xauth xdotool x11-utils
  xserver-xorg-core xserver-xorg-video-dummy openbox xsettingsd x11-xserver-utils
  desktop-file-utils appstream
  clang libclang-rt-14-dev
  debhelper help2man lintian
)
# The virtual machine with a real USB stack (Tests/gadget/vm.sh); it asks for
# this group alone with --vm.
vm_packages=(qemu-system-x86 busybox-static udev xz-utils)
case "${1:-}" in
  --list) printf '%s\n' "${packages[@]}" "${vm_packages[@]}"; exit 0 ;;
  --vm) packages=("${vm_packages[@]}") ;;
  *) packages+=("${vm_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
