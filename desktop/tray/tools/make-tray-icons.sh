#!/usr/bin/env bash
# Draws the tray's pictures with ImageMagick into desktop/tray/icons (or the folder given):
# the headset in its states (no device, device, battery levels, charging, muted), the balloons'
# own pictures (information, padlock) and the program's picture. Each is drawn at 192 pixels with
# strokes thick enough to survive the reduction, then reduced to 48 pixels: tray hosts scale it to
# their panel size (16 to 32 pixels). A light halo keeps the dark strokes visible on dark panels.
#
# Usage: desktop/tray/tools/make-tray-icons.sh [output folder]
set -euo pipefail

out="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/icons}"
mkdir -p "$out"
command -v convert >/dev/null || { echo "ImageMagick's convert is needed" >&2; exit 1; }

ink="#2b3640"      # the headset
red="#d32f2f"      # the muted headset, the cross-out, the critical segment
green="#2e9d46"    # battery segments
grey="#8a9096"     # the headset when no device is there
blue="#1e6fd0"     # information and padlock
teal="#0f7c8c"     # the program's tile

# The drawing commands of the picture being made; each helper appends to it.
cmds=()

headset() {
  local c="$1"
  cmds+=(-fill none -stroke "$c" -strokewidth 18 -draw "arc 30,30 162,162 180,360")
  cmds+=(-fill "$c" -stroke "$c" -strokewidth 2 -draw "roundrectangle 16,90 60,152 14,14")
  cmds+=(-draw "roundrectangle 132,90 176,152 14,14")
  cmds+=(-fill none -strokewidth 11 -draw "bezier 38,150 42,178 66,182 92,180")
  cmds+=(-fill "$c" -strokewidth 2 -draw "circle 98,180 98,170")
}

# A battery at the lower right with that many segments (0 to 4) in that colour.
battery() {
  local n="$1" c="$2" x
  cmds+=(-fill white -stroke "$ink" -strokewidth 8 -draw "roundrectangle 88,118 174,176 8,8")
  cmds+=(-fill "$ink" -stroke none -draw "rectangle 174,134 186,160")
  for ((i = 0; i < n; i++)); do
    x=$((98 + i * 18))
    cmds+=(-fill "$c" -draw "rectangle $x,127 $((x + 13)),167")
  done
}

# A mains plug at the lower right: a yellow body, its two pins and its cord.
plug() {
  cmds+=(-stroke "$ink" -strokewidth 12 -draw "line 160,124 186,124" -draw "line 160,156 186,156")
  cmds+=(-fill "#f5c400" -stroke "$ink" -strokewidth 8 -draw "roundrectangle 104,106 164,174 12,12")
  cmds+=(-fill none -strokewidth 10 -draw "bezier 104,140 86,140 84,168 70,186")
}

# Renders the commands gathered so far with a light halo, reduced to 48 pixels, and starts anew.
draw() {
  convert -size 192x192 xc:none "${cmds[@]}" \
    \( +clone -alpha extract -morphology Dilate Disk:5 -background white -alpha shape \) \
    +swap -background none -compose over -flatten \
    -filter Lanczos -resize 48x48 -strip "PNG32:$out/$1"
  cmds=()
}

headset "$grey"; cmds+=(-stroke "$red" -strokewidth 16 -draw "line 22,22 170,170"); draw tray-no-device.png
headset "$ink"; draw tray-device.png
headset "$ink"; battery 1 "$red"; draw tray-battery-critical.png
headset "$ink"; battery 1 "$green"; draw tray-battery-low.png
headset "$ink"; battery 2 "$green"; draw tray-battery-medium.png
headset "$ink"; battery 3 "$green"; draw tray-battery-high.png
headset "$ink"; battery 4 "$green"; draw tray-battery-full.png
headset "$ink"; plug; draw tray-charging.png
headset "$red"; draw tray-muted.png

# A circled letter i.
cmds+=(-fill "$blue" -stroke none -draw "circle 96,96 96,12")
cmds+=(-fill white -draw "circle 96,54 96,40" -draw "roundrectangle 84,80 108,152 6,6")
draw balloon-info.png
# A padlock.
cmds+=(-fill none -stroke "$blue" -strokewidth 22 -draw "arc 52,24 140,112 180,360")
cmds+=(-draw "line 52,68 52,96" -draw "line 140,68 140,96")
cmds+=(-fill "$blue" -stroke none -draw "roundrectangle 30,90 162,178 14,14")
cmds+=(-fill white -draw "circle 96,124 96,110" -draw "rectangle 90,124 102,152")
draw balloon-lock.png
# The program: the headset on a rounded tile.
cmds+=(-fill "$teal" -stroke none -draw "roundrectangle 4,4 188,188 36,36")
headset white
draw deskconsole.png

echo "pictures written to $out"
