#!/usr/bin/env bash
# tests/netns-run.sh and the name-service wrapper on a machine without namespaces, played by
# an unshare that always fails: a test is reported skipped (77), never run outside a namespace,
# and listing a GoogleTest binary's tests still works. Where namespaces work, the command sees
# loopback and nothing else; as root, also where user namespaces alone are refused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wrapper=$here/netns-run.sh
resolver_wrapper=$here/../src/net/tests/resolver-netns-run.sh
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$stub/unshare"
chmod +x "$stub/unshare"
# A kernel that refuses user namespaces but not the others.
mkdir "$stub/no-user"
{
    echo '#!/bin/sh'
    echo 'for arg in "$@"; do'
    echo '    [ "$arg" = -- ] && break'
    echo '    [ "$arg" = --user ] && { echo "unshare: Operation not permitted" >&2; exit 1; }'
    echo 'done'
    echo "exec $(command -v unshare) \"\$@\""
} >"$stub/no-user/unshare"
chmod +x "$stub/no-user/unshare"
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
check "name service, no namespace: the test is skipped" 77 "" \
    env PATH="$stub:$PATH" "$resolver_wrapper" sh -c 'echo ran'
check "name service, no namespace: listing still works" 0 "listed --gtest_list_tests" \
    env PATH="$stub:$PATH" "$resolver_wrapper" echo listed --gtest_list_tests
if [ "$(id -u)" = 0 ] && unshare --net --mount -- true 2>/dev/null; then
    for each in "$wrapper" "$resolver_wrapper"; do
        check "root without user namespaces: $(basename "$each") gives only loopback" 0 "1 1" \
            env PATH="$stub/no-user:$PATH" "$each" \
            sh -c 'echo $(ip -o link show | wc -l) $(ip -o link show up | wc -l)'
    done
    check "root without user namespaces: the name service is the test's own" 0 "10.202.0.2" \
        env PATH="$stub/no-user:$PATH" "$resolver_wrapper" \
        sh -c 'getent hosts twohost | head -1 | cut -d" " -f1'
fi
if unshare --user --map-root-user --net -- true 2>/dev/null ||
    { [ "$(id -u)" = 0 ] && unshare --net -- true 2>/dev/null; }; then
    check "namespace: one link, loopback, and it is up" 0 "1 1" \
        "$wrapper" sh -c 'echo $(ip -o link show | wc -l) $(ip -o link show up | wc -l)'
    check "namespace: the test's own status comes back" 3 "" "$wrapper" sh -c 'exit 3'
fi
[ "$failures" = 0 ]
