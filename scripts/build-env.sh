# The set-up that every script of scripts/ and .ci/ shares. Sourced, not run:
#   . "$(dirname "${BASH_SOURCE[0]}")/build-env.sh"
# It sets orvanta_root (the checkout) and orvanta_jobs (ORVANTA_JOBS, default:
# all processors), exports the compiler cache's and ROS console's settings,
# and defines:
#   orvanta_help FILE                 prints FILE's opening comment (its usage)
#   orvanta_configure BUILD [ARG...]  configures the Ninja build in BUILD with
#                                     the compiler cache (extra cmake ARGs)
# Nothing here changes the machine or the tree: `--help` stays free of side
# effects in every script that sources it.

orvanta_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
orvanta_jobs="${ORVANTA_JOBS:-$(nproc)}"

# The compiler cache lives outside the checkout; paths below the checkout are
# hashed relative to it, so clones in other folders share hits.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta-ccache}"
export CCACHE_BASEDIR="$orvanta_root"
# Builds keep debug line tables, for which ccache would also hash the build
# folder; without that, a fresh clone (as CI makes) reuses earlier results.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Four kinds of build (normal, sanitizer, thread-sanitizer, fuzzing) do not fit
# ccache's default 5 GB; each would evict the others.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
export ROSCONSOLE_STDOUT_LINE_BUFFERED=1

orvanta_help() {
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p;}' "$1"
}

orvanta_configure() {
  local build="$1"
  shift
  cmake -S "$orvanta_root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
}
