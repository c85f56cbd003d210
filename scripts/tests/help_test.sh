#!/usr/bin/env bash
# Every script of scripts/ and .ci/ answers --help with its usage and exit
# status 0, and does nothing else: the scripts run from a copy of the two
# folders, with the tools that change a machine or a tree (package managers,
# cmake, ctest, ninja, ccache, ROS) replaced by stubs that log their call;
# no stub may be called and no file of the copy may change.
# Then the scripts that build (scripts/test, scripts/demo, scripts/demo-data)
# must configure with the same compiler-cache settings: a clone built by one
# reuses what another compiled.
#   help_test.sh
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/script_help_test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
problems=0
problem() { echo "help_test: $*" >&2; problems=$((problems + 1)); }

copy="$work/root"
mkdir -p "$copy/scripts" "$copy/.ci" "$work/stubs" "$work/home"
scripts=()
for f in "$root"/scripts/* "$root"/.ci/*; do
  [ -f "$f" ] || continue
  rel="${f#"$root"/}"
  cp -p "$f" "$copy/$rel"
  [ -x "$f" ] && scripts+=("$rel")
done
[ "${#scripts[@]}" -ge 6 ] || problem "found only ${#scripts[@]} scripts: ${scripts[*]}"

for tool in apt-get apt sudo dpkg dpkg-query cmake ctest ninja make ccache rosmaster roslaunch; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done
snapshot() { (cd "$copy" && find . -printf '%p %s %T@ %m\n' | sort); }
before="$(snapshot)"

for s in "${scripts[@]}"; do
  rm -f "$work/calls"
  HOME="$work/home" PATH="$work/stubs:$PATH" ORVANTA_BUILD_DIR="$work/build" \
    timeout 60 "$copy/$s" --help >"$work/out" 2>"$work/err" </dev/null
  status=$?
  [ "$status" -eq 0 ] || { problem "$s --help: exit status $status"; cat "$work/err" >&2; }
  [ -s "$work/out" ] || problem "$s --help printed nothing on standard output"
  if grep -Eq '^(set -|#!)' "$work/out"; then problem "$s --help prints its own code:"; cat "$work/out" >&2; fi
  [ -f "$work/calls" ] && { problem "$s --help ran:"; cat "$work/calls" >&2; }
  [ "$(snapshot)" = "$before" ] || { problem "$s --help changed the tree"; before="$(snapshot)"; }
  [ -e "$work/build" ] && { problem "$s --help made a build folder"; rm -rf "$work/build"; }
done

# --- the same compiler-cache settings for every build
cat >"$work/stubs/dpkg-query" <<'STUB'
#!/bin/sh
echo "install ok installed"
STUB
cat >"$work/stubs/cmake" <<STUB
#!/bin/sh
echo "cmake CCACHE_DIR=\$CCACHE_DIR CCACHE_BASEDIR=\$CCACHE_BASEDIR CCACHE_NOHASHDIR=\$CCACHE_NOHASHDIR CCACHE_MAXSIZE=\$CCACHE_MAXSIZE" >>"$work/calls"
exit 1
STUB
chmod +x "$work/stubs/dpkg-query" "$work/stubs/cmake"
settings=()
for s in scripts/test scripts/demo scripts/demo-data; do
  rm -f "$work/calls"
  env -u CCACHE_DIR -u CCACHE_BASEDIR -u CCACHE_NOHASHDIR -u CCACHE_MAXSIZE HOME="$work/home" \
    PATH="$work/stubs:$PATH" ORVANTA_BUILD_DIR="$work/build" timeout 60 "$copy/$s" >/dev/null 2>&1 </dev/null
  if [ "$(grep -c '^cmake ' "$work/calls" 2>/dev/null)" != 1 ]; then
    problem "$s did not configure the build once"
    continue
  fi
  settings+=("$(grep '^cmake ' "$work/calls")")
  grep -q "CCACHE_NOHASHDIR=1 " "$work/calls" || problem "$s: the compiler cache hashes the build folder"
done
for line in "${settings[@]}"; do
  [ "$line" = "${settings[0]}" ] || problem "different compiler-cache settings: '$line' and '${settings[0]}'"
done

[ "$problems" -eq 0 ] || { echo "help_test: $problems problems" >&2; exit 1; }
echo "help_test: ${#scripts[@]} scripts answer --help: ${scripts[*]}"
