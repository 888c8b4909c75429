# Sourced by build.sh and fuzz.sh with $root set: when ccache is installed,
# every compile goes through it, with its cache outside the clone (ccache's
# own default, ~/.cache/ccache, or CCACHE_DIR) so that the next clone on the
# same machine reuses it. Paths below the clone are hashed relative to it and
# the compile directory is left out of the hash, so a clone at another path
# hits too. NO_CCACHE=1 turns it off.
cache_args=()
if [[ -z ${NO_CCACHE:-} ]] && command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=1
  cache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  # An earlier configure may have chosen ccache: forget it.
  cache_args=(-UCMAKE_CXX_COMPILER_LAUNCHER)
fi
