#!/usr/bin/env bash
# Fetches minizip's sources (contrib/minizip of Debian's zlib 1.3.1 source package) into
# DEST, with decryption enabled, and applies the library's own patches
# (scripts/minizip-patches/*.patch, in name order). The sources live in the build tree only.
#
#   scripts/fetch-minizip.sh DEST
#
# DEST keeps the unpatched files in DEST/.orig, and a marker named after the version and
# the patch series: a changed series is applied again from DEST/.orig without fetching
# (so a folder fetched once keeps working offline), an unchanged one is left as it is.
#
# apt is run with a private configuration and state, so the machine's own apt setup is
# only read, never changed: the deb-src entry is derived from the machine's existing
# entry for its Debian release (same URIs and key), pointed at the suite that carries
# zlib 1.3.1.
set -euo pipefail

dest=${1:?usage: fetch-minizip.sh DEST}
version='1:1.3.dfsg+really1.3.1-1'
suite=trixie
files=(ioapi.c ioapi.h unzip.c unzip.h zip.c zip.h crypt.h)

patches=("$(cd "$(dirname "$0")" && pwd)"/minizip-patches/*.patch)
[ -f "${patches[0]}" ] || patches=()
series=$(cat /dev/null "${patches[@]}" | sha256sum | cut -c1-16)
marker="$dest/.fetched-$version-$series"
unpatched="$dest/.orig"

if [ -f "$marker" ]; then
  exit 0
fi

# The unpatched files from DEST/.orig, then the series.
apply_series() {
  local f p
  rm -f "$dest"/.fetched-*
  for f in "${files[@]}"; do
    cp "$unpatched/$f" "$dest/$f"
  done
  for p in "${patches[@]}"; do
    patch -d "$dest" -p1 -s -f --no-backup-if-mismatch < "$p" \
      || { echo "fetch-minizip.sh: $(basename "$p") does not apply" >&2; exit 1; }
  done
  touch "$marker"
  echo "fetch-minizip.sh: minizip $version in $dest, ${#patches[@]} patches applied"
}

if [ -f "$unpatched/.version-$version" ]; then
  apply_series
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's Debian entry: deb822 files first, then one-line lists.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
uris=''
signed_by=''
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Print "URIs|Signed-By" of each stanza whose Types has deb and whose Suites has the codename.
  found=$(awk -v want="$codename" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ") && uris != "")
        print uris "|" signed
      types = suites = uris = signed = ""
    }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]*#/ { next }
    tolower($1) == "types:"     { $1 = ""; types = substr($0, 2) }
    tolower($1) == "suites:"    { $1 = ""; suites = substr($0, 2) }
    tolower($1) == "uris:"      { $1 = ""; uris = substr($0, 2) }
    tolower($1) == "signed-by:" { $1 = ""; signed = substr($0, 2) }
    END { flush() }' "$f" | head -n 1)
  if [ -n "$found" ]; then
    uris=${found%%|*}
    signed_by=${found#*|}
    break
  fi
done
if [ -z "$uris" ]; then
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uris=$(awk -v want="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f")
    [ -n "$uris" ] && break
  done
fi
[ -n "$uris" ] || { echo "fetch-minizip.sh: no Debian entry for $codename in the apt sources" >&2; exit 1; }

mkdir -p "$work/sources.d" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
{
  echo "Types: deb-src"
  echo "URIs: $uris"
  echo "Suites: $suite"
  echo "Components: main"
  [ -n "$signed_by" ] && echo "Signed-By: $signed_by"
} > "$work/sources.d/minizip.sources"

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$work/sources.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Languages=none"
  -o "Debug::NoLocking=1"
)
apt-get "${apt_opts[@]}" -qq update
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "zlib=$version")

orig=$(ls "$work/src"/zlib_*.orig.tar.* | head -n 1)
debian=$(ls "$work/src"/zlib_*.debian.tar.* | head -n 1)
mkdir -p "$work/tree"
tar -xf "$orig" -C "$work/tree" --strip-components=1
tar -xf "$debian" -C "$work/tree"
# Apply Debian's own patches to the tree, as dpkg-source would.
if [ -f "$work/tree/debian/patches/series" ]; then
  while read -r patch _; do
    case "$patch" in ''|'#'*) continue ;; esac
    patch -d "$work/tree" -p1 -s -f < "$work/tree/debian/patches/$patch"
  done < "$work/tree/debian/patches/series"
fi

mkdir -p "$unpatched"
for f in "${files[@]}"; do
  cp "$work/tree/contrib/minizip/$f" "$unpatched/$f"
done
# unzip.c compiles decryption out unless told otherwise: drop the one block that defines
# NOUNCRYPT (#ifndef NOUNCRYPT / #define NOUNCRYPT / #endif), and nothing else.
awk '
  held != "" {
    if ($0 ~ /^[[:space:]]*#[[:space:]]*define[[:space:]]+NOUNCRYPT[[:space:]]*$/) { body = $0; next }
    if (body != "" && $0 ~ /^[[:space:]]*#[[:space:]]*endif/) { held = body = ""; removed++; next }
    print held; if (body != "") print body; held = body = ""
  }
  /^[[:space:]]*#[[:space:]]*ifndef[[:space:]]+NOUNCRYPT[[:space:]]*$/ { held = $0; next }
  { print }
  END { if (removed != 1) exit 3 }' "$unpatched/unzip.c" > "$unpatched/unzip.c.new" \
  || { echo "fetch-minizip.sh: the NOUNCRYPT block of unzip.c was not found exactly once" >&2; exit 1; }
mv "$unpatched/unzip.c.new" "$unpatched/unzip.c"
touch "$unpatched/.version-$version"
apply_series
