#!/usr/bin/env bash
# The main job on a sample installation: a Utils folder holding the tools and the real 7za.exe,
# a Plugins folder beside it. Backs up, lets an "update" change the plug-ins, restores, and
# shows what each step did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh

if can_run_32bit; then
  preset=win32-release; arch=ia32; export WINELOADER=/usr/lib/wine/wine
  echo "== Using the 32-bit deliverable (build/win32-release/bin)"
else
  preset=win64-release; arch=x64; export WINELOADER=/usr/lib/wine/wine64
  echo "== This machine cannot run 32-bit code: using the 64-bit build (build/win64-release/bin)"
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

sample=$(mktemp -d /tmp/kvx-sample.XXXXXX)
app="$sample/Host App"
utils="$app/Utils"
plugins="$app/Plugins"
mkdir -p "$utils" "$plugins/Render/Shaders" "$plugins/Audio" "$plugins/Empty"
cp "build/$preset/bin/Salvadex.exe" "build/$preset/bin/Devolvex.exe" "$utils/"
cp "node_modules/7zip-bin/win/$arch/7za.exe" "$utils/"
echo "render v1" >"$plugins/Render/render.kvx"
echo "shader v1" >"$plugins/Render/Shaders/water.KVX"
echo "old shader" >"$plugins/Render/Shaders/water.kvx.old"
echo "audio v1" >"$plugins/Audio/mixer.kvx"
echo "binary" >"$plugins/Audio/mixer.dll"
echo "notes" >"$plugins/readme.txt"

tree_of() { (cd "$1" && find . -type f | sort | while read -r f; do printf '  %-36s %s\n' "${f#./}" "$(head -c 40 "$f")"; done); }
run_tool() {  # run a tool from the Utils folder, under a virtual display
  local rc=0
  (cd "$utils" && xvfb-run -a "$WINELOADER" "./$1.exe" </dev/null >/dev/null 2>&1) || rc=$?
  echo "   $1.exe ended with exit code $rc"
}

trap 'stop_wineserver' EXIT
xvfb-run -a bash -c 'source scripts/wine-env.sh; start_wineserver'

echo "== Sample installation: $app"
echo "-- Plugins before the backup:"; tree_of "$plugins"

echo "== 1. Backup: Salvadex.exe"
run_tool Salvadex
echo "-- Mirror tree (Utils/salvadex):"; tree_of "$utils/salvadex"
echo "-- Archive Utils/salvadex.zip:"
(cd "$utils" && "$WINELOADER" ./7za.exe l -ba salvadex.zip 2>/dev/null | awk '{print "  " $0}')

echo "== 2. The host is updated: render.kvx changes, mixer.kvx is deleted, a new file appears"
echo "render v2 (broken update)" >"$plugins/Render/render.kvx"
rm "$plugins/Audio/mixer.kvx"
echo "new" >"$plugins/Audio/new-effect.kvx"
tree_of "$plugins"

echo "== 3. Restore: Devolvex.exe"
run_tool Devolvex
echo "-- Plugins after the restore (backed-up files back as they were; new files left alone):"
tree_of "$plugins"
rm -rf "$sample"
