#!/usr/bin/env bash
# Runs one command in a private user + network namespace with only loopback up, so that a
# test can bind port 7000 beside other tests and beside a udpchat someone has open.
set -euo pipefail
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
