#!/bin/sh
# Ten services over a three-node nats-server cluster through faults, long: the simulation the
# end-to-end test ManyHosts runs short (tests/e2e/many_hosts.h), with its figures: what arrived,
# what was lost where, events per second, cross-host latency, CPU per service, stream bytes.
#
#   bench/many_hosts.sh [SECONDS [EVENTS_PER_SECOND_PER_HOST_AND_SUBJECT [BUILD_DIR]]]
#
# Defaults: 60 s, 25 events/s, build/ beside this folder (built with TILO_BUILD_TESTS=ON).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${3:-$here/../build}
TILO_MANY_HOSTS_SECONDS=${1:-60} TILO_MANY_HOSTS_RATE=${2:-25} \
  exec "$build/tests/tilo_many_hosts_tests" --gtest_filter='ManyHosts.*'
