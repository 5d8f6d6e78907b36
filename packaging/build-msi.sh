#!/usr/bin/env bash
# Builds a Windows Installer package:
#   build-msi.sh VERSION FOLDER OUTPUT.msi [x86|x64]
# x86 (the default): the in-process form from packaging/quarndexjni.wxs, FOLDER holding
# quarndexjni.dll and quarndexplugin.jar; x64: the hosted form from packaging/quarndexjni-x64.wxs,
# FOLDER holding the 64-bit quarndexjni.dll, quarndexhost.exe and quarndexplugin.jar; both with
# LICENSE and THIRD-PARTY-NOTICES. The same inputs and SOURCE_DATE_EPOCH give
# the same bytes: the product code follows from the version, the package code from every byte of
# the package (its tables and its files), and the summary information's times from
# SOURCE_DATE_EPOCH (wixl takes them from the clock, so it runs under faketime with the clock
# stopped there).
# The publisher and its addresses (Manufacturer, Add/Remove Programs, the package's SBOM) come
# from the environment:
#   QUARNDEX_PUBLISHER  QUARNDEX_COPYRIGHT_YEARS  QUARNDEX_URL  QUARNDEX_HELP_URL  QUARNDEX_CONTACT
# Test only: QUARNDEX_MSI_TEST_SQL, a msibuild query run on the database before its package code
# is set, makes a package that differs from the real one in its tables alone.
set -euo pipefail
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: build-msi.sh VERSION FOLDER OUTPUT.msi [x86|x64]" >&2; exit 2; }
version=$1 folder=$2 output=$(realpath -m "$3") arch=${4:-x86}
: "${SOURCE_DATE_EPOCH:?build-msi.sh: set SOURCE_DATE_EPOCH}"
for setting in QUARNDEX_PUBLISHER QUARNDEX_COPYRIGHT_YEARS QUARNDEX_URL QUARNDEX_HELP_URL QUARNDEX_CONTACT; do
  [ -n "${!setting:-}" ] || { echo "build-msi.sh: set $setting" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)

# A GUID named by a text: the first 128 bits of its SHA-256, marked as a name-based UUID.
name_guid() {
  local h
  h=$(printf '%s' "$1" | sha256sum | cut -c1-32 | tr a-f A-F)
  local variant=$(((0x${h:16:1} & 3) | 8))
  printf '%s-%s-5%s-%X%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" "$variant" "${h:17:3}" "${h:20:12}"
}

# Windows Installer compares a file's version with the one in the File table: the DLL's version
# resource carries the same four numbers.
IFS=. read -r major minor patch tweak <<<"$version"
file_version="$major.${minor:-0}.${patch:-0}.${tweak:-0}"
# The x86 package's names are those of its first releases, so that its codes stay as they were.
case $arch in
  x86) source=quarndexjni.wxs names="quarndexjni" template="Intel;1033"
    files=(quarndexjni.dll quarndexplugin.jar quarndexdoctor.ps1 LICENSE THIRD-PARTY-NOTICES) ;;
  x64) source=quarndexjni-x64.wxs names="quarndexjni x64" template="x64;1033"
    files=(quarndexjni.dll quarndexhost.exe quarndexplugin.jar quarndexdoctor.ps1 LICENSE THIRD-PARTY-NOTICES) ;;
  *) echo "build-msi.sh: the platform is x86 or x64, not $arch" >&2; exit 2 ;;
esac
for file in "${files[@]}"; do
  [ -f "$folder/$file" ] || { echo "build-msi.sh: $folder/$file is missing" >&2; exit 1; }
done
product_code=$(name_guid "$names product $version")
# Every byte of the package decides its package code: the database is built with this stand-in,
# hashed whole (tables and cabinet), and only then given the code derived from that hash.
placeholder_code=00000000-0000-0000-0000-000000000000

frozen_clock=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
run() { TZ=UTC faketime -f "$frozen_clock" "$@"; }

# The package's SBOM, of the files it installs (FOLDER's own sbom.spdx.json is the archive's, which
# holds more), installed beside them as sbom.spdx.json; the publisher's settings come from
# release.sh.
sbom=$output.sbom
rm -rf "$sbom"
mkdir -p "$sbom"
python3 "$here/sbom.py" "$folder" "$(basename "$output")" "$version" "$QUARNDEX_PUBLISHER" \
  "$QUARNDEX_COPYRIGHT_YEARS" "$QUARNDEX_URL" "$sbom/sbom.spdx.json" "${files[@]}"
touch -d "@$SOURCE_DATE_EPOCH" "$sbom/sbom.spdx.json"

rm -f "$output"
# wixl finds only sources named relative to its working folder.
(cd "$folder" && run wixl -a "$arch" -D Version="$version" -D ProductCode="$product_code" \
  -D PackageCode="$placeholder_code" -D Publisher="$QUARNDEX_PUBLISHER" -D Url="$QUARNDEX_URL" \
  -D HelpUrl="$QUARNDEX_HELP_URL" -D Contact="$QUARNDEX_CONTACT" -D Files=. \
  -D Sbom="$(realpath --relative-to=. "$sbom")" -o "$output" "$here/$source")
rm -rf "$sbom"

# The storage library's installer owns QXLOCATION: the package writes it only when it is given
# and nothing is there but what this package wrote itself. Public properties reach the
# installation's server side only when they are secure.
# The storage library's value (QxLocation) and the package's record of having written it
# (OurQxLocation) are written on the same condition. The value's component is permanent (16): no
# uninstall removes it. It is never-overwrite (128): a repair, which rewrites every value of the
# components it reinstalls, leaves a value that is there alone, whoever changed it. It is not
# transitive: a repair that weighed the condition again would remove it, value and all, once
# someone else's value is there. The record is transitive (64): a repair after someone else
# changed or removed the value drops it rather than rewrite it with QXLOCATION unset; and a
# removal takes it whatever the value has become (Wine, which weighs every component's condition
# in every run, would leave it otherwise). 4: the key path is a registry value, as wixl wrote it.
qxlocation_condition='QXLOCATION AND (NOT PRESENTQXLOCATION OR PRESENTQXLOCATION = OURQXLOCATION)'
run msibuild "$output" -q "UPDATE Component SET Condition = '$qxlocation_condition', Attributes = 148 WHERE Component = 'QxLocation'"
run msibuild "$output" -q "UPDATE Component SET Condition = 'REMOVE OR ($qxlocation_condition)', Attributes = 68 WHERE Component = 'OurQxLocation'"
run msibuild "$output" -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;QXLOCATION;PRESENTQXLOCATION;OURQXLOCATION' WHERE Property = 'SecureCustomProperties'"
for file in "${files[@]}"; do
  case $file in
    *.dll | *.exe)
      run msibuild "$output" -q "UPDATE File SET Version = '$file_version', Language = '1033' WHERE File = '$file'"
      # A versioned file is compared by its version, never by a hash.
      run msibuild "$output" -q "DELETE FROM MsiFileHash WHERE File_ = '$file'" ;;
  esac
done
# wixl sequences an action After AppSearch in the UI sequence after ExecuteAction, too late to
# matter there: it runs right after AppSearch (50), as in the execute sequence.
run msibuild "$output" -q "UPDATE InstallUISequence SET Sequence = 51 WHERE Action = 'KeepOurQxLocation'"
if [ -n "${QUARNDEX_MSI_TEST_SQL:-}" ]; then
  run msibuild "$output" -q "$QUARNDEX_MSI_TEST_SQL"
fi
# wixl writes a random revision number (the package code) into the summary information; the
# template names the package's platform.
summary() { run msibuild "$output" -s "quarndexjni $version" "$QUARNDEX_PUBLISHER" "$template" "{$1}"; }
summary "$placeholder_code"
summary "$(name_guid "$names package $(sha256sum <"$output")")"
