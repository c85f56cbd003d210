#!/usr/bin/env bash
# The installed package from another project's side: installs the build into
# a temporary prefix, builds examples/route_on_sample_map there with plain
# cmake (find_package(orvanta), nothing of the source or build tree on its
# command lines), runs it on the sample map and checks the route it prints;
# the installed headers keep to the project's own include folder.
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
# The headers sit in the project's own folder: the top of the prefix's
# include folder holds that and the ROS message packages' folders, nothing
# with a generic name (common/, utils/, ...) that other packages use too.
for entry in "$work/prefix/include"/*; do
  case "$(basename "$entry")" in
    orvanta | ad_*_msgs) ;;
    *) fail "the prefix's include folder holds $(basename "$entry") at its top" ;;
  esac
done
[ -f "$work/prefix/include/orvanta/roadnet/hdmap.h" ] || fail "include/orvanta/roadnet/hdmap.h is not installed"

# shellcheck source=example_support.sh
. "$src/examples/example_support.sh"
build_example route_on_sample_map "$work/prefix" "$work/example" || fail "the example did not build cleanly"

"$work/example/plan_route" "$src/modules/roadnet/test/data/small_map.json" >"$work/route.txt" 2>&1 ||
  { cat "$work/route.txt" >&2; fail "plan_route failed"; }
cat "$work/route.txt"
for lane in lane_1_1_0 lane_1_2_0 lane_2_1_0 lane_2_2_0; do
  grep -q "^  lane $lane " "$work/route.txt" || fail "the route misses $lane"
done
echo "install_example_test: OK"
