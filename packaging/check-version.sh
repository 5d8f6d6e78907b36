#!/usr/bin/env bash
# Refuses a project version that Windows Installer cannot tell apart from another:
#   check-version.sh VERSION
# ProductVersion is major.minor.build (at most 255.255.65535); a fourth field is ignored, so two
# releases that differ only there would be one product to it.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: check-version.sh VERSION" >&2; exit 2; }
version=$1
refuse() {
  echo "release: version $version $1: Windows Installer's ProductVersion is major.minor[.build]," \
    "at most 255.255.65535, and tells no other versions apart" >&2
  exit 1
}
IFS=. read -r -a fields <<<"$version"
[ "${#fields[@]}" -ge 1 ] && [ "${#fields[@]}" -le 3 ] || refuse "has ${#fields[@]} fields"
limits=(255 255 65535) names=(major minor build)
for i in "${!fields[@]}"; do
  [[ ${fields[i]} =~ ^[0-9]+$ ]] || refuse "has the ${names[i]} field '${fields[i]}', not a number"
  # Base 10, so that a leading zero is no octal number; six digits or more would overflow.
  [[ ${fields[i]} =~ ^[0-9]{1,5}$ ]] && [ $((10#${fields[i]})) -le "${limits[i]}" ] ||
    refuse "has the ${names[i]} field ${fields[i]}, above ${limits[i]}"
done
