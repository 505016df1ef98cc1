#!/usr/bin/env bash
# tests/netns-run.sh on a machine without namespaces, played by an unshare that always
# fails: a test is reported skipped (77), never run outside a namespace, and listing a
# GoogleTest binary's tests still works. Where namespaces work, the command sees loopback
# and nothing else.
set -euo pipefail
wrapper=$(cd "$(dirname "$0")" && pwd)/netns-run.sh
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$stub/unshare"
chmod +x "$stub/unshare"
failures=0
check() {  # what, expected status, expected output, command...
    local what=$1 want_status=$2 want_out=$3 out status
    shift 3
    set +e
    out=$("$@" 2>/dev/null)
    status=$?
    set -e
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ]; then
        echo "FAIL: $what: status $status, output '$out' (want $want_status, '$want_out')"
        failures=$((failures + 1))
    else
        echo "PASS: $what"
    fi
}
check "no namespace: the test is skipped, not run" 77 "" \
    env PATH="$stub:$PATH" "$wrapper" sh -c 'echo ran'
check "no namespace: a failing test is skipped too" 77 "" \
    env PATH="$stub:$PATH" "$wrapper" sh -c 'echo ran; exit 1'
check "no namespace: listing still works" 0 "listed --gtest_list_tests" \
    env PATH="$stub:$PATH" "$wrapper" echo listed --gtest_list_tests
if unshare --user --map-root-user --net -- true 2>/dev/null ||
    { [ "$(id -u)" = 0 ] && unshare --net -- true 2>/dev/null; }; then
    check "namespace: one link, loopback, and it is up" 0 "1 1" \
        "$wrapper" sh -c 'echo $(ip -o link show | wc -l) $(ip -o link show up | wc -l)'
    check "namespace: the test's own status comes back" 3 "" "$wrapper" sh -c 'exit 3'
fi
[ "$failures" = 0 ]
