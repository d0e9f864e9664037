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
  fonts-noto-color-emoji
)

# The speech model the build lays out as the voice pack when the pack folder is missing:
# the speech engine's public release asset, its SHA-256, and the sizes its files must have.
VOICE_PACK_ID="en-kroko-2025-08-06"
VOICE_PACK_URL="https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-streaming-zipformer-en-kroko-2025-08-06.tar.bz2"
VOICE_PACK_SHA256="c8676e5ff9ac2a85296e53ee0fd4d5fb1db6770e7a7647166eeafe349ade6834"
VOICE_PACK_SIZES="encoder.onnx=70092599,decoder.onnx=617488,joiner.onnx=336817,tokens.txt=6310"
# Downloads are kept here, outside the source tree, so a rebuild never fetches twice.
VOICE_PACK_CACHE="${NORVELA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/norvela}"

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
    # onnxruntime-node ships its CPU build; its CUDA add-on would come from GitHub.
    (cd "$CLIENT" && ONNXRUNTIME_NODE_INSTALL_CUDA=skip npm ci --no-audit --no-fund --loglevel=error)
    cp "$CLIENT/package-lock.json" "$stamp"
  fi
}

# Newest modification time (whole seconds) of the files under the given paths, which
# need not exist; always one number, 0 when there are no files.
newest() {
  local p t existing=()
  for p in "$@"; do [ -e "$p" ] && existing+=("$p"); done
  [ "${#existing[@]}" -gt 0 ] || { echo 0; return 0; }
  t="$(find "${existing[@]}" -type f -printf '%T@\n' 2>/dev/null | sort -n | tail -1 | cut -d. -f1)" || t=0
  echo "${t:-0}"
}

# The API server address the page is built for; scripts/run passes its own port.
DEFAULT_API_BASE="http://127.0.0.1:8787"
# What the last web build was made for, kept beside the npm stamp (outside dist/, which
# the desktop build embeds whole).
WEB_STAMP="$CLIENT/node_modules/.norvela-web-build"

# What decides a build besides its sources: the API base, and whether the voice pack is
# in static/ (taking it out leaves nothing newer behind).
web_build_key() {
  local pack=no
  [ -f "$CLIENT/static/voice/packs/$VOICE_PACK_ID/manifest.json" ] && pack=yes
  printf 'api=%s voice-pack=%s\n' "$1" "$pack"
}

# Succeeds when the page in dist/ must be built again for the API base $1: no page yet,
# built for another address (or by hand since), or sources newer than the page.
client_build_needed() {
  local api="$1" src_time dist_time stamp_time
  [ -f "$CLIENT/dist/index.html" ] || return 0
  [ -f "$WEB_STAMP" ] || return 0
  [ "$(cat "$WEB_STAMP")" = "$(web_build_key "$api")" ] || return 0
  src_time="$(newest "$CLIENT/src" "$CLIENT/static" "$CLIENT/index.html" "$CLIENT/vite.config.ts" "$CLIENT/package-lock.json" "$CLIENT/build" "$CLIENT/scripts")"
  dist_time="$(newest "$CLIENT/dist")"
  stamp_time="$(newest "$WEB_STAMP")"
  [ "$dist_time" -le "$stamp_time" ] || return 0
  [ "$src_time" -ge "$dist_time" ]
}

run_web_build() { # api base
  (cd "$CLIENT" && npx tsc --noEmit -p tsconfig.json && VITE_API_BASE="$1" npx vite build --logLevel warn)
}

build_client() { # [api base]
  local api="${1:-$DEFAULT_API_BASE}"
  if client_build_needed "$api"; then
    log "building the web application for $api"
    rm -f "$WEB_STAMP"
    run_web_build "$api"
    mkdir -p "$(dirname "$WEB_STAMP")"
    web_build_key "$api" > "$WEB_STAMP"
  fi
}

# Lays out the voice pack before the page is built (static/ is copied into the build).
# Never fails the build: without the pack, it says why in one line and goes on.
ensure_voice_pack() {
  [ -f "$CLIENT/static/voice/packs/$VOICE_PACK_ID/manifest.json" ] && return 0
  node "$ROOT/scripts/lib/voice-pack.mjs" \
    --url "$VOICE_PACK_URL" --sha256 "$VOICE_PACK_SHA256" --sizes "$VOICE_PACK_SIZES" \
    --id "$VOICE_PACK_ID" --packs "$CLIENT/static/voice/packs" --cache "$VOICE_PACK_CACHE" || true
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

setup_all() { # [api base of the page]
  ensure_packages
  ensure_npm
  ensure_voice_pack
  build_client "${1:-${VITE_API_BASE:-$DEFAULT_API_BASE}}"
  build_cmake "$ROOT/apps/server"
  build_cmake "$ROOT/apps/desktop"
}
