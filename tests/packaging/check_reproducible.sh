#!/bin/sh
# Two packages of the checkout's last commit, each from a clone of its own at its own path (so
# every file has another date), configured as the release tree is, built and packed a few
# seconds apart and under another umask, with no SOURCE_DATE_EPOCH given: they must be the same
# bytes, and every time in them the time of the commit. Changes not committed are not in them.
# usage: check_reproducible.sh CMAKE CPACK SOURCE_DIR PACKAGE_VERSION
set -eu
cmake=$1
cpack=$2
sources=$3
version=$4

for tool in dpkg dpkg-deb ar git; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool not installed (packages dpkg-dev, binutils, git)"
        exit 77
    fi
done
epoch=$(git -C "$sources" log -1 --format=%ct 2>/dev/null) || {
    echo "SKIP: $sources is not a git checkout, so there is no commit time to stamp with"
    exit 77
}
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH

# Each tree builds the program afresh: no compiler cache, which could hand the second tree the
# first one's objects and hide a path or a time that a compile writes in. The compilers run at
# the lowest priority: CTest starts this long test first, beside window tests that time how
# fast a window responds.
pack() {  # clone-name umask
    clone=$scratch/$1
    tree=$clone/build
    umask "$2"
    # shellcheck disable=SC2086
    if ! git clone --quiet --no-hardlinks "$sources" "$clone" >"$scratch/$1.log" 2>&1 ||
        ! "$cmake" -S "$clone" -B "$tree" $generator -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DUDPCHAT_BENCH=OFF -DUDPCHAT_DPKG_BUILDFLAGS=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER= >>"$scratch/$1.log" 2>&1 ||
        ! nice -n 19 "$cmake" --build "$tree" -j "${UDPCHAT_PACKAGING_JOBS:-8}" >>"$scratch/$1.log" 2>&1 ||
        ! (cd "$tree" && "$cpack" -G DEB -B "$tree/out") >>"$scratch/$1.log" 2>&1; then
        tail -n 40 "$scratch/$1.log"
        exit 1
    fi
    cp "$tree/out/udpchat_${version}_$(dpkg --print-architecture).deb" "$scratch/$1.deb"
}
pack first 022
sleep 2
pack second-clone 002
umask 022

status=0
fail() {
    echo "FAIL: $*"
    status=1
}

if cmp "$scratch/first.deb" "$scratch/second-clone.deb"; then
    echo "same bytes: $(wc -c <"$scratch/first.deb") bytes, $(sha256sum <"$scratch/first.deb" | cut -c1-16)..."
else
    fail "the two packages differ"
    for deb in first second-clone; do
        echo "== $deb"
        ar tv "$scratch/$deb.deb"
        dpkg-deb -c "$scratch/$deb.deb" >"$scratch/$deb.contents"
        (cd "$scratch" && mkdir "$deb.x" && cd "$deb.x" && ar x "../$deb.deb" && md5sum ./*)
    done
    diff "$scratch/first.contents" "$scratch/second-clone.contents" || true
fi

# Every time in the package is the commit's: the archive's members, the control files and the
# installed files (whose listing dpkg-deb prints in minutes, in UTC here).
deb=$scratch/first.deb
stamp=$(TZ=UTC0 date -d "@$epoch" '+%Y-%m-%d %H:%M')
ar_stamp=$(TZ=UTC0 LC_ALL=C date -d "@$epoch" '+%b %e %H:%M %Y')
TZ=UTC0 LC_ALL=C ar tv "$deb" >"$scratch/members"
while read -r line; do
    case "$line" in
        *"$ar_stamp "*) ;;
        *) fail "archive member not stamped $ar_stamp: $line" ;;
    esac
done <"$scratch/members"
for part in "dpkg-deb -c" "dpkg-deb --ctrl-tarfile"; do
    if [ "$part" = "dpkg-deb -c" ]; then
        TZ=UTC0 dpkg-deb -c "$deb" >"$scratch/listing"
    else
        dpkg-deb --ctrl-tarfile "$deb" | TZ=UTC0 tar -tv >"$scratch/listing"
    fi
    while read -r mode owner size day time rest; do
        [ "$day $time" = "$stamp" ] || fail "$rest is dated $day $time, not $stamp"
        [ "$owner" = root/root ] || fail "$rest belongs to $owner"
        case "$mode" in
            d*) [ "$mode" = drwxr-xr-x ] || fail "$rest has mode $mode" ;;
        esac
    done <"$scratch/listing"
done
exit $status
