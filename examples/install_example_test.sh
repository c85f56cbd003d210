#!/usr/bin/env bash
# The installed package from another project's side: installs the build into
# a temporary prefix, builds examples/route_on_sample_map there with plain
# cmake (find_package(orvanta), nothing of the source or build tree on its
# command lines), runs it on the prefix's sample map and checks the route it
# prints; builds examples/message_user the same way (find_package of each
# message package) and runs it; the installed headers keep to the project's
# own include folder. Before, an install of a build that lacks a file must
# stop, naming it, before it writes anything.
#   install_example_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build="$(cd "$1" && pwd)"
src="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/install_example_test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "install_example_test: $*" >&2; exit 1; }
# Run from a folder of its own: nothing of the environment of the build.
unset CMAKE_PREFIX_PATH CPATH CPLUS_INCLUDE_PATH LIBRARY_PATH LD_LIBRARY_PATH

# A build that lacks a file the install copies (a tree built in part, as
# scripts/demo builds it): the install stops at once, naming the file, and
# writes nothing into the prefix.
if ORVANTA_INSTALL_CHECK_EXTRA="$build/lib/libmissing_for_the_test.so" \
   cmake --install "$build" --prefix "$work/partial" >"$work/partial.log" 2>&1; then
  fail "cmake --install of a build that lacks a file succeeded"
fi
grep -qF "$build/lib/libmissing_for_the_test.so" "$work/partial.log" ||
  { cat "$work/partial.log" >&2; fail "cmake --install of a build that lacks a file did not name it"; }
[ ! -e "$work/partial" ] || fail "cmake --install of a build that lacks a file wrote into the prefix: $(ls -A "$work/partial")"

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

"$work/example/plan_route" "$work/prefix/share/orvanta/maps/small_map.json" >"$work/route.txt" 2>&1 ||
  { cat "$work/route.txt" >&2; fail "plan_route failed"; }
cat "$work/route.txt"
for lane in lane_1_1_0 lane_1_2_0 lane_2_1_0 lane_2_2_0; do
  grep -q "^  lane $lane " "$work/route.txt" || fail "the route misses $lane"
done

build_example message_user "$work/prefix" "$work/messages" || fail "the message user did not build cleanly"
"$work/messages/message_user" >"$work/messages.txt" 2>&1 ||
  { cat "$work/messages.txt" >&2; fail "message_user failed"; }
cat "$work/messages.txt"
for type in ad_monitor_msgs/NodeStateInfo ad_sensor_msgs/RadarConti ad_vehicle_msgs/VehicleReport \
            ad_localization_msgs/NavStateInfo; do
  grep -q "^$type [0-9a-f]\{32\} " "$work/messages.txt" || fail "message_user did not serialize $type"
done
echo "install_example_test: OK"
