#!/usr/bin/env bash
# Runs one command like tests/netns-run.sh, and also in a mount namespace of its own where
# the name service is a hosts file of the test's own, then one name server on the
# namespace's loopback, which the test itself plays. So lookups are real calls into the C
# library's name service that never reach the machine's own name server. The host name is
# the namespace's own too (UTS), for a test that changes it.
set -euo pipefail
# A user namespace where the kernel allows one; root can do without it. With neither: list
# the tests (no network needed), skip running them (77).
namespaces=(--user --map-root-user --net --mount --uts)
if ! unshare "${namespaces[@]}" -- true 2>/dev/null; then
    namespaces=(--net --mount --uts)
    if [ "$(id -u)" != 0 ] || ! unshare "${namespaces[@]}" -- true 2>/dev/null; then
        for arg in "$@"; do [ "$arg" = --gtest_list_tests ] && exec "$@"; done
        echo "SKIP: no namespace can be made here; not running $*" >&2
        exit 77
    fi
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
# A name on two lines, the LAN address first: the answer must keep that order. And a name
# with more addresses than a first guess at the buffer holds.
{
  printf '127.0.0.1 localhost\n10.202.0.2 twohost\n127.0.0.5 twohost\n'
  for i in $(seq 1 200); do printf '127.0.2.%d crowd\n' "$i"; done
} >"$dir/hosts"
printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
printf 'multi on\n' >"$dir/host.conf"  # every line of a name, not only its first
unshare "${namespaces[@]}" -- sh -c '
  set -e
  ip link set lo up
  for f in resolv.conf hosts nsswitch.conf host.conf; do mount --bind "$0/$f" "/etc/$f"; done
  exec "$@"' "$dir" "$@"
