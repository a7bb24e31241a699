#!/bin/sh
# Installs every package that building, testing and running bryth needs, from
# Debian's archive. Idempotent: when everything is present it only checks.
set -e
PACKAGES="cmake g++ make pkg-config qtbase5-dev qtbase5-dev-tools libqcustomplot-dev \
libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev libboost-dev \
xvfb xauth xdotool dpkg-dev fakeroot file procps util-linux \
libmosquitto-dev mosquitto openssl python3 python3-pytest python3-numpy python3-paho-mqtt \
libhdf5-dev libdeflate-dev hdf5-tools python3-h5py postgresql libpq-dev python3-psycopg2 libsystemd-dev systemd \
clang libfuzzer-14-dev libclang-rt-14-dev faketime"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
