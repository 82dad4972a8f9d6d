#!/bin/sh
# Runs a libFuzzer target, in one of two ways:
#   run-fuzzer.sh check RUNS BINARY SCRATCH CORPUS...
#     the test run: a fixed seed and a fixed number of runs over the saved
#     corpus folders, which are only read; new inputs go to SCRATCH, emptied
#     first, so that every run repeats the one before it.
#   run-fuzzer.sh long BINARY FOUND CORPUS...
#     a long run from a random seed for $FUZZ_SECONDS (600 by default); new
#     inputs and any crash input are kept in FOUND, which later runs go on from.
set -eu
mode=$1
shift
case $mode in
check)
    runs=$1 bin=$2 work=$3
    shift 3
    rm -rf "$work"
    mkdir -p "$work"
    # Nothing may depend on the clock or on where memory lies: no periodic
    # re-reading of the corpus, and no address randomisation (compared
    # addresses feed the mutations).
    limits="-seed=1 -runs=$runs -reload=0"
    norandom="setarch -R"
    ;;
long)
    bin=$1 work=$2
    shift 2
    mkdir -p "$work"
    limits="-seed=0 -max_total_time=${FUZZ_SECONDS:-600}"
    norandom=
    ;;
*)
    echo "usage: $0 check RUNS BINARY SCRATCH CORPUS... | long BINARY FOUND CORPUS..." >&2
    exit 2
    ;;
esac
# shellcheck disable=SC2086 # the limits are separate words
exec $norandom "$bin" $limits -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "$@"
