#!/bin/bash
# Installs every package the build and the tests need, and unpacks the
# prebuilt libfdt archives (ARM for the image, i386 for 32-bit host tests).
# Idempotent: does nothing when everything is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/deps

pkgs=$(cat "$root"/tools/packages/*.txt | sed 's/#.*//' | tr -s ' \n' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

updated=0
apt_update() {
    [ $updated = 1 ] && return
    export DEBIAN_FRONTEND=noninteractive
    for a in armel i386; do
        dpkg --print-foreign-architectures | grep -qx $a || dpkg --add-architecture $a
    done
    apt-get update -q
    updated=1
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libfdt for architectures the host does not run: download and unpack only.
for arch in armel i386; do
    if [ ! -f "$deps/libfdt-$arch/.done" ]; then
        apt_update
        tmp=$(mktemp -d)
        (cd "$tmp" && apt-get download -q "libfdt-dev:$arch")
        rm -rf "$deps/libfdt-$arch"
        mkdir -p "$deps/libfdt-$arch"
        dpkg -x "$tmp"/libfdt-dev_*_"$arch".deb "$deps/libfdt-$arch"
        lib=$(find "$deps/libfdt-$arch" -name libfdt.a | head -1)
        ln -sf "${lib#"$deps/libfdt-$arch/"}" "$deps/libfdt-$arch/libfdt.a"
        rm -rf "$tmp"
        touch "$deps/libfdt-$arch/.done"
    fi
done
