#!/bin/sh
# Speaks the voice prompts into headerless 8 kHz A-law files: make_prompts.sh OUTPUT_DIR
set -eu
out=$1
mkdir -p "$out/digit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

speak() {  # NAME TEXT
  espeak-ng -v en -s 150 -w "$work/voice.wav" "$2"
  sox "$work/voice.wav" -t raw -r 8000 -c 1 -e a-law -b 8 "$out/$1.au"
}

for d in 0 1 2 3 4 5 6 7 8 9; do
  speak "digit/$d" "$d"
done
speak digit/dot "dot"
speak enter "Please enter the number"
speak passwd "Please enter the password"
speak wrong_pw "Wrong password"
speak login_fail "Login failed"
speak not_found "Not found"
speak busy "The line is busy"
speak network "Network address"
speak pcport "PC port address"
# Music on hold: a few soft plucked notes, repeated by the player.
sox -n -t raw -r 8000 -c 1 -e a-law -b 8 "$out/music.au" \
  synth 0.4 pluck C4 synth 0.4 pluck E4 synth 0.4 pluck G4 synth 0.8 pluck C5 vol 0.5 2>/dev/null ||
  sox -n -t raw -r 8000 -c 1 -e a-law -b 8 "$out/music.au" synth 2 pluck C4 vol 0.5
