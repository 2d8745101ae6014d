#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# One list, kept here; quick when everything is already installed.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the unit links
  libconfig++-dev libconfig-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libopencv-dev
  libssl-dev
  libboost-dev libboost-system-dev
  libjansson-dev rapidjson-dev
  libeigen3-dev libinih-dev
  libasound2-dev libdrm-dev librtmp-dev
  # benchmark peer of the RTSP server (bench/rtsp_server)
  libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev
  # tools the tests use as real peers and for their sandboxes
  ffmpeg openssl socat iproute2 e2fsprogs util-linux mount kmod python3
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # board services: dhcpd config check, DHCP client, ifconfig/route
  isc-dhcp-server udhcpc net-tools
  # storage: partitioning and file-system tools run on loop images
  parted fdisk dosfstools exfatprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root (or install them) and try again" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
