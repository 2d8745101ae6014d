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
  # AI plug-in: OpenCV's detector files (CPU inference stand-in) and the
  # photograph its tests detect in (python3-skimage's sample images)
  opencv-data python3-skimage
  # AI plug-in benchmark: the MOTA/IDF1 script (bench/detrak_tracking)
  python3-numpy python3-scipy
  # hot-spot detector benchmark: the same steps in python3-opencv (bench/hotspot)
  python3-opencv
  # Merid credential store tests: an independent AES-256-GCM reader and writer
  python3-cryptography
  libssl-dev
  libboost-dev libboost-system-dev
  libjansson-dev rapidjson-dev
  libeigen3-dev libinih-dev
  libasound2-dev libdrm-dev librtmp-dev
  # benchmark peer of the RTSP server (bench/rtsp_server)
  libgstrtspserver-1.0-dev libgstreamer-plugins-base1.0-dev
  # tools the tests use as real peers and for their sandboxes
  ffmpeg openssl socat iproute2 e2fsprogs util-linux mount kmod python3
  # the test console driven as a person at a terminal (tests/board/app/console)
  tmux
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # board services: dhcpd config check, DHCP client, ifconfig/route
  isc-dhcp-server udhcpc net-tools
  # storage: partitioning and file-system tools run on loop images
  parted fdisk dosfstools exfatprogs
  # GPS receiver: its KML track files are checked with xmllint
  libxml2-utils
  # control protocol: JSON client checks (socat sends, jq reads the reply)
  jq
  # supervisor: a LUKS image that must never be formatted
  cryptsetup-bin
  # --- supervisor software update ---
  # archives are bzip2 tars (listed through libbz2 before tar unpacks them),
  # the new system an initramfs cpio; tests read partitions with debugfs
  cpio bzip2 libbz2-dev gzip
  # --- web login, ONVIF glue ---
  lighttpd curl libxml2-utils libtinyxml2-dev
  # --- Merid web server over TLS, camera port forwarding (iptables in a test
  # namespace), boot-loader variables (fw_setenv, mkenvimage) ---
  lighttpd-mod-openssl iptables u-boot-tools
  # --- GigE Vision camera and simulator output (aravis; its pkg-config file
  # needs libusb's); an independent reader through GObject introspection in
  # the tests ---
  libaravis-dev libusb-1.0-0-dev aravis-tools aravis-tools-cli gir1.2-aravis-0.8 python3-gi
  # --- fuzz targets (scripts/build-fuzz.sh): clang and its sanitizer and
  # libFuzzer runtime ---
  clang libclang-rt-14-dev
  # --- MQTT tracking link: the client library and a real broker for tests ---
  libmosquitto-dev mosquitto mosquitto-clients
  # --- Merid user log (spdlog with its fmt); its archive is a bzip2 tar ---
  libspdlog-dev
  # --- cellular modem: the libqmi tools the unit runs (qmicli, qmi-network,
  # qmi-firmware-update); the tests put fakes of them first on PATH ---
  libqmi-utils
  # --- VPN: the tunnel programs the unit runs (the tests run them, and the
  # firewall's iptables, only in private namespaces) ---
  openvpn strongswan-starter strongswan-charon
  # --- Tavin export: busybox's ftpput runs for real against a python3 FTP
  # server in the test's namespace ---
  busybox python3-pyftpdlib
  # --- Wi-Fi: wpa_passphrase and hostapd run for real on the generated files
  # (lsusb, iw, wpa_supplicant and dhclient are stubs in the tests); killall
  # runs in the tests' PID sandbox ---
  wpasupplicant hostapd psmisc
  # --- Merid uploads: s3cmd is the object-store tool the unit runs, librabbitmq
  # sends the AMQP notices; the upload tests use rabbitmq-server as the broker
  # and python3-pika as an independent consumer (amqp-tools for hand checks) ---
  s3cmd librabbitmq-dev rabbitmq-server python3-pika amqp-tools
  # --- TRVX personality: Qt5Core's JSON classes read the KYB settings file ---
  qtbase5-dev
  # --- 2D engine and encoder stand-ins: libyuv converts and scales the YUV
  # and 32-bit RGB frames (libswscale keeps the pairs it has no path for) ---
  libyuv-dev
)

# npm folders, each exactly as its package-lock.json pins it: tests/peers
# (s3rver, the object store of the Merid upload tests) and platform/airt/models
# (the face detector network the inference runtime stand-in runs). Nothing to
# do for a folder whose installed tree came from the same lock. A registry that
# cannot be reached only warns: what needs the folder skips or falls back and
# says why.
npm_folder() {
  local dir="$1" without="$2"
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock" 2>/dev/null; then return; fi
  if ! command -v npm >/dev/null; then
    echo "install-deps: WARNING: npm missing: $dir not installed ($without)" >&2
  elif npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error --fetch-retries=1 \
      --fetch-timeout=60000 >/dev/null; then
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
  else
    echo "install-deps: WARNING: npm ci --prefix $dir failed ($without)" >&2
  fi
}
top="$(cd "$(dirname "$0")/.." && pwd)"
npm_folder "$top/tests/peers" "the S3 upload tests skip"
npm_folder "$top/platform/airt/models" "the face network's tests skip, run.sh uses the cascade"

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
apt-get update -qq || echo "install-deps: package lists not refreshed" >&2
if apt-get install -y -qq "${missing[@]}" >/dev/null; then
  exit 0
fi
# One package that cannot be had (the archive unreachable, say) must not keep
# the others out: install one by one and name what is still missing. The build
# stops on a missing library by itself; a test whose tool is missing says so
# and skips.
failed=()
for p in "${missing[@]}"; do
  apt-get install -y -qq "$p" >/dev/null 2>&1 || failed+=("$p")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "install-deps: WARNING: could not install: ${failed[*]}" >&2
fi
