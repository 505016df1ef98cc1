#!/usr/bin/env bash
# Runs one command like tests/netns-run.sh, and also in a mount namespace of its own where
# the name service is this machine's files plus one name server on the namespace's loopback,
# which the test itself plays. So lookups are real getaddrinfo calls that never reach the
# machine's own name server.
set -euo pipefail
# No namespaces here: list the tests (no network needed), skip running them (77).
if ! unshare --user --map-root-user --net --mount -- true 2>/dev/null; then
    for arg in "$@"; do [ "$arg" = --gtest_list_tests ] && exec "$@"; done
    echo "SKIP: no namespace can be made here; not running $*" >&2
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
printf '127.0.0.1 localhost\n' >"$dir/hosts"
printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
unshare --user --map-root-user --net --mount -- sh -c '
  set -e
  ip link set lo up
  for f in resolv.conf hosts nsswitch.conf; do mount --bind "$0/$f" "/etc/$f"; done
  exec "$@"' "$dir" "$@"
