#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time from a scratch copy of the committed corpus.
# Builds nothing: pass the build directory configured with -DUDPCHAT_FUZZ=ON and built with
# the udpchat_fuzzers target.
#
#   fuzz/run.sh BUILD_DIR
#   FUZZ_SECONDS   time per target, 60 unless set (CI runs 10: the test fuzz.run of the fuzz tree)
#   FUZZ_TARGETS   a subset of the targets, all four unless set
#   FUZZ_WORK      where the corpus copies and crash inputs go, a fresh temporary folder unless set
#
# The targets run at the same time, each on a core of its own where there are enough.
# Exits non-zero when any target finds a crash (or cannot be run). Each crash input is kept
# under FUZZ_WORK; copy it into fuzz/regressions/<target>/ so the tests replay it from then on.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-integer_text ipv4_literal codepage log_lines}
if [ -n "${FUZZ_WORK:-}" ]; then
    work=$FUZZ_WORK
    mkdir -p "$work"
    ownWork=no
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/udpchat-fuzz.XXXXXX")
    ownWork=yes
fi

# Inputs longer than any the code meets are wasted time, except for the log lines, which
# must take anything a datagram can carry.
maxLen() {
    case "$1" in
    integer_text) echo 64 ;;
    ipv4_literal) echo 128 ;;
    codepage) echo 4096 ;;
    log_lines) echo 65507 ;;
    *) echo 4096 ;;
    esac
}

fuzzOne() {  # name; its status is the target's
    local name=$1
    local binary="$build/fuzz/${name}_fuzzer"
    if [ ! -x "$binary" ]; then
        echo "$name: $binary is missing; build the udpchat_fuzzers target first" >&2
        return 1
    fi
    local corpus="$work/corpus/$name"
    local artifacts="$work/crashes/$name"
    rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    # libFuzzer adds what it finds to the first corpus folder, so it gets the copy, never
    # the committed one.
    cp "$here/corpus/$name/"* "$corpus/"
    "$binary" -max_total_time="$seconds" -max_len="$(maxLen "$name")" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" 2>"$work/$name.log"
}

pids=()
for name in $targets; do
    fuzzOne "$name" &
    pids+=($!)
done
status=0
index=0
for name in $targets; do
    echo "== $name: ${seconds}s, max_len $(maxLen "$name")"
    if wait "${pids[$index]}"; then
        grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec)' \
            "$work/$name.log" || true
    else
        status=1
        echo "$name: FAILED; the end of its log ($work/$name.log):" >&2
        tail -n 40 "$work/$name.log" >&2 || true
        echo "$name: crash inputs in $work/crashes/$name:" >&2
        ls -l "$work/crashes/$name" >&2 || true
    fi
    index=$((index + 1))
done

if [ "$status" = 0 ]; then
    echo "no crashes"
    [ "$ownWork" = yes ] && rm -rf "$work"
else
    echo "work folder kept: $work" >&2
fi
exit "$status"
