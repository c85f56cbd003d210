#!/usr/bin/env bash
# The message packages from the build tree, found the way ROS message
# packages are: examples/message_user configured with plain cmake and
# CMAKE_PREFIX_PATH=<build tree> (find_package(<package>) of each package, its
# <package>_INCLUDE_DIRS and <package>_LIBRARIES), built and run.
#   find_package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/msgs_find_package_test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "msgs_find_package_test: $*" >&2; exit 1; }
unset CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH

cmake -S "$src/examples/message_user" -B "$work/user" -DCMAKE_PREFIX_PATH="$build" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "find_package of the message packages in the build tree failed"; }
cmake --build "$work/user" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "message_user did not build"; }
"$work/user/message_user" || fail "message_user failed"
echo "msgs_find_package_test: OK"
