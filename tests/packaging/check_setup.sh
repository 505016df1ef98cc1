#!/bin/sh
# scripts/setup where it cannot install: another distribution, another Debian release, no
# os-release, no apt-get. Each time it must install nothing, say in one sentence what it needs and
# how to go on (--no-install), and end with status 1; a wrong command line ends with 2.
# usage: check_setup.sh SOURCE_DIR
set -eu
setup=$1/scripts/setup
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {  # what, os-release text ("" for none), PATH, expected status
    what=$1
    if [ -n "$2" ]; then printf '%s\n' "$2" >"$scratch/os-release"; else rm -f "$scratch/os-release"; fi
    set +e
    env PATH="$3" UDPCHAT_OS_RELEASE="$scratch/os-release" "$setup" run >"$scratch/out" 2>"$scratch/err"
    status=$?
    set -e
    lines=$(wc -l <"$scratch/err")
    if [ "$status" != "$4" ] || [ -s "$scratch/out" ] || [ "$lines" != 1 ] ||
        ! grep -q 'Debian 12 (bookworm) or 13 (trixie) only.*scripts/setup --no-install run' "$scratch/err"; then
        echo "FAIL: $what: status $status (want $4), $lines lines on stderr:"
        cat "$scratch/out" "$scratch/err"
        failures=$((failures + 1))
    else
        echo "PASS: $what: $(cat "$scratch/err")"
    fi
}
check "another distribution" 'ID=ubuntu
VERSION_CODENAME=noble' "$PATH" 1
check "a Debian release not in the list" 'ID=debian
VERSION_CODENAME=forky' "$PATH" 1
check "no os-release" "" "$PATH" 1
# No apt-get: a PATH with only what the script needs before it looks for apt-get.
mkdir "$scratch/bin"
for tool in bash dirname; do ln -s "$(command -v "$tool")" "$scratch/bin/$tool"; done
check "no apt-get" 'ID=debian
VERSION_CODENAME=trixie' "$scratch/bin" 1
set +e
"$setup" bogus >/dev/null 2>&1
status=$?
set -e
[ "$status" = 2 ] || { echo "FAIL: a wrong command: status $status, want 2"; failures=$((failures + 1)); }
[ "$failures" = 0 ]
