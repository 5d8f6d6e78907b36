#!/usr/bin/env bash
# Builds the Windows Installer package from packaging/quarndexjni.wxs:
#   build-msi.sh VERSION FOLDER OUTPUT.msi
# FOLDER holds quarndexjni.dll and quarndexplugin.jar. The same inputs and SOURCE_DATE_EPOCH give
# the same bytes: the product code follows from the version, the package code from the version
# and the files, and the summary information's times from SOURCE_DATE_EPOCH (wixl takes them from
# the clock, so it runs under faketime with the clock stopped there).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: build-msi.sh VERSION FOLDER OUTPUT.msi" >&2; exit 2; }
version=$1 folder=$2 output=$(realpath -m "$3")
: "${SOURCE_DATE_EPOCH:?build-msi.sh: set SOURCE_DATE_EPOCH}"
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
product_code=$(name_guid "quarndexjni product $version")
package_code=$(name_guid "quarndexjni package $version $(cd "$folder" && sha256sum quarndexjni.dll quarndexplugin.jar)")

frozen_clock=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
run() { TZ=UTC faketime -f "$frozen_clock" "$@"; }

rm -f "$output"
# wixl finds only sources named relative to its working folder.
(cd "$folder" && run wixl -a x86 -D Version="$version" -D ProductCode="$product_code" \
  -D PackageCode="$package_code" -D Files=. -o "$output" "$here/quarndexjni.wxs")

# The storage library's installer owns QXLOCATION: the package writes it only when it is given
# and nothing is there but what this package wrote itself. Public properties reach the
# installation's server side only when they are secure.
run msibuild "$output" -q "UPDATE Component SET Condition = 'QXLOCATION AND (NOT PRESENTQXLOCATION OR PRESENTQXLOCATION = OURQXLOCATION)' WHERE Component = 'QxLocation'"
run msibuild "$output" -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;QXLOCATION;PRESENTQXLOCATION;OURQXLOCATION' WHERE Property = 'SecureCustomProperties'"
run msibuild "$output" -q "UPDATE File SET Version = '$file_version', Language = '1033' WHERE File = 'quarndexjni.dll'"
# wixl writes a random revision number (the package code) into the summary information.
run msibuild "$output" -s "quarndexjni $version" quarndexjni "Intel;1033" "{$package_code}"
