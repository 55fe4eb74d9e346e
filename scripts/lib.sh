# Shared by scripts/setup, run and test. Caches that outlive a clone live in
# BEXALUNE_CACHE_DIR (default ~/.cache/bexalune): ccache, pip, npm, venvs.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE_DIR="${BEXALUNE_CACHE_DIR:-$HOME/.cache/bexalune}"
BUILD_DIR="${BEXALUNE_BUILD_DIR:-$ROOT/build}"
export CCACHE_DIR="${CCACHE_DIR:-$CACHE_DIR/ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export PIP_CACHE_DIR="${PIP_CACHE_DIR:-$CACHE_DIR/pip}"
export npm_config_cache="${npm_config_cache:-$CACHE_DIR/npm}"
mkdir -p "$CACHE_DIR"

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
