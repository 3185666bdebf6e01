#!/usr/bin/env bash
# Rebuilds the splash page's two font subsets and the font's licence text in
# shell/fonts/ from the published Dela Gothic One (Regular), taken from the npm
# registry's font package and cut down with fonttools' pyftsubset. The results
# are committed; the build does not run this.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/shell/fonts"
pkg="@expo-google-fonts/dela-gothic-one@0.4.1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && npm pack --silent "$pkg" >/dev/null && tar xzf ./*.tgz)
src="$tmp/package/400Regular/DelaGothicOne_400Regular.ttf"
[ -f "$src" ] || { echo "make-splash-fonts: $src missing in $pkg" >&2; exit 1; }

subset() {  # name unicode-ranges
  /usr/bin/pyftsubset "$src" --unicodes="$2" --flavor=woff2 \
    --layout-features='*' --output-file="$out/dela-gothic-one-$1.woff2"
}
mkdir -p "$out"
subset latin 'U+0000-00FF,U+2000-206F'
subset cyrillic 'U+0400-045F,U+0490-0491'
cp "$tmp/package/LICENSE_FONT" "$out/OFL.txt"
echo "make-splash-fonts: wrote $(ls "$out" | tr '\n' ' ')"
