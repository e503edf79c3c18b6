#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Non-interactive and idempotent: packages already present cost nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  # libraries
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-date-time-dev libboost-regex-dev libboost-locale-dev
  libboost-serialization-dev libboost-random-dev
  libssl-dev zlib1g-dev libminizip-dev libcurl4-openssl-dev libjsoncpp-dev
  libwebsocketpp-dev liblog4cxx-dev libapr1-dev libaprutil1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libsndfile1-dev libsdl2-dev
  # proxy auto-configuration (PAC scripts, WPAD) for the web plug-ins, with its JavaScript runner
  libproxy-dev libproxy1-plugin-webkit
  # login sessions (console user, session changes)
  libsystemd-dev
  # the update service's unit (systemctl, systemd-analyze verify in its tests)
  systemd
  # user-interface bundle: strings transform and schema checks
  xsltproc libxml2-dev
  # page script tests
  nodejs node-jsdom
  # headless runs and test tools
  xvfb xauth imagemagick xdotool x11-utils dbus-x11 sox curl openssl zip unzip
  # the tray test: a private session bus and gdbus
  dbus-daemon libglib2.0-bin
  # the COM layer's script client (python3 over the session bus)
  python3-gi gir1.2-glib-2.0
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
