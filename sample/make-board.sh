#!/usr/bin/env bash
# Makes the sample board: a small RemoteAccess tree on drive C: with KELVO installed, two
# banner templates, a description list for node 1 and a few uploads waiting in node 1's work
# directory. Prints the environment that KELVO needs to run on it, one NAME='value' a line.
#
#   sample/make-board.sh BIN_DIR [FOLDER]
#
# BIN_DIR holds the built kelvo, kelvo-command and kelvo-zipcomment; FOLDER (made if missing,
# default a new temporary folder) receives the board, with drive C: in FOLDER/c.
set -euo pipefail

usage() {
  echo "usage: $0 BIN_DIR [FOLDER]"
  echo "Makes the sample board in FOLDER (made if missing; default a new temporary folder),"
  echo "drive C: in FOLDER/c, with the programs of BIN_DIR (the built kelvo, kelvo-command and"
  echo "kelvo-zipcomment) installed in it, and prints the environment KELVO needs to run on it,"
  echo "one NAME='value' a line."
}
if [ "${1-}" = --help ] || [ "${1-}" = -h ]; then
  usage
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  usage >&2
  exit 2
fi
bin_dir=$1
folder=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kelvo-sample.XXXXXX")}
for program in kelvo kelvo-command kelvo-zipcomment; do
  if [ ! -x "$bin_dir/$program" ]; then
    echo "$0: $bin_dir/$program is missing: build KELVO first" >&2
    exit 1
  fi
done
command -v zip >/dev/null || { echo "$0: Info-ZIP zip is needed" >&2; exit 1; }

mkdir -p "$folder"
c=$(cd "$folder" && pwd)/c
if [ -e "$c" ]; then
  echo "$0: $c already exists; give an empty folder" >&2
  exit 1
fi
mkdir -p "$c/RA/FID" "$c/KELVO" "$c/CD/1" "$c/TEMP"

# The programs, under the names the board's DOS environment knows them by.
cp "$bin_dir/kelvo" "$c/KELVO/KELVO"
cp "$bin_dir/kelvo-command" "$c/KELVO/COMMAND.COM"
cp "$bin_dir/kelvo-zipcomment" "$c/KELVO/PKZIP.EXE"

# CONFIG.RA: 6331 bytes, zero but for the four fields KELVO reads.
config=$c/RA/CONFIG.RA
head -c 6331 /dev/zero >"$config"
put_text() {  # offset text: a length byte, then the text
  local length
  length=$(printf '%03o' "${#2}")
  printf "\\$length%s" "$2" | dd of="$config" bs=1 seek="$1" conv=notrunc status=none
}
put_text 1410 'C:\RA\RA*N.LOG'  # the board's log, one per node
printf '\000' | dd of="$config" bs=1 seek=1547 conv=notrunc status=none  # log style 0
put_text 3089 'C:\RA\FID'       # where the nodes' description lists are
put_text 3152 'C:\CD'           # the nodes' work directories are C:\CD\<node>

# The templates, in code page 437: a double-lined box around the board's greeting.
here=$(dirname "$0")
cp "$here/KELVO.ASC" "$here/KELVO.MAC" "$c/KELVO/"

# Node 1's description list: an entry line, then lines that begin with two spaces.
{
  printf 'UTILS.ZIP   Handy DOS utilities for the sysop, version 2.1\r\n'
  printf '  A file finder, a text viewer and a clock that\r\n'
  printf '  keeps the BIOS time honest.\r\n'
  printf 'GAMES.ZIP   Three door games for RemoteAccess\r\n'
  printf '  Trivia, a space trader and a dungeon crawl.\r\n'
  printf 'OLDSTUFF.ZIP  Not on this node today\r\n'
} >"$c/RA/FID/FILE_ID.1"

# The archives the board has copied for a download: real ZIP archives made by Info-ZIP zip.
make_zip() {  # host name, then member name and text pairs
  local name=$1 work
  shift
  work=$(mktemp -d)
  local members=()
  while [ $# -gt 0 ]; do
    printf '%s\r\n' "$2" >"$work/$1"
    members+=("$1")
    shift 2
  done
  (cd "$work" && zip -q -X sample.zip "${members[@]}")
  mv "$work/sample.zip" "$c/CD/1/$name"
  rm -rf "$work"
}
make_zip UTILS.ZIP FIND.TXT 'Finds files.' VIEW.TXT 'Shows text files.' CLOCK.TXT 'Sets the clock.'
# An archive that arrived with another board's comment.
printf 'Uploaded to The Old Mill BBS\nCall 555-0199\n' | zip -q -z "$c/CD/1/UTILS.ZIP"
make_zip GAMES.ZIP TRIVIA.TXT 'Questions and answers.' TRADER.TXT 'Buy low, sell high.'
# A caller's upload with a lower-case name and no entry in the list: the plain banner.
make_zip newfiles.zip NEWFILES.TXT 'This week on the board.'

# In single quotes, so that a shell can take each line as it stands.
quoted() {
  local q="'"
  printf "'%s'" "${1//$q/$q\\$q$q}"
}
echo "DOSDRIVE_C=$(quoted "$c")"
echo "RA=$(quoted 'C:\RA')"
echo "PATH=$(quoted 'C:\KELVO')"
echo "COMSPEC=$(quoted 'C:\KELVO\COMMAND.COM')"
echo "TEMP=$(quoted 'C:\TEMP')"
