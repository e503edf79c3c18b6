#!/usr/bin/env bash
# Writes a soundscape theme folder: "soundscaping.config" and the themes' sound files, short ones
# for the tests and the demo. Usage: make-soundscape-assets.sh <folder>
#
#   ocean.wav     1 s, mono, 8000 Hz, 32-bit float: a 250 Hz tone (exact samples for the tests)
#   forest.flac   0.75 s, stereo, 16000 Hz, 16-bit FLAC: two tones
#   chime.wav     0.1 s, mono, 8000 Hz: shorter than the player's half-second buffer
#   rain.flac     6 s, stereo, 44100 Hz: brown noise with a slow swell, for the demo
#   broken.wav    not a sound file (its header is garbage), listed in the config
#   (missing.wav  listed in the config, never written)
# Needs sox. The output is the same at every run (the noise generator is seeded).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <folder>" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
tmp=$(mktemp -d "$out/.make-assets.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

sox -R -n -r 8000 -c 1 -e floating-point -b 32 "$tmp/ocean.wav" synth 1 sine 250 vol 0.5
sox -R -n -r 16000 -c 2 -b 16 "$tmp/forest.flac" synth 0.75 sine 330 sine 495 vol 0.4
sox -R -n -r 8000 -c 1 -b 16 "$tmp/chime.wav" synth 0.1 sine 880 vol 0.5
sox -R -n -r 44100 -c 2 -b 16 "$tmp/rain.flac" synth 6 brownnoise fade q 1 6 1 vol 0.6
printf 'RIFF\x24\x00\x00\x00WAVEjunk-that-is-no-format-chunk' > "$tmp/broken.wav"

cat > "$tmp/soundscaping.config" <<'JSON'
// Installed soundscape themes: "fileName" names the sound file in this folder.
{
  "version": 1,
  "themes": [
    { "name": "Ocean", "fileName": "ocean.wav" },
    { "name": "Forest", "fileName": "forest.flac" },
    { "name": "Chime", "fileName": "chime.wav" },
    { "name": "Rain", "fileName": "rain.flac" },
    { "name": "Broken", "fileName": "broken.wav" },
    { "name": "Missing", "fileName": "missing.wav" }
  ]
}
JSON

for file in "$tmp"/*; do
  mv -f "$file" "$out/"
done
