#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, on
# Debian 12 (bookworm) or 13 (trixie).
#
#   scripts/install-deps.sh           everything, the virtual machine's packages included
#   scripts/install-deps.sh --no-vm   everything but the virtual machine's packages
#                                     (the Debian 13 root of scripts/debian13.sh)
#   scripts/install-deps.sh --vm      the virtual machine's packages alone (Tests/gadget/vm.sh)
#   scripts/install-deps.sh --list [--no-vm|--vm]
#                                     prints the packages it would install on this machine
#
# Each entry below is a package, or alternatives separated by "|", the first
# of which apt offers here is taken; "name>=version" takes name only from
# that version on. So the names come from what apt offers on the machine, not
# from a table of releases. If an entry has no candidate even after
# `apt-get update`, the script names it and the release it runs on and exits 1
# before installing anything.
#
# Idempotent: packages already present are skipped; apt-get update and install
# run only when something is missing (or apt's lists do not know a package
# yet, as on a fresh machine).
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
  # Liberation 2: Debian 12 has it as fonts-liberation2 (its fonts-liberation
  # is Liberation 1); from Debian 13 on fonts-liberation is Liberation 2 and
  # fonts-liberation2 a transitional package.
  'fonts-liberation>=1:2|fonts-liberation2' fonts-noto-cjk fonts-droid-fallback
  xvfb xauth xdotool x11-utils
  xserver-xorg-core xserver-xorg-video-dummy openbox xsettingsd x11-xserver-utils
  desktop-file-utils appstream
  # udevadm (udev verify from Debian 13 on).
  udev
  # The release's default clang and its runtime (sanitizers, libFuzzer).
  clang libclang-rt-dev
  debhelper help2man lintian
  # The Debian 13 leg of scripts/test.sh makes its root with it.
  debootstrap
)
# The virtual machine with a real USB stack (Tests/gadget/vm.sh).
vm_packages=(qemu-system-x86 busybox-static udev xz-utils)

usage() { sed -n '5,10p' "$0" | sed 's/^#  *//' >&2; exit 2; }
list=0 group=all
for arg in "$@"; do
  case $arg in
    --list) list=1 ;;
    --vm) group=vm ;;
    --no-vm) group=no-vm ;;
    *) usage ;;
  esac
done
case $group in
  all) entries=("${packages[@]}" "${vm_packages[@]}") ;;
  vm) entries=("${vm_packages[@]}") ;;
  no-vm) entries=("${packages[@]}") ;;
esac

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

release() { (. /etc/os-release && echo "${PRETTY_NAME:-$ID $VERSION_ID}") 2> /dev/null || echo "this system (no /etc/os-release)"; }

# resolve: sets chosen (one package per entry), unresolved (entries without
# a candidate) and missing (chosen packages not installed).
resolve() {
  local names=() alts=() e alt
  for e in "${entries[@]}"; do
    IFS='|' read -ra alts <<< "$e"
    for alt in "${alts[@]}"; do names+=("${alt%%>=*}"); done
  done
  declare -gA candidate=() installed=()
  local name version
  while read -r name version; do candidate[$name]=$version; done < <(
    apt-cache policy "${names[@]}" 2> /dev/null | awk '
      /^[^ ]/ { sub(/:$/, ""); name = $0 }
      /^  Candidate:/ && $2 != "(none)" { print name, $2 }')
  while read -r name version; do installed[$name]=1; done < <(
    dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${names[@]}" 2> /dev/null | awk '$2 == "ii" { print $1, 1 }')
  chosen=() unresolved=() missing=()
  local pick min
  for e in "${entries[@]}"; do
    IFS='|' read -ra alts <<< "$e"
    pick=
    for alt in "${alts[@]}"; do
      name=${alt%%>=*} min=
      [ "$name" = "$alt" ] || min=${alt#*>=}
      version=${candidate[$name]:-}
      [ -n "$version" ] || continue
      [ -z "$min" ] || dpkg --compare-versions "$version" ge "$min" || continue
      pick=$name
      break
    done
    if [ -z "$pick" ]; then
      unresolved+=("$e")
      continue
    fi
    chosen+=("$pick")
    [ -n "${installed[$pick]:-}" ] || missing+=("$pick")
  done
}

describe() {   # describe ENTRY: how a person would read it
  local e=$1
  e=${e//|/ or }
  while [[ $e =~ ([a-z0-9.+-]+)\>=([^ ]+) ]]; do
    e=${e/"${BASH_REMATCH[0]}"/"${BASH_REMATCH[1]} (>= ${BASH_REMATCH[2]})"}
  done
  echo "$e"
}

resolve
if [ ${#unresolved[@]} -gt 0 ] || { [ $list -eq 0 ] && [ ${#missing[@]} -gt 0 ]; }; then
  # Stale or empty lists (a fresh machine, a new root) know too little.
  echo "install-deps: apt-get update" >&2
  $SUDO apt-get update -qq >&2
  resolve
fi
if [ ${#unresolved[@]} -gt 0 ]; then
  for e in "${unresolved[@]}"; do
    echo "install-deps: apt offers no package $(describe "$e") on $(release)" >&2
  done
  echo "install-deps: nothing installed" >&2
  exit 1
fi

if [ $list -eq 1 ]; then
  printf '%s\n' "${chosen[@]}" | awk '!seen[$0]++'
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "Installing on $(release): ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
