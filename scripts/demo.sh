#!/usr/bin/env bash
# The main job on a sample installation: a Utils folder holding the tools and the real 7za.exe,
# a Plugins folder beside it. Backs up, lets an "update" change the plug-ins, restores, and
# shows what each step did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh
# A prefix of its own: the tests' "wineserver -k" ends every program of their prefix, so a demo
# sharing it with a test run would have its programs ended, and the other way round.
export WINEPREFIX="$KVX_ROOT/build/wineprefix-demo"

if can_run_32bit; then
  preset=win32-release; arch=ia32; export WINELOADER=/usr/lib/wine/wine; width=32-bit
  echo "== Using the 32-bit deliverable (build/win32-release/bin)"
else
  preset=win64-release; arch=x64; export WINELOADER=/usr/lib/wine/wine64; width=64-bit
  echo "== This machine cannot run 32-bit code: using the 64-bit build (build/win64-release/bin)"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

sample=$(mktemp -d /tmp/kvx-sample.XXXXXX)
# The sample goes on every way out: an end, a failed step, Ctrl+C.
trap 'stop_wineserver; rm -rf "$sample"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
app="$sample/Host App"
utils="$app/Utils"
plugins="$app/Plugins"
mkdir -p "$utils" "$plugins/Render/Shaders" "$plugins/Audio" "$plugins/Empty" "$plugins/Vendor/plugins"
cp "build/$preset/bin/Salvadex.exe" "build/$preset/bin/Devolvex.exe" "$utils/"
cp "node_modules/7zip-bin/win/$arch/7za.exe" "$utils/"
echo "render v1" >"$plugins/Render/render.kvx"
echo "shader v1" >"$plugins/Render/Shaders/water.KVX"
echo "old shader" >"$plugins/Render/Shaders/water.kvx.old"
echo "audio v1" >"$plugins/Audio/mixer.kvx"
echo "binary" >"$plugins/Audio/mixer.dll"
echo "notes" >"$plugins/readme.txt"
echo "vendor v1" >"$plugins/Vendor/plugins/vendor.kvx"  # kept as salvadex/Vendor/Utils/salvadex

tree_of() { (cd "$1" && find . -type f | sort | while read -r f; do printf '  %-36s %s\n' "${f#./}" "$(head -c 40 "$f")"; done); }
run_tool() {  # run a tool from the Utils folder, under a virtual display
  local rc=0
  (cd "$utils" && xvfb-run -a "$WINELOADER" "./$1.exe" </dev/null >/dev/null 2>&1) || rc=$?
  echo "   $1.exe ended with exit code $rc"
}

log_tail() {  # the end of a tool's log: what its last run did
  echo "-- The end of Utils/$1.log:"
  tail -n "${2:-14}" "$utils/$1.log" | sed -e 's/^\xEF\xBB\xBF//' -e 's/\r$//' -e 's/^/  /'
}

xvfb-run -a bash -c 'source scripts/wine-env.sh; start_wineserver '"$width"''

echo "== Sample installation: $app"
echo "-- Plugins before the backup:"; tree_of "$plugins"

echo "== 1. Backup: Salvadex.exe"
run_tool Salvadex
echo "-- Mirror tree (Utils/salvadex):"; tree_of "$utils/salvadex"
echo "-- Archive Utils/salvadex.zip:"
(cd "$utils" && "$WINELOADER" ./7za.exe l -ba salvadex.zip 2>/dev/null | awk '{print "  " $0}')
log_tail salvadex 30

echo "== 2. The host is updated: render.kvx and vendor.kvx change, mixer.kvx is deleted, a new file appears"
echo "render v2 (broken update)" >"$plugins/Render/render.kvx"
echo "vendor v2 (broken update)" >"$plugins/Vendor/plugins/vendor.kvx"
rm "$plugins/Audio/mixer.kvx"
echo "new" >"$plugins/Audio/new-effect.kvx"
tree_of "$plugins"

echo "== 3. Restore: Devolvex.exe"
run_tool Devolvex
echo "-- Plugins after the restore (backed-up files back as they were; new files left alone):"
tree_of "$plugins"
log_tail devolvex 30

echo "== 4. The archive is damaged (one byte of a member flipped), and a restore is tried"
/usr/bin/python3 - "$utils/salvadex.zip" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = 0
while True:  # the first member with data: flip its first byte
    at = data.index(b"PK\x03\x04", at)
    (size,) = struct.unpack_from("<I", data, at + 18)
    name, extra = struct.unpack_from("<HH", data, at + 26)
    if size > 0:
        data[at + 30 + name + extra] ^= 0xFF
        break
    at += 4
open(path, "wb").write(data)
PY
echo "render v3 (another broken update)" >"$plugins/Render/render.kvx"
run_tool Devolvex
echo "-- The damaged entry comes out unlike its entry: every file that comes out is checked here"
echo "   (size and CRC-32) before it is put back, so it never reaches Plugins; it comes back from"
echo "   Utils/salvadex instead, the copy checked against the size and CRC-32 the archive's listing"
echo "   records (with a Utils/salvadex.kept.zip beside it, that archive would be asked first); the"
echo "   extraction did not end clean, so the run's event is an Error"
tree_of "$plugins"
log_tail devolvex 16

echo "== 5. The next backup finds the damaged archive and builds a sound one from the mirror"
run_tool Salvadex
ls -l "$utils" | awk 'NR>1 {print "  " $0}'
log_tail salvadex 22
