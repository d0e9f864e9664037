# Shared set-up for scripts/run and scripts/test: install what is missing, then build.
# Every step is idempotent and quick when nothing changed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CLIENT="$ROOT/apps/client"
JOBS="$(nproc 2>/dev/null || echo 2)"

# Debian packages the build, the programs and the tests need.
DEB_PACKAGES=(
  cmake g++ make pkg-config ninja-build
  libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libboost-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs npm chromium xvfb xauth xdotool dbus-x11
  espeak-ng sox minisign sqlite3
  python3-gi
  ffmpeg curl bzip2 python3-onnx python3-numpy
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
)

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root to run: $*" >&2; return 1
  fi
}

ensure_packages() {
  local missing=()
  for p in "${DEB_PACKAGES[@]}"; do
    # node/npm may come from outside Debian; only ask apt for them if the commands are absent.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

ensure_npm() {
  # onnxruntime-node (pulled in by the voices' model library) downloads CUDA binaries at install
  # when it finds a CUDA compiler; the page never uses it, and installs must work offline.
  export ONNXRUNTIME_NODE_INSTALL_CUDA=skip
  local stamp="$CLIENT/node_modules/.norvela-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$CLIENT/package-lock.json" "$stamp"; then
    log "npm ci (apps/client)"
    (cd "$CLIENT" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$CLIENT/package-lock.json" "$stamp"
  fi
}

# Newest modification time under the given paths (0 when none).
newest() { find "$@" -type f -printf '%T@\n' 2>/dev/null | sort -n | tail -1 | cut -d. -f1; }

build_client() {
  local src_time dist_time
  src_time="$(newest "$CLIENT/src" "$CLIENT/static" "$CLIENT/index.html" "$CLIENT/vite.config.ts" "$CLIENT/build" "$CLIENT/package-lock.json" "$CLIENT/scripts" || echo 0)"
  dist_time="$(newest "$CLIENT/dist" || echo 0)"
  if [ ! -f "$CLIENT/dist/index.html" ] || [ "${src_time:-0}" -ge "${dist_time:-0}" ]; then
    log "building the web application"
    (cd "$CLIENT" && npx tsc --noEmit -p tsconfig.json && npx vite build --logLevel warn)
  fi
}

# build_cmake <source dir> [extra cmake args...]: configure once, then build incrementally.
build_cmake() {
  local src="$1"; shift
  [ -f "$src/CMakeLists.txt" ] || return 0
  local bld="$src/build"
  if [ ! -f "$bld/CMakeCache.txt" ]; then
    log "configuring ${src#"$ROOT"/}"
    cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
  log "building ${src#"$ROOT"/}"
  cmake --build "$bld" -j "$JOBS"
}

setup_all() {
  ensure_packages
  ensure_npm
  build_client
  build_cmake "$ROOT/apps/server"
  build_cmake "$ROOT/apps/desktop"
}
