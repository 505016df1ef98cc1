#!/bin/sh
# Builds the Debian package from the build tree into a scratch folder and checks what it holds
# and what it declares.
# usage: check_deb.sh CPACK CPackConfig.cmake VERSION HAVE_PROGRAM(0|1) FILE.desktop ICON_DIR
set -eu
cpack=$1
config=$2
version=$3
have_program=$4
entry=$5
icons=$6
sizes='16 32 48 64 128 256'

for tool in dpkg dpkg-deb dpkg-shlibdeps file; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool not installed (packages dpkg-dev, file)"
        exit 77
    fi
done
if [ "$have_program" != 1 ]; then
    echo "SKIP: the build tree has no udpchat program to package"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! "$cpack" --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    exit 1
fi

deb=$scratch/out/udpchat_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
    echo "no $deb; cpack made:"
    ls "$scratch/out"
    exit 1
fi

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

# Paths as dpkg-deb -c prints them, one a line, without the listing's other columns.
dpkg-deb -c "$deb" | awk '{print $6}' >"$scratch/contents"
expected="./usr/bin/udpchat ./usr/share/applications/udpchat.desktop
./usr/share/icons/hicolor/scalable/apps/udpchat.svg"
for size in $sizes; do
    expected="$expected ./usr/share/icons/hicolor/${size}x${size}/apps/udpchat.png"
done
for path in $expected; do
    grep -qxF "$path" "$scratch/contents" || fail "package lacks $path"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = udpchat ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Worked out by dpkg-shlibdeps from the binary, so the Qt library must be named with a version.
depends=$(field Depends)
echo "Depends: $depends"
case "$depends" in
    *"libqt6widgets6 ("*) ;;
    *) fail "Depends does not name libqt6widgets6 with a version" ;;
esac

# The installed files must be the ones in the tree, each icon in the folder of its size.
dpkg-deb -x "$deb" "$scratch/root"
share=$scratch/root/usr/share
hicolor=$share/icons/hicolor
same() { cmp -s "$1" "$2" || fail "$2 differs from $1"; }
same "$entry" "$share/applications/udpchat.desktop"
same "$icons/udpchat.svg" "$hicolor/scalable/apps/udpchat.svg"
for size in $sizes; do
    png=$hicolor/${size}x${size}/apps/udpchat.png
    [ -f "$png" ] || continue
    same "$icons/udpchat-$size.png" "$png"
    kind=$(file -b "$png")
    case "$kind" in
        "PNG image data, $size x $size,"*) ;;
        *) fail "${size}px icon is $kind" ;;
    esac
done
program=$scratch/root/usr/bin/udpchat
if [ -f "$program" ]; then
    [ -x "$program" ] || fail "usr/bin/udpchat is not executable"
    kind=$(file -b "$program")
    case "$kind" in
        "ELF 64-bit "*", stripped") ;;
        *) fail "usr/bin/udpchat is $kind" ;;
    esac
fi
exit $status
