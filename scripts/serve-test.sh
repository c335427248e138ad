#!/usr/bin/env bash
# vorn serve in a real browser: Debian's chromium driven by playwright-core (installed from
# npm into BUILD/serve-test, pointed at the system browser; nothing is downloaded when it runs).
#   bash scripts/serve-test.sh [BUILD] [--screenshot FILE.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
screenshot=""
if [ "${1:-}" = "--screenshot" ]; then screenshot=$(realpath -m "$2"); fi
build=$(realpath "$build")
# Screenshots of each behaviour tested, to look at afterwards.
artefacts=$build/serve-test-artefacts
rm -rf "$artefacts"
mkdir -p "$artefacts"
vorn=$build/bin/vorn
plugins=$build/plugins
playwrightVersion=1.65.1

if [ ! -x "$vorn" ]; then echo "serve-test: $vorn is not built"; exit 1; fi
install() {
  if [ "$(id -u)" != 0 ]; then echo "serve-test: install $* first (as root: apt-get install $*)"; exit 1; fi
  echo "serve-test: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
[ -x /usr/bin/chromium ] || install chromium
command -v node >/dev/null && command -v npm >/dev/null || install nodejs npm
nodeDir=$build/serve-test
if [ ! -f "$nodeDir/node_modules/playwright-core/package.json" ] ||
   ! grep -q "\"version\": \"$playwrightVersion\"" "$nodeDir/node_modules/playwright-core/package.json"; then
  mkdir -p "$nodeDir"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$nodeDir" --no-audit --no-fund --loglevel=error \
    "playwright-core@$playwrightVersion" >/dev/null
fi

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The pictures given on the command line: gradients with a few bars, as binary PPM, one
# small and one larger than the previews (longest side 480).
ppm='
  const [file, w, h] = [process.argv[1], Number(process.argv[2]), Number(process.argv[3])], px = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; ++y) for (let x = 0; x < w; ++x) {
    const i = (y * w + x) * 3, bar = ((x >> 5) & 1) ? 60 : 0;
    px[i] = (x * 255 / w) | 0; px[i + 1] = Math.min(255, ((y * 255 / h) | 0) + bar); px[i + 2] = ((x + y) * 3) & 255;
  }
  require("fs").writeFileSync(file, Buffer.concat([Buffer.from("P6\n" + w + " " + h + "\n255\n"), px]));'
node -e "$ppm" "$work/in.ppm" 320 180
node -e "$ppm" "$work/big.ppm" 1280 720

# Saved presets go to the state folder, here one of the test's own.
XDG_STATE_HOME=$work/state "$vorn" serve "$work/in.ppm" "$work/big.ppm" --port 0 --plugins "$plugins" --uploads "$work/uploads" \
  >"$work/serve.out" 2>"$work/serve.err" &
server=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://[^ ]*' "$work/serve.out" || true)
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  cat "$work/serve.err"
  echo "serve in the browser: 0 passed, 1 failed"
  exit 1
fi

echo 0 1 >"$work/counts"
NODE_DIR=$nodeDir SERVE_URL=$url VORN=$vorn PLUGINS=$plugins INPUT=$work/in.ppm BIG=$work/big.ppm UPLOADS=$work/uploads \
  PRESETS=$work/state/vorn/serve-presets.json \
  WORK=$work SCREENSHOT=$screenshot ARTEFACTS=$artefacts \
  COUNTS=$work/counts node scripts/serve-test.cjs || true
read -r passed failed <"$work/counts"
if kill -0 "$server" 2>/dev/null; then
  passed=$((passed + 1)); echo "ok   - the server ran through it all"
else
  failed=$((failed + 1)); echo "FAIL - the server stopped:"; cat "$work/serve.err"
fi
echo "serve in the browser: $passed passed, $failed failed (screenshots in $artefacts)"
[ "$failed" = 0 ]
