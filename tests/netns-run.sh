#!/usr/bin/env bash
# Runs one command in a private user + network namespace with only loopback up, so that a
# test can bind port 7000 beside other tests and beside a udpchat someone has open.
#
# Where no namespace is to be had (a container, a kernel without unprivileged user
# namespaces), the test cannot be kept apart from the machine's own network, so it is not
# run: exit 77, which CTest reports as skipped. Listing a GoogleTest binary's tests touches
# no network, so that still runs, and each listed test then shows as skipped.
set -euo pipefail

inner='ip link set lo up && exec "$@"'
if unshare --user --map-root-user --net -- sh -c "$inner" netns-probe true 2>/dev/null; then
    exec unshare --user --map-root-user --net -- sh -c "$inner" netns-run "$@"
fi
# Root may still make a network namespace without a user namespace.
if [ "$(id -u)" = 0 ] && unshare --net -- sh -c "$inner" netns-probe true 2>/dev/null; then
    exec unshare --net -- sh -c "$inner" netns-run "$@"
fi
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && exec "$@"
done
echo "SKIP: no network namespace can be made here; not running $*" >&2
exit 77
