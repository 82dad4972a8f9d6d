#!/bin/bash
# Installs every package the build and the tests need, and unpacks the
# prebuilt libfdt archives (ARM for the image, i386 for 32-bit host tests)
# into build/deps. Does nothing when everything is already there.
#
# The package manager runs only for what is missing, and only as root: a
# user without root who lacks something is told the one command to run.
# Run as root in a clone that belongs to a user, it hands build/ back to
# that user, so that later builds as the user can write there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/deps
tmp=
trap '[ -z "$tmp" ] || rm -rf "$tmp"' EXIT

is_root() { [ "$(id -u)" = 0 ]; }
need_root() {
    echo "setup: $1; run as root: sudo make setup (or sudo tools/setup.sh)" >&2
    exit 1
}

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
    is_root || need_root "missing packages: ${missing[*]}"
    echo "setup: installing ${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libfdt for architectures the host does not run: download and unpack only
# (no root needed while the package lists know the architecture).
download() {
    (cd "$tmp" && apt-get download -q "libfdt-dev:$1")
}
for arch in armel i386; do
    if [ ! -f "$deps/libfdt-$arch/.done" ]; then
        tmp=$(mktemp -d)
        # apt fetches as its own user, which must be able to write here.
        if is_root && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
        if ! download $arch 2>/dev/null; then
            is_root || need_root "cannot download libfdt-dev:$arch (the package lists lack it, or the registry is out of reach)"
            apt_update
            download $arch
        fi
        rm -rf "$deps/libfdt-$arch"
        mkdir -p "$deps/libfdt-$arch"
        dpkg -x "$tmp"/libfdt-dev_*_"$arch".deb "$deps/libfdt-$arch"
        lib=$(find "$deps/libfdt-$arch" -name libfdt.a | head -1)
        ln -sf "${lib#"$deps/libfdt-$arch/"}" "$deps/libfdt-$arch/libfdt.a"
        rm -rf "$tmp"
        tmp=
        touch "$deps/libfdt-$arch/.done"
    fi
done

mkdir -p "$deps"
touch "$deps/.setup-done"
owner=$(stat -c %u:%g "$root")
if is_root && [ "$owner" != 0:0 ]; then
    chown -R "$owner" "$root/build"
fi
