#!/usr/bin/env bash
# The installed package from another project's side: installs the build into
# a temporary prefix, builds examples/route_on_sample_map there with plain
# cmake (find_package(orvanta), nothing of the source or build tree on its
# command lines), runs it on the sample map and checks the route it prints.
#   install_example_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/install_example_test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "install_example_test: $*" >&2; exit 1; }
# Run from a folder of its own: nothing of the environment of the build.
unset CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH LD_LIBRARY_PATH

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
cmake -S "$src/examples/route_on_sample_map" -B "$work/example" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the example against the package failed"; }
cmake --build "$work/example" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the example failed"; }
if grep -F -e "$src/modules" -e "$src/platform" -e "$build" "$work/example/compile_commands.json" >&2; then
  fail "the example's compile line reaches into the source or build tree"
fi

"$work/example/plan_route" "$src/modules/roadnet/test/data/small_map.json" >"$work/route.txt" 2>&1 ||
  { cat "$work/route.txt" >&2; fail "plan_route failed"; }
cat "$work/route.txt"
for lane in lane_1_1_0 lane_1_2_0 lane_2_1_0 lane_2_2_0; do
  grep -q "^  lane $lane " "$work/route.txt" || fail "the route misses $lane"
done
echo "install_example_test: OK"
