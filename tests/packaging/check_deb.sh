#!/bin/sh
# Builds the Debian package from the build tree into a scratch folder and checks what it holds
# and what it declares.
# usage: check_deb.sh CPACK CPackConfig.cmake VERSION PACKAGE_VERSION HAVE_PROGRAM(0|1)
#                     PACKAGING_DIR ICON_DIR PACKAGING_BUILD_DIR
# VERSION is the program's, PACKAGE_VERSION the package's (with the Debian release it is for).
set -eu
cpack=$1
config=$2
version=$3
package_version=$4
have_program=$5
sources=$6
icons=$7
built=$8
entry=$sources/udpchat.desktop
sizes='16 32 48 64 128 256'

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file gzip lintian appstreamcli readelf; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool not installed (packages dpkg-dev, file, gzip, lintian, appstream, binutils)"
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

deb=$scratch/out/udpchat_${package_version}_$(dpkg --print-architecture).deb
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
./usr/share/icons/hicolor/scalable/apps/udpchat.svg ./usr/share/metainfo/org.example.udpchat.metainfo.xml
./usr/share/man/man1/udpchat.1.gz ./usr/share/doc/udpchat/copyright
./usr/share/doc/udpchat/changelog.gz ./usr/share/doc/udpchat/user-guide.md.gz"
for size in $sizes; do
    expected="$expected ./usr/share/icons/hicolor/${size}x${size}/apps/udpchat.png"
done
for path in $expected; do
    grep -qxF "$path" "$scratch/contents" || fail "package lacks $path"
done

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = udpchat ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$package_version" ] || fail "Version is '$(field Version)', want $package_version"
# Built on a Debian release, the version says which one (~deb12u1, ~deb13u1), and so does the
# changelog's latest entry.
release=$( (. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") 2>/dev/null || true)
case "$release" in
    [0-9]*) [ "$package_version" = "$version~deb${release}u1" ] ||
        fail "on Debian $release the package's version is $package_version, want $version~deb${release}u1" ;;
esac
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
# The window's layout is drawn for DejaVu Sans Condensed, which only this package holds.
case ", $depends," in
    *", fonts-dejavu-extra,"*) ;;
    *) fail "Depends does not name fonts-dejavu-extra" ;;
esac

# Without the first a Wayland session with no X server gets no window; without the second the
# toolkit's texts are English in every language.
[ "$(field Recommends)" = "qt6-wayland, qt6-translations-l10n" ] ||
    fail "Recommends is '$(field Recommends)'"

# The installed files must be the ones in the tree, each icon in the folder of its size.
dpkg-deb -x "$deb" "$scratch/root"
share=$scratch/root/usr/share
hicolor=$share/icons/hicolor
same() { cmp -s "$1" "$2" || fail "$2 differs from $1"; }
same "$entry" "$share/applications/udpchat.desktop"
same "$sources/org.example.udpchat.metainfo.xml" "$share/metainfo/org.example.udpchat.metainfo.xml"
same "$sources/copyright" "$share/doc/udpchat/copyright"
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
    # Debian's hardening (dpkg-buildflags): position independent, relocations read-only and
    # bound at start, the stack protector and the fortified C library calls; and stripped as
    # dh_strip does, the compiler's notes too.
    readelf -d "$program" | grep -q 'FLAGS_1.*NOW.*PIE' || fail "usr/bin/udpchat is not PIE bound now"
    readelf -lW "$program" | grep -q GNU_RELRO || fail "usr/bin/udpchat has no read-only relocations"
    readelf --dyn-syms -W "$program" >"$scratch/symbols"
    grep -q ' __stack_chk_fail' "$scratch/symbols" || fail "usr/bin/udpchat has no stack protector"
    grep -qE ' __[a-z]+_chk' "$scratch/symbols" || fail "usr/bin/udpchat calls no fortified function"
    if readelf -SW "$program" | grep -qE ' \.comment | \.note '; then
        fail "usr/bin/udpchat keeps its .comment or .note section"
    fi
fi

# Compressed at the highest level, and without the name and time in the header that would make
# two builds of the same sources differ: flags (byte 4) 0, time (bytes 5-8) 0, and byte 9 is 2
# for level 9.
for pair in "$sources/udpchat.1 man/man1/udpchat.1.gz" "$built/changelog doc/udpchat/changelog.gz" \
    "$built/user-guide.md doc/udpchat/user-guide.md.gz"; do
    set -- $pair
    gz=$share/$2
    [ -f "$gz" ] || continue
    gzip -dc "$gz" >"$scratch/plain" || fail "$2 does not decompress"
    same "$1" "$scratch/plain"
    header=$(od -An -tx1 -j3 -N6 "$gz" | tr -d ' \n')
    [ "$header" = 000000000002 ] ||
        fail "$2 gzip header is flags/time/level $header, want 000000000002"
done

# The copyright file in Debian's machine-readable format (lintian reads it for source packages
# only): the format line, every file under the licence, and the licence's text word for word the
# one in LICENSE.
copyright=$sources/copyright
[ "$(head -n 1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright does not start with the format line"
printf 'Files: *\nCopyright: 2026 the udpchat developers\nLicense: Expat\n' >"$scratch/files"
grep -A2 -x 'Files: \*' "$copyright" | cmp -s - "$scratch/files" ||
    fail "copyright's Files: * paragraph is not the one expected"
# The text is the paragraph that starts with "License: Expat": its lines indented by one space,
# " ." standing for an empty line.
awk 'text && /^ / {sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next}
     text {exit}
     after_blank && /^License: Expat$/ {text = 1}
     {after_blank = ($0 == "")}' "$copyright" >"$scratch/licence"
sed -n '/^Permission is hereby granted/,$p' "$sources/../LICENSE" | cmp -s - "$scratch/licence" ||
    fail "copyright's Expat text differs from LICENSE"

# The version stands in four places; a release must change all of them. The installed
# changelog's latest entry is the package's version, for the release it was built on.
changelog_version=$(dpkg-parsechangelog -l "$sources/changelog" -S Version)
[ "$changelog_version" = "$version" ] || fail "changelog's latest entry is $changelog_version"
installed_version=$(dpkg-parsechangelog -l "$built/changelog" -S Version)
[ "$installed_version" = "$package_version" ] ||
    fail "the installed changelog's latest entry is $installed_version, not $package_version"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$sources/org.example.udpchat.metainfo.xml" ||
    fail "metainfo has no release $version with a date"
grep -q "^\.TH UDPCHAT 1 [0-9-]* \"udpchat $version\"" "$sources/udpchat.1" ||
    fail "manual page is not headed udpchat $version"

# The guide the package installs is the users' part of the README, not the developers'.
gzip -dc "$share/doc/udpchat/user-guide.md.gz" >"$scratch/guide"
for heading in '## Using it' '## On the wire' '## Known limits'; do
    grep -qxF "$heading" "$scratch/guide" || fail "the user's guide has no section '$heading'"
done
if grep -qE '^## (Two commands|Installing|Performance|Layout)' "$scratch/guide"; then
    fail "the user's guide holds a developers' section"
fi

# lintian on the package as built, info and pedantic tags included: nothing at any level.
if ! lintian --pedantic --info --fail-on error,warning,info,pedantic "$deb" >"$scratch/lintian" 2>&1
then
    fail "lintian:"
    cat "$scratch/lintian"
fi
grep -v '^running with root privileges' "$scratch/lintian" || true

# AppStream: valid with no finding. The one exception is AppStream 0.16 (Debian 12), which
# predates the <developer> element that 1.0 asks for and reports it as an unknown tag (an
# info); its exit status says nothing about that, so the report is read.
appstreamcli validate --no-net --pedantic "$share/metainfo/org.example.udpchat.metainfo.xml" \
    >"$scratch/appstream" 2>&1 || true
cat "$scratch/appstream"
findings=$(grep -E '^[EWIP]: ' "$scratch/appstream" |
    grep -vE '^I: org\.example\.udpchat:[0-9]+: unknown-tag developer$' || true)
[ -z "$findings" ] || fail "appstreamcli validate found: $findings"
grep -q 'Validation was successful' "$scratch/appstream" || fail "appstreamcli did not pass it"
exit $status
