#!/bin/sh
# Imports an aarch64 wheel and runs its demo under qemu-user on an x86_64
# Debian machine, with Debian's aarch64 CPython of the wheel's version and the
# aarch64 wheels of its dependencies (polars, numpy) from the package registry.
#
#     tools/run_aarch64.sh PYTHON WHEEL ROOT
#
# PYTHON is a Python with pip (it downloads the dependencies), WHEEL the
# aarch64 wheel, ROOT a directory of its own for the interpreter and packages.
# The machine needs, once, as root:
#     dpkg --add-architecture arm64 && apt-get update
#     apt-get install qemu-user libc6:arm64 libstdc++6:arm64 zlib1g:arm64 libexpat1:arm64 libpython3.X-stdlib:arm64
set -eu
python=$1 wheel=$2 root=$3
version=$(basename "$wheel" | sed -n 's/^[^-]*-[^-]*-cp3\([0-9]*\)-.*/3.\1/p')
[ -n "$version" ] || { echo "$wheel: no CPython tag in the name" >&2; exit 1; }
missing=""
command -v qemu-aarch64 >/dev/null || missing="$missing qemu-user"
[ -e /lib/ld-linux-aarch64.so.1 ] || missing="$missing libc6:arm64"
[ -d /usr/lib/aarch64-linux-gnu ] && ls /usr/lib/aarch64-linux-gnu/libstdc++.so.6 >/dev/null 2>&1 || missing="$missing libstdc++6:arm64"
# What Debian's aarch64 interpreter itself links.
[ -e /usr/lib/aarch64-linux-gnu/libz.so.1 ] || missing="$missing zlib1g:arm64"
[ -e /usr/lib/aarch64-linux-gnu/libexpat.so.1 ] || missing="$missing libexpat1:arm64"
[ -d "/usr/lib/python$version/lib-dynload" ] && ls "/usr/lib/python$version/lib-dynload/"*aarch64-linux-gnu.so >/dev/null 2>&1 \
  || missing="$missing libpython$version-stdlib:arm64"
if [ -n "$missing" ]; then
  echo "to run the aarch64 wheel here, as root: dpkg --add-architecture arm64 && apt-get update && apt-get install$missing" >&2
  exit 1
fi
mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ ! -x "$root/usr/bin/python$version" ]; then
  (cd "$root" && apt-get download "python$version-minimal:arm64" && dpkg -x python"$version"-minimal_*_arm64.deb . \
    && rm python"$version"-minimal_*_arm64.deb)
fi
# The wheel's own platform tags, and those of the dependencies' aarch64 wheels.
platforms=""
for tag in $(basename "$wheel" .whl | sed 's/.*-//; s/\./ /g') manylinux2014_aarch64 manylinux_2_28_aarch64; do
  platforms="$platforms --platform $tag"
done
rm -rf "$root/site"
# shellcheck disable=SC2086
"$python" -m pip install -q --no-warn-conflicts --target "$root/site" --python-version "$version" --implementation cp --only-binary=:all: \
  $platforms "$wheel"
run() { PYTHONHOME=/usr PYTHONPATH="$root/site" qemu-aarch64 -L / "$root/usr/bin/python$version" "$@"; }
run -c "import platform, quorvane; print('quorvane', quorvane.__version__, 'imports on', platform.machine())"
run -m quorvane --policies 3
