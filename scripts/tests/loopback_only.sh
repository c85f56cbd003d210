#!/usr/bin/env bash
# Runs test cases of a GoogleTest program in a network namespace of their own
# whose only interface is loopback, as in a container, a sandboxed CI or on a
# vehicle computer before its network is up: the links to 127.0.0.1 must work
# there too. Each case runs in its own process (the system keeps process-wide
# singletons), in a namespace made for it. Where no network namespace can be
# made (no privilege for it), the test is skipped with exit status 77.
#   loopback_only.sh PROGRAM GTEST_FILTER
set -uo pipefail

program="$1"
filter="$2"
skip() { echo "loopback_only: SKIPPED: $*"; exit 77; }

command -v unshare >/dev/null || skip "no unshare program here"
command -v ip >/dev/null || skip "no ip program here"
# The namespace holds loopback alone, brought up, and nothing else.
probe="$(unshare -n sh -c 'ip link set lo up && ip -o link show up' 2>&1)" ||
  skip "no network namespace can be made here: $probe"
if [ "$(grep -c . <<<"$probe")" -ne 1 ] || ! grep -q ": lo:" <<<"$probe"; then
  echo "loopback_only: the namespace is not loopback alone: $probe" >&2
  exit 1
fi

# --gtest_list_tests prints each suite at the start of a line, its cases indented.
mapfile -t cases < <("$program" --gtest_list_tests --gtest_filter="$filter" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
[ "${#cases[@]}" -gt 0 ] || { echo "loopback_only: no case of $program matches $filter" >&2; exit 1; }

failed=()
for case in "${cases[@]}"; do
  # A case that cannot connect may wait for ever on its server's accept: a
  # hang guard only.
  # shellcheck disable=SC2016  # expanded by the inner shell
  if timeout 120 unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$program" --gtest_filter="$case"; then
    echo "loopback_only: $case passed with loopback alone"
  else
    failed+=("$case")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "loopback_only: ${#failed[@]} of ${#cases[@]} cases failed with loopback alone: ${failed[*]}" >&2
  exit 1
fi
echo "loopback_only: all ${#cases[@]} cases passed with loopback alone"
