# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/demo.sh and .ci/examples.sh: starts the virtual device of
# `velmo peer` for two sessions and waits for it to announce its path.
#   start_virtual_device WORK STORE TENTHS COMMAND...
# runs `COMMAND... peer --dir STORE --sessions 2` in the background (COMMAND
# is the tool, perhaps behind `timeout`), its path going to WORK/peer.out and
# its log to WORK/peer.log. Sets peer_pid at once, then device to the path
# once announced, waiting TENTHS tenths of a second at most; device stays
# empty when no path came.
# shellcheck disable=SC2034 # peer_pid and device are for the caller
start_virtual_device() {
  local work=$1 store=$2 tenths=$3
  shift 3
  "$@" peer --dir "$store" --sessions 2 >"$work/peer.out" 2>"$work/peer.log" &
  peer_pid=$!
  for _ in $(seq "$tenths"); do
    [ -s "$work/peer.out" ] && break
    sleep 0.1
  done
  device=$(head -n 1 "$work/peer.out")
}
