#!/usr/bin/env bash
# Installs what building, running and testing Kestro needs on Debian 12.
set -euo pipefail
packages=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev libgl-dev libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xdotool xclip trayer imagemagick x11-utils x11-xserver-utils fonts-dejavu-core
  openbox qt6-gtk-platformtheme dbus dbus-x11 libglib2.0-bin libxcb1-dev
  qt6-wayland sway wtype libwayland-dev wayland-protocols
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  iproute2 procps util-linux socat
  desktop-file-utils appstream dpkg-dev file libcap2-bin man-db
  clang libclang-rt-14-dev
  clang-format-14 clang-tidy-14
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
