# The helper of the tests that build an example against an install prefix.
# Sourced, not run: the test sets build (the build tree) and src (the source
# tree) first.
#   build_example NAME PREFIX DIR   configures and builds examples/NAME with
#       plain cmake in DIR against PREFIX (CMAKE_PREFIX_PATH, nothing else);
#       non-zero, with the log on stderr, when that fails or when a compile
#       line reaches into the source or build tree.
build_example() {
  local name="$1" prefix="$2" dir="$3"
  cmake -S "$src/examples/$name" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; echo "configuring examples/$name against the package failed" >&2; return 1; }
  cmake --build "$dir" >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log" >&2; echo "building examples/$name failed" >&2; return 1; }
  if grep -F -e "$src/modules" -e "$src/platform" -e "$src/adapters" -e "$src/msgs" -e "$build" \
       "$dir/compile_commands.json" >&2; then
    echo "a compile line of examples/$name reaches into the source or build tree" >&2
    return 1
  fi
}
