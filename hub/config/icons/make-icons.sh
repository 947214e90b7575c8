#!/usr/bin/env bash
# Draws every icon of the hub from the one SVG (hub/shell/tessivar-hub.svg):
# the installer's list (icons/32x32.png, 128x128.png, 128x128@2x.png,
# icon.ico with seven sizes), the hicolor theme's PNGs and the desktop
# entry. The outputs are committed; run this again when the SVG changes.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick (imagemagick).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
svg="$here/../../shell/tessivar-hub.svg"
convert=/usr/bin/convert  # ImageMagick's, not another tool of that name earlier on PATH
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

png() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$svg" -o "$2"; }

mkdir -p "$here/icons"
png 32 "$here/icons/32x32.png"
png 128 "$here/icons/128x128.png"
png 256 "$here/icons/128x128@2x.png"

sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do png "$s" "$work/$s.png"; done
# 32-bit images; ImageMagick stores the 256 px one as PNG inside the icon.
frames=()
for s in "${sizes[@]}"; do frames+=("$work/$s.png"); done
"$convert" "${frames[@]}" "$here/icons/icon.ico"

for s in 16 24 32 48 64 128 256 512; do
  mkdir -p "$here/hicolor/${s}x${s}/apps"
  png "$s" "$here/hicolor/${s}x${s}/apps/tessivar-hub.png"
done
mkdir -p "$here/hicolor/scalable/apps"
cp "$svg" "$here/hicolor/scalable/apps/tessivar-hub.svg"

cat > "$here/com.tessivar.hub.desktop" <<'DESKTOP'
[Desktop Entry]
Type=Application
Name=Tessivar Hub
Comment=Tessivar Hub: installs, updates and connects the Tessivar apps
Exec=tessivar-hub
Icon=tessivar-hub
Terminal=false
Categories=Utility;
StartupWMClass=tessivar-hub
DESKTOP
