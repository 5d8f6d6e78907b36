#!/usr/bin/env bash
# The release as its users receive it (scripts/test.sh runs this after the presets, whose
# build/linux and build/windows trees it uses):
#   1. two releases from two copies of the tree, in two folders, at two times, with another umask
#      and time zone, give equal SHA256SUMS; versions and names come from the project version;
#      the archives' pages link only to pages they hold; the Linux binaries are hardened and
#      need no newer C and C++ runtimes than docs/install-linux.md names (linux_binaries.sh);
#      every Windows binary names the publisher and its copyright, the simulator as a simulator;
#      every archive, installer and jar holds the licence and the notices, every archive and
#      installer an SBOM of its files (check_sbom.py); the jar's manifest grants native access
#      and names its module; the Maven repository holds the jars, the POM and the checksums
#      under the coordinates, and a small project builds against it offline (maven_consumer.sh);
#   2. signed releases (throw-away certificates and a software token made here) verify with
#      osslsigncode, time-stamped or at their signing time, the simulator never against the
#      product's certificate, SHA256SUMS.sig with openssl cms; in two stages, also with files
#      signed elsewhere, and through a signing service (QUARNDEX_SIGN_COMMAND);
#   3. the symbols turn an address of a shipped binary into its function and line
#      (docs/release.md's worked example);
#   4. the JVM tests run against the release's stripped libraries;
#   5. under Wine, in a prefix of its own: the installer installs, upgrades an older version,
#      repairs, leaves a QXLOCATION it did not write alone, leaves the storage library's
#      QXLOCATION on uninstall and otherwise uninstalls without a trace; the Windows end-to-end
#      test runs against the installed DLL. The same for the x86 installer in a 64-bit prefix
#      (Program Files (x86), QXLOCATION in the registry's 32-bit view, which the installed DLL
#      reads) and for the x64 installer there, where both packages also live side by side.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build/release-test
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

fail() {
  echo "release test: $*" >&2
  exit 1
}
step() { echo "== release test, ${SECONDS}s: $*"; }
for tree in build/linux build/windows; do
  [ -f "$tree/CMakeCache.txt" ] || fail "$tree is missing: build the presets first (scripts/test.sh)"
done

rm -rf "$work"
mkdir -p "$work"

# --- 1. Reproducible ----------------------------------------------------------------------------
# The files of this tree that git tracks or would take, as they are now (modified and new ones
# included), without the build folders.
copy_tree() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$1"
}
one=$work/one/quarndexjni
two=$work/second-folder/tree
copy_tree "$one"
copy_tree "$two"
step "release in $one"
bash "$one/scripts/release.sh" >"$work/one.log" 2>&1 || { cat "$work/one.log"; fail "release.sh failed"; }
sleep 1
step "release in $two (umask 077, another time zone)"
(umask 077 && TZ=Pacific/Chatham bash "$two/scripts/release.sh") >"$work/two.log" 2>&1 ||
  { cat "$work/two.log"; fail "release.sh failed"; }
sed -n '/^release /,$p' "$work/one.log"
diff "$one/build/release/SHA256SUMS" "$two/build/release/SHA256SUMS" ||
  fail "two releases of one tree differ (the lines above)"

release=$one/build/release
version=$(sed -n 's/^project(quarndexjni VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# A version that Windows Installer cannot tell apart is refused before anything is built.
for entry in 1.14.0.1:no 256.0:no 1.256:no 1.2.65536:no 1.14:yes 1.14.2:yes 255.255.65535:yes; do
  if bash packaging/check-version.sh "${entry%:*}" 2>"$work/check-version.log"; then accepted=yes; else accepted=no; fi
  [ $accepted = "${entry#*:}" ] || fail "check-version.sh ${entry%:*}: accepted $accepted, expected ${entry#*:}"
  [ $accepted = yes ] || grep -q "^release: version ${entry%:*} " "$work/check-version.log" ||
    fail "check-version.sh ${entry%:*} does not say why"
done
sed -i "s/^project(quarndexjni VERSION [0-9.]*/project(quarndexjni VERSION 1.14.0.1/" "$two/CMakeLists.txt"
! QUARNDEX_RELEASE_DIR=$work/refused bash "$two/scripts/release.sh" >"$work/refused.log" 2>&1 ||
  fail "release.sh built version 1.14.0.1"
grep -q '^release: version 1.14.0.1 has 4 fields' "$work/refused.log" || { cat "$work/refused.log"; fail "release.sh 1.14.0.1 does not say why"; }
! grep -qE '^\[[0-9]+/[0-9]+\]|^ninja: ' "$work/refused.log" && [ ! -e "$work/refused" ] || fail "release.sh built before it refused 1.14.0.1"
sed -i "s/^project(quarndexjni VERSION [0-9.]*/project(quarndexjni VERSION $version/" "$two/CMakeLists.txt"
name=quarndexjni-$version
for artefact in "$name-windows-x86.msi" "$name-windows-x86.zip" "$name-windows-x64.msi" "$name-windows-x64.zip" \
  "$name-linux-x86.tar.gz" "$name-linux-x86_64.tar.gz" "$name-symbols.tar.gz" \
  "quarndexplugin-$version-javadoc.jar" "quarndexplugin-$version-sources.jar"; do
  grep -q "  $artefact\$" "$release/SHA256SUMS" || fail "$artefact is not in SHA256SUMS"
done
(cd "$release" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

unpacked=$work/unpacked
mkdir -p "$unpacked"
unzip -q "$release/$name-windows-x86.zip" -d "$unpacked"
unzip -q "$release/$name-windows-x64.zip" -d "$unpacked"
tar -xzf "$release/$name-linux-x86.tar.gz" -C "$unpacked"
tar -xzf "$release/$name-linux-x86_64.tar.gz" -C "$unpacked"
tar -xzf "$release/$name-symbols.tar.gz" -C "$unpacked"
win=$unpacked/$name-windows-x86
win64=$unpacked/$name-windows-x64
lin=$unpacked/$name-linux-x86
lin64=$unpacked/$name-linux-x86_64
symbols=$unpacked/$name-symbols

# An archive's pages link only to pages it holds.
for folder in "$win" "$win64" "$lin" "$lin64"; do
  [ -f "$folder/INSTALL.md" ] || fail "$(basename "$folder") has no INSTALL.md"
  while IFS= read -r page; do
    for target in $(grep -o '](\([^)#]*\)' "$page" | cut -c3- | grep -v '^[a-z]*:'); do
      [ -f "$(dirname "$page")/$target" ] ||
        fail "${page#"$unpacked"/} links $target, which its archive does not hold"
    done
  done < <(find "$folder" -name '*.md')
done

# The javadoc and sources jars hold the application's class, the API and the doctor's entry
# point, entries in name order; the javadoc documents nothing else of the doctor, whose other
# classes are not public. Every archive holds the Java and simulator guides and the demo's source.
for kind in javadoc:html sources:java; do
  jar=$release/quarndexplugin-$version-${kind%%:*}.jar
  unzip -Z1 "$jar" >"$work/entries"
  LC_ALL=C sort -c "$work/entries" || fail "$(basename "$jar"): entries not in name order"
  for class in plugins/QuarndexPlugin plugins/support/NativeCommandBuffer plugins/support/SimulatorControl \
    plugins/support/QuarndexSession plugins/support/AlertCategory plugins/support/SnapshotEntry plugins/doctor/Doctor; do
    grep -qx "$class.${kind#*:}" "$work/entries" || fail "$(basename "$jar") has no $class.${kind#*:}"
  done
done
doctor_pages=$(unzip -Z1 "$release/quarndexplugin-$version-javadoc.jar" | grep '^plugins/doctor/[A-Z].*\.html$' | tr '\n' ' ')
[ "$doctor_pages" = "plugins/doctor/Doctor.html " ] || fail "the javadoc documents of the doctor: $doctor_pages"
for folder in "$win" "$win64" "$lin" "$lin64"; do
  for file in docs/java.md docs/simulator.md demo/Demo.java demo/Sample.java demo/ShutdownSample.java; do
    cmp -s "$folder/$file" "$root/${file/#demo/java/demo}" || fail "$(basename "$folder") lacks $file as the tree has it"
  done
done
# The x64 zip: the hosted form's plug-in with its host, the jar, the x86 package's simulator
# (the host loads 32-bit libraries), the pages and the demo's source.
listing=$(cd "$win64" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected="./INSTALL.md ./LICENSE ./THIRD-PARTY-NOTICES ./demo/Demo.java ./demo/Sample.java ./demo/ShutdownSample.java \
./docs/behaviour.md ./docs/hosted.md \
./docs/install-linux.md ./docs/install-windows.md ./docs/java.md ./docs/release.md ./docs/security.md \
./docs/simulator.md ./quarndexdoctor.ps1 ./quarndexhost.exe ./quarndexjni.dll ./quarndexplugin.jar ./sbom.spdx.json \
./simulator/quarndex.dll "
[ "$listing" = "$expected" ] || fail "the x64 zip holds: $listing"
cmp -s "$win64/simulator/quarndex.dll" "$win/simulator/quarndex.dll" || fail "the x64 zip's simulator is not the x86 one"
cmp -s "$win64/quarndexplugin.jar" "$win/quarndexplugin.jar" || fail "the x64 zip's jar is not the x86 one"

# The version reaches the jar's manifest and both DLLs' version resources.
unzip -p "$win/quarndexplugin.jar" META-INF/MANIFEST.MF | tr -d '\r' >"$work/manifest"
grep -qx "Implementation-Title: quarndexjni" "$work/manifest" || fail "jar manifest: no title"
grep -qx "Implementation-Version: $version" "$work/manifest" || fail "jar manifest: no version $version"
# The jar runs the doctor with java -jar, granted native access by its manifest (JDK 22 and
# later), and is an automatic module of the name set beside the publisher's settings.
grep -qx "Main-Class: plugins/doctor/Doctor" "$work/manifest" || fail "jar manifest: the doctor is not the main class"
grep -qx "Enable-Native-Access: ALL-UNNAMED" "$work/manifest" || fail "jar manifest: no Enable-Native-Access: ALL-UNNAMED"
module=$(sed -n 's/^QUARNDEX_JAVA_MODULE:[A-Z]*=//p' "$one/build/release-linux/CMakeCache.txt")
[ -n "$module" ] && grep -qxF "Automatic-Module-Name: $module" "$work/manifest" ||
  fail "jar manifest: no Automatic-Module-Name: $module"
grep -qF "\`--enable-native-access=$module\`" docs/java.md || fail "docs/java.md does not name the module $module"

# The Maven repository: the shipped jar, its POM, sources and javadoc under the coordinates, each
# with the .sha1 and .md5 that Maven checks, and the artifact's maven-metadata.xml; then a small
# project built against it offline (maven_consumer.sh).
group=$(sed -n 's/^QUARNDEX_MAVEN_GROUP_ID:[A-Z]*=//p' "$one/build/release-linux/CMakeCache.txt")
artifact=$(sed -n 's/^QUARNDEX_MAVEN_ARTIFACT_ID:[A-Z]*=//p' "$one/build/release-linux/CMakeCache.txt")
[ -n "$group" ] && [ -n "$artifact" ] || fail "the release's CMakeCache.txt names no Maven coordinates"
maven=$release/maven
coordinates=${group//.//}/$artifact
base=$coordinates/$version/$artifact-$version
listing=$(cd "$maven" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected=""
for file in "$coordinates/$version/$artifact-$version-javadoc.jar" "$coordinates/$version/$artifact-$version-sources.jar" \
  "$base.jar" "$base.pom" "$coordinates/maven-metadata.xml"; do
  expected+="./$file ./$file.md5 ./$file.sha1 "
  [ "$(cat "$maven/$file.sha1")" = "$(sha1sum "$maven/$file" | cut -d' ' -f1)" ] || fail "maven: $file.sha1 does not match"
  [ "$(cat "$maven/$file.md5")" = "$(md5sum "$maven/$file" | cut -d' ' -f1)" ] || fail "maven: $file.md5 does not match"
done
[ "$listing" = "$expected" ] || fail "the Maven repository holds: $listing"
cmp -s "$maven/$base.jar" "$win/quarndexplugin.jar" || fail "maven: the jar is not the shipped one"
cmp -s "$maven/$base-sources.jar" "$release/quarndexplugin-$version-sources.jar" || fail "maven: the sources jar is not the release's"
cmp -s "$maven/$base-javadoc.jar" "$release/quarndexplugin-$version-javadoc.jar" || fail "maven: the javadoc jar is not the release's"
python3 - "$maven/$base.pom" "$maven/$coordinates/maven-metadata.xml" "$group" "$artifact" "$version" \
  "$(sed -n 's/^QUARNDEX_PUBLISHER:[A-Z]*=//p' "$one/build/release-linux/CMakeCache.txt")" <<'PYTHON' ||
import sys
import xml.etree.ElementTree as ET
pom, metadata, group, artifact, version, publisher = sys.argv[1:]
ns = {"m": "http://maven.apache.org/POM/4.0.0"}
project = ET.parse(pom).getroot()
def text(path):
    found = project.find(path, ns)
    return None if found is None else found.text
for path, want in [("m:modelVersion", "4.0.0"), ("m:groupId", group), ("m:artifactId", artifact),
                   ("m:version", version), ("m:packaging", "jar"), ("m:licenses/m:license/m:name", "Apache-2.0"),
                   ("m:organization/m:name", publisher)]:
    if text(path) != want:
        sys.exit(f"pom: {path} is {text(path)!r}, not {want!r}")
if project.find("m:dependencies", ns) is not None:
    sys.exit("pom: the jar needs nothing but the JDK, yet the POM has dependencies")
meta = ET.parse(metadata).getroot()
for path, want in [("groupId", group), ("artifactId", artifact), ("versioning/release", version),
                   ("versioning/versions/version", version)]:
    if meta.findtext(path) != want:
        sys.exit(f"maven-metadata.xml: {path} is {meta.findtext(path)!r}, not {want!r}")
PYTHON
  fail "the POM or maven-metadata.xml (the line above)"
grep -qF "  maven/$base.pom" "$release/SHA256SUMS" || fail "maven/$base.pom is not in SHA256SUMS"
bash tests/release/maven_consumer.sh "$maven" "$group" "$artifact" "$version" "$work/maven-consumer" ||
  fail "a Maven build against the release's repository (the lines above)"
echo "maven: $group:$artifact:$version builds a project offline"
IFS=. read -r major minor patch tweak <<<"$version"
numbers="$major, ${minor:-0}, ${patch:-0}, ${tweak:-0}"
# Every Windows binary's version resource: the version texts as FILEVERSION has them (all four
# numbers), the publisher and its copyright as the release's build has them; the simulator says
# what it is, never the product's name. Windows Installer compares an installed file's version
# with its version resource.
# The publisher's settings as the release read them.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$one/build/release-linux/CMakeCache.txt"; }
publisher=$(setting QUARNDEX_PUBLISHER) copyright_years=$(setting QUARNDEX_COPYRIGHT_YEARS)
[ -n "$publisher" ] && [ -n "$copyright_years" ] || fail "the release's CMakeCache.txt names no publisher or copyright years"
for entry in "i686 $win/quarndexjni.dll" "i686 $win/simulator/quarndex.dll" "x86_64 $win64/quarndexjni.dll" \
  "x86_64 $win64/quarndexhost.exe"; do
  read -r tools binary <<<"$entry"
  resource=$("$tools-w64-mingw32-windres" -J coff -O rc -i "$binary")
  shown=${binary#"$unpacked"/}
  for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" \
    "VALUE \"FileVersion\", \"${numbers//, /.}\"" "VALUE \"ProductVersion\", \"${numbers//, /.}\"" \
    "VALUE \"OriginalFilename\", \"$(basename "$binary")\"" "VALUE \"FileDescription\"" \
    "VALUE \"CompanyName\", \"$publisher\"" "VALUE \"LegalCopyright\", \"Copyright (C) $copyright_years $publisher\""; do
    grep -qF "$line" <<<"$resource" || fail "$shown: no '$line' in its version resource"
  done
  case $binary in
    */simulator/*)
      ! grep -qF 'VALUE "ProductName", "quarndexjni' <<<"$resource" ||
        fail "$shown: the simulator's version resource gives the product's name"
      for field in ProductName FileDescription; do
        grep -q "VALUE \"$field\", \"[^\"]*simulator" <<<"$resource" || fail "$shown: its $field does not say simulator"
      done ;;
    *) grep -qF 'VALUE "ProductName", "quarndexjni"' <<<"$resource" || fail "$shown: ProductName is not quarndexjni" ;;
  esac
done
# ... and with the version in the File table.
msi_file_version() {
  msiinfo export "$1" File | tr -d '\r' | awk -F '\t' -v file="$2" '$1 == file {print $5}'
}
for entry in "x86 quarndexjni.dll" "x64 quarndexjni.dll" "x64 quarndexhost.exe"; do
  read -r arch file <<<"$entry"
  msi_version=$(msi_file_version "$release/$name-windows-$arch.msi" "$file")
  [ "$msi_version" = "${numbers//, /.}" ] ||
    fail "the $arch installer's File table gives $file the version '$msi_version'"
done
# The x64 package is a product of its own, for the x64 platform.
msi_property() { msiinfo export "$1" Property | tr -d '\r' | awk -F '\t' -v name="$2" '$1 == name {print $2}'; }
for property in ProductCode UpgradeCode; do
  [ "$(msi_property "$release/$name-windows-x86.msi" $property)" != \
    "$(msi_property "$release/$name-windows-x64.msi" $property)" ] || fail "both installers have one $property"
done
msiinfo suminfo "$release/$name-windows-x64.msi" | tr -d '\r' | grep -qx 'Template: x64;1033' ||
  fail "the x64 installer is not marked for the x64 platform"
msiinfo suminfo "$release/$name-windows-x86.msi" | tr -d '\r' | grep -qx 'Template: Intel;1033' ||
  fail "the x86 installer is not marked for the Intel platform"
# The publisher's addresses, for the installers' own entries.
url=$(setting QUARNDEX_URL) help_url=$(setting QUARNDEX_HELP_URL) contact=$(setting QUARNDEX_CONTACT)
[ -n "$publisher" ] && [ -n "$url" ] && [ -n "$help_url" ] && [ -n "$contact" ] ||
  fail "the release's CMakeCache.txt lacks the publisher's settings"
# A table's rows, without its three header lines.
msi_rows() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
# The action that a sequence runs next after ACTION.
next_action() { msi_rows "$1" "$2" | sort -t $'\t' -k3,3n | awk -F '\t' -v action="$3" 'found {print $1; exit} $1 == action {found = 1}'; }
for arch in x86 x64; do
  msi=$release/$name-windows-$arch.msi
  for entry in "Manufacturer:$publisher" "ARPURLINFOABOUT:$url" "ARPHELPLINK:$help_url" "ARPCONTACT:$contact" \
    "ARPNOMODIFY:1"; do
    [ "$(msi_property "$msi" "${entry%%:*}")" = "${entry#*:}" ] ||
      fail "the $arch installer's ${entry%%:*} is '$(msi_property "$msi" "${entry%%:*}")', expected '${entry#*:}'"
  done
  msiinfo suminfo "$msi" | tr -d '\r' | grep -qxF "Author: $publisher" || fail "the $arch installer's author is not $publisher"
  # The upgrade's QXLOCATION is settled before anything uses it, in either sequence; the install
  # folder is known right after costing.
  for entry in InstallExecuteSequence:AppSearch:KeepOurQxLocation InstallUISequence:AppSearch:KeepOurQxLocation \
    InstallExecuteSequence:CostFinalize:SetArpInstallLocation; do
    IFS=: read -r table after action <<<"$entry"
    [ "$(next_action "$msi" "$table" "$after")" = "$action" ] ||
      fail "the $arch installer's $table runs $(next_action "$msi" "$table" "$after") after $after, not $action"
  done
  # Both set a property, in the installation's own context (type 51, no other bits).
  for action in KeepOurQxLocation SetArpInstallLocation; do
    type=$(msi_rows "$msi" CustomAction | awk -F '\t' -v action="$action" '$1 == action {print $2}')
    [ "$type" = 51 ] || fail "the $arch installer's $action has the type '$type', not 51"
  done
  # Versioned files are compared by version; the others by their hash.
  hashed=$(msi_rows "$msi" MsiFileHash | cut -f1 | LC_ALL=C sort | tr '\n' ' ')
  unversioned=$(msi_rows "$msi" File | awk -F '\t' '$5 == "" {print $1}' | LC_ALL=C sort | tr '\n' ' ')
  [[ $unversioned == *quarndexplugin.jar* && $unversioned != *.dll* && $unversioned != *.exe* ]] ||
    fail "the $arch installer's unversioned files are: $unversioned"
  [ "$hashed" = "$unversioned" ] || fail "the $arch installer's MsiFileHash holds: $hashed (not: $unversioned)"
done
# The package code follows from every byte: a package changed in its tables alone has another,
# the same inputs give the same one (and the same bytes).
package_code() { msiinfo suminfo "$1" | tr -d '\r' | sed -n 's/^Revision number (UUID): //p'; }
# Each build under the released name (the package's SBOM names its file), in a folder of its own.
built_msi() { echo "$work/msi/$2/$name-windows-$1.msi"; }
for arch in x86 x64; do
  for build in plain again extra; do
    sql=""
    [ $build = extra ] && sql="INSERT INTO Property (Property, Value) VALUES ('RELEASETESTEXTRA', '1')"
    mkdir -p "$(dirname "$(built_msi "$arch" "$build")")"
    QUARNDEX_MSI_TEST_SQL=$sql QUARNDEX_PUBLISHER=$publisher QUARNDEX_COPYRIGHT_YEARS=$copyright_years \
      QUARNDEX_URL=$url QUARNDEX_HELP_URL=$help_url QUARNDEX_CONTACT=$contact \
      bash packaging/build-msi.sh "$version" "$unpacked/$name-windows-$arch" "$(built_msi "$arch" "$build")" "$arch" ||
      fail "build-msi.sh $arch ($build) failed"
  done
  [ "$(msi_property "$(built_msi "$arch" extra)" RELEASETESTEXTRA)" = 1 ] || fail "the $arch test edit did not reach the table"
  cmp -s "$(built_msi "$arch" plain)" "$(built_msi "$arch" again)" || fail "two $arch packages of the same inputs differ"
  [ "$(package_code "$(built_msi "$arch" plain)")" != "$(package_code "$(built_msi "$arch" extra)")" ] ||
    fail "an $arch package changed in its tables alone kept the package code $(package_code "$(built_msi "$arch" plain)")"
done
[ "$(package_code "$(built_msi x86 plain)")" != "$(package_code "$(built_msi x64 plain)")" ] ||
  fail "both installers have one package code"
# The licence, the notices and an SBOM in every archive and installer, the first two in every jar.
grep -q '^ *Apache License$' LICENSE && grep -q '^ *Version 2.0, January 2004$' LICENSE || fail "LICENSE is not Apache-2.0"
# The notices name the versions of the runtimes that the release links in.
for package in g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-i686-dev lib32gcc-12-dev libc6-dev-i386; do
  grep -qF "$(dpkg-query -W -f '${Version}' "$package")" THIRD-PARTY-NOTICES ||
    fail "THIRD-PARTY-NOTICES does not name $package $(dpkg-query -W -f '${Version}' "$package")"
done
for text in "GCC RUNTIME LIBRARY EXCEPTION" "GNU GENERAL PUBLIC LICENSE" "License: ZPL-2.1" "License: expat" \
  "GNU LESSER GENERAL PUBLIC LICENSE"; do
  grep -qF "$text" THIRD-PARTY-NOTICES || fail "THIRD-PARTY-NOTICES lacks '$text'"
done
# msiextract names the installation folder as it finds it (under "Program Files" or not).
msi_folders=()
for arch in x86 x64; do
  msiextract -C "$work/msi-$arch" "$release/$name-windows-$arch.msi" >/dev/null
  msi_folders+=("$(dirname "$(find "$work/msi-$arch" -name quarndexjni.dll)")")
done
for folder in "$win" "$win64" "$lin" "$lin64" "$symbols" "${msi_folders[@]}"; do
  for file in LICENSE THIRD-PARTY-NOTICES; do
    cmp -s "$folder/$file" "$file" || fail "${folder#"$work"/} lacks $file as the tree has it"
  done
  [ -f "$folder/sbom.spdx.json" ] || fail "${folder#"$work"/} has no sbom.spdx.json"
  python3 tests/release/check_sbom.py "$folder" "$folder/sbom.spdx.json" "$version" "$publisher" ||
    fail "${folder#"$work"/}: its SBOM (the lines above)"
done
for jar in "$win/quarndexplugin.jar" "$release/quarndexplugin-$version-javadoc.jar" "$release/quarndexplugin-$version-sources.jar"; do
  for file in LICENSE THIRD-PARTY-NOTICES; do
    unzip -p "$jar" "META-INF/$file" | cmp -s - "$file" || fail "$(basename "$jar") lacks META-INF/$file"
  done
done
# Shipped binaries carry no debug information.
for binary in "$win/quarndexjni.dll" "$win/simulator/quarndex.dll" "$win64/quarndexjni.dll" "$win64/quarndexhost.exe" \
  "$lin/libquarndexjni.so" "$lin/simulator/quarndex.dll" "$lin64/libquarndexjni.so" "$lin64/quarndexhost"; do
  case $binary in
    "$lin"/* | "$lin64"/*) objdump=objdump ;;
    "$win64"/*) objdump=x86_64-w64-mingw32-objdump ;;
    *) objdump=i686-w64-mingw32-objdump ;;
  esac
  sections=$("$objdump" -h "$binary")
  ! grep -q '\.debug_' <<<"$sections" || fail "$binary is not stripped"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "$binary does not name its debug file"
done
# The hosted form: a 64-bit plug-in beside a 32-bit x86 host that can be run.
file_facts() { od -A n -t x1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }
[ "$(file_facts "$lin64/libquarndexjni.so" 4 1)" = 02 ] || fail "the hosted plug-in is not 64-bit"
[ "$(file_facts "$lin64/quarndexhost" 4 1)" = 01 ] && [ "$(file_facts "$lin64/quarndexhost" 18 2)" = 0300 ] ||
  fail "quarndexhost is not a 32-bit x86 executable"
[ -x "$lin64/quarndexhost" ] || fail "quarndexhost lost its execute bit in the archive"
# The Linux binaries are hardened, and the install page names the runtimes they need.
bash tests/release/linux_binaries.sh "$lin" "$lin64" docs/install-linux.md ||
  fail "the Linux binaries as shipped (the lines above)"
# On Windows: a PE file's machine, at the offset its header names.
pe_machine() { file_facts "$1" "$((0x$(file_facts "$1" 60 4 | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/') + 4))" 2; }
[ "$(pe_machine "$win64/quarndexjni.dll")" = 6486 ] || fail "the x64 zip's quarndexjni.dll is not an x64 DLL"
[ "$(pe_machine "$win64/quarndexhost.exe")" = 4c01 ] || fail "the x64 zip's quarndexhost.exe is not a 32-bit x86 program"
[ "$(pe_machine "$win/quarndexjni.dll")" = 4c01 ] || fail "the x86 zip's quarndexjni.dll is not a 32-bit x86 DLL"

# --- 2. Signed ----------------------------------------------------------------------------------
keys=$work/signing
mkdir -p "$keys"
# Throw-away certificates, made now and so starting after the commit: the product's, the
# simulator's test certificate, and a time-stamp authority's.
make_cert() {  # make_cert NAME SUBJECT [openssl req options]
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$keys/$1-key.pem" \
    -out "$keys/$1.pem" "${@:3}" 2>/dev/null
}
make_cert product "quarndexjni release test"
make_cert simulator "quarndexjni simulator test"
make_cert tsa "quarndexjni time-stamp test" -addext "extendedKeyUsage=critical,timeStamping"
product_start=$(date -u -d "$(openssl x509 -in "$keys/product.pem" -noout -startdate | cut -d= -f2)" +%s)
[ "$product_start" -gt "$SOURCE_DATE_EPOCH" ] || fail "the test certificate does not start after SOURCE_DATE_EPOCH"
# The product's key also in a software token of its own, behind a PIN.
token=(env SOFTHSM2_CONF="$keys/softhsm2.conf")
mkdir -p "$keys/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$keys/tokens" >"$keys/softhsm2.conf"
pin=4711-release-test
printf '%s' "$pin" >"$keys/pin"
"${token[@]}" softhsm2-util --init-token --free --label quarndexjni-test --pin "$pin" --so-pin 12345678 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$keys/product-key.pem" -outform DER -out "$keys/product-key.der"
"${token[@]}" pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label quarndexjni-test --login \
  --pin "$pin" --write-object "$keys/product-key.der" --type privkey --id 01 --label release >/dev/null
rm "$keys/product-key.der"
product_key=(QUARNDEX_SIGN_CERT="$keys/product.pem" QUARNDEX_SIGN_KEY="$keys/product-key.pem")
token_key=(SOFTHSM2_CONF="$keys/softhsm2.conf" QUARNDEX_SIGN_CERT="$keys/product.pem"
  QUARNDEX_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
  QUARNDEX_SIGN_KEY="pkcs11:token=quarndexjni-test;object=release;type=private" QUARNDEX_SIGN_PASSFILE="$keys/pin")
tsa=(QUARNDEX_SIGN_TSA_CERT="$keys/tsa.pem" QUARNDEX_SIGN_TSA_KEY="$keys/tsa-key.pem")
simulator_key=(QUARNDEX_SIMULATOR_SIGN_CERT="$keys/simulator.pem" QUARNDEX_SIMULATOR_SIGN_KEY="$keys/simulator-key.pem")
# run_release LOG [VARIABLE=value ...]: release.sh $stage of the first tree into $signed, its output
# in LOG.log.
run_release() {
  local log=$work/$1.log
  shift
  env QUARNDEX_RELEASE_DIR="$signed" "$@" bash "$one/scripts/release.sh" ${stage:+"$stage"} >"$log" 2>&1
}
# refused LOG REASON [VARIABLE=value ...]: release.sh $stage refuses, and says REASON.
refused() {
  local log=$1 reason=$2
  shift 2
  ! run_release "$log" "$@" || fail "release.sh${stage:+ $stage} ($log) did not refuse"
  grep -F "$reason" "$work/$log.log" | grep -q '^release: ' || { cat "$work/$log.log"; fail "release.sh refused, but not with '$reason'"; }
}
# unpack_signed: each zip of $signed into $signed/unpacked; sets signed_win and signed_win64.
unpack_signed() {
  mkdir -p "$signed/unpacked"
  unzip -q "$signed/$name-windows-x86.zip" -d "$signed/unpacked"
  unzip -q "$signed/$name-windows-x64.zip" -d "$signed/unpacked"
  signed_win=$signed/unpacked/$name-windows-x86 signed_win64=$signed/unpacked/$name-windows-x64
}
# verify FILE CERT [osslsigncode verify options]: FILE's signature verifies against CERT.
verify() { osslsigncode verify -CAfile "$2" "${@:3}" -in "$1" >"$work/verify.log" 2>&1; }
# verify_at_signing_time FILE CERT: not time-stamped, and valid at its own signing time.
verify_at_signing_time() {
  local time
  verify "$1" "$2" || { cat "$work/verify.log"; fail "$1: signature does not verify"; }
  ! grep -q '^Countersignatures:' "$work/verify.log" || fail "$1: time-stamped, though the time stamp was waived"
  time=$(sed -n 's/^\tSigning time: //p' "$work/verify.log" | head -1)
  verify "$1" "$2" -time "$(date -u -d "$time" +%s)" ||
    { cat "$work/verify.log"; fail "$1: signature does not verify at its signing time, $time"; }
}
unsigned() {
  rm -f "$work/signature"
  ! osslsigncode extract-signature -in "$1" -out "$work/signature" >/dev/null 2>&1
}
# verify_sums: $signed/SHA256SUMS.sig is SHA256SUMS's signature by the product's key, and a
# changed SHA256SUMS fails it.
verify_sums() {
  openssl cms -verify -binary -inform DER -in "$signed/SHA256SUMS.sig" -content "$signed/SHA256SUMS" \
    -CAfile "$keys/product.pem" -purpose any -out /dev/null 2>"$work/cms.log" ||
    { cat "$work/cms.log"; fail "$signed/SHA256SUMS.sig does not verify"; }
  sed '1s/^./0/' "$signed/SHA256SUMS" >"$work/changed-sums"
  ! cmp -s "$work/changed-sums" "$signed/SHA256SUMS" || sed -i '1s/^./1/' "$work/changed-sums"
  ! openssl cms -verify -binary -inform DER -in "$signed/SHA256SUMS.sig" -content "$work/changed-sums" \
    -CAfile "$keys/product.pem" -purpose any -out /dev/null 2>/dev/null || fail "a changed SHA256SUMS verifies"
}

step "signing refused: without a time stamp or its waiver; a simulator certificate of the product's subject or key"
signed=$work/refused stage=
refused refused-no-timestamp "a signature needs a time stamp" "${product_key[@]}"
# A certificate of the product's subject, and one of the product's key.
openssl req -new -x509 -key "$keys/simulator-key.pem" -days 2 -subj "/CN=quarndexjni release test" \
  -out "$keys/simulator-as-product.pem"
openssl req -new -x509 -key "$keys/product-key.pem" -days 2 -subj "/CN=quarndexjni simulator test" \
  -out "$keys/simulator-product-key.pem"
for refusal in subject:simulator-as-product:simulator-key key:simulator-product-key:product-key; do
  IFS=: read -r field cert key <<<"$refusal"
  refused "refused-simulator-$field" "QUARNDEX_SIMULATOR_SIGN_CERT has the product's $field" "${product_key[@]}" \
    QUARNDEX_SIGN_NO_TIMESTAMP=1 QUARNDEX_SIMULATOR_SIGN_CERT="$keys/$cert.pem" QUARNDEX_SIMULATOR_SIGN_KEY="$keys/$key.pem"
done
[ ! -e "$signed" ] || fail "a refused release built something"

step "signed release in two stages: the key in a token, time-stamped, the simulator with the test certificate"
signed=$work/signed stage=build
run_release signed-build || { cat "$work/signed-build.log"; fail "release.sh build failed"; }
grep -qF "the files to sign are listed in $signed.work/to-sign" "$work/signed-build.log" ||
  fail "release.sh build does not say where the list of files to sign is"
expected="$signed.work/$name-windows-x86/quarndexjni.dll $signed.work/$name-windows-x64/quarndexjni.dll \
$signed.work/$name-windows-x64/quarndexhost.exe "
[ "$(tr '\n' ' ' <"$signed.work/to-sign")" = "$expected" ] || fail "files to sign: $(cat "$signed.work/to-sign")"
stage=pack
run_release signed "${token_key[@]}" "${tsa[@]}" "${simulator_key[@]}" || { cat "$work/signed.log"; fail "signed release failed"; }
grep -q '^signed: ' "$work/signed.log" || fail "the signed release does not say so"
grep -q '^unsigned: ' "$work/one.log" || fail "the unsigned release does not say so"
! grep -qF "$pin" "$work"/*.log || fail "the token's PIN is in a log"
diff -q "$release/SHA256SUMS" <(cd "$release" && sha256sum -- *.msi *.zip *.tar.gz *.jar $(find maven -type f | LC_ALL=C sort)) \
  >/dev/null ||
  fail "the signed release touched the unsigned one"
unpack_signed
for file in "$signed/$name-windows-x86.msi" "$signed_win/quarndexjni.dll" \
  "$signed/$name-windows-x64.msi" "$signed_win64/quarndexjni.dll" "$signed_win64/quarndexhost.exe"; do
  verify "$file" "$keys/product.pem" -TSA-CAfile "$keys/tsa.pem" || { cat "$work/verify.log"; fail "$file: signature does not verify"; }
  grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" ||
    { cat "$work/verify.log"; fail "$file: no time stamp that verifies"; }
done
for file in "$signed_win/simulator/quarndex.dll" "$signed_win64/simulator/quarndex.dll"; do
  verify "$file" "$keys/simulator.pem" -TSA-CAfile "$keys/tsa.pem" ||
    { cat "$work/verify.log"; fail "$file: the test certificate's signature does not verify"; }
  ! verify "$file" "$keys/product.pem" -TSA-CAfile "$keys/tsa.pem" || fail "$file verifies against the product's certificate"
done
for file in "$win/quarndexjni.dll" "$win64/quarndexjni.dll" "$win64/quarndexhost.exe"; do
  ! verify "$file" "$keys/product.pem" || fail "the unsigned $file verifies"
done
verify_sums

step "signed release in one run: the key in files, the time stamp waived, no certificate for the simulator"
signed=$work/signed-files stage=
run_release signed-files "${product_key[@]}" QUARNDEX_SIGN_NO_TIMESTAMP=1 ||
  { cat "$work/signed-files.log"; fail "signed release failed"; }
unpack_signed
for file in "$signed/$name-windows-x86.msi" "$signed_win/quarndexjni.dll" \
  "$signed/$name-windows-x64.msi" "$signed_win64/quarndexjni.dll" "$signed_win64/quarndexhost.exe"; do
  verify_at_signing_time "$file" "$keys/product.pem"
done
for file in "$signed_win/simulator/quarndex.dll" "$signed_win64/simulator/quarndex.dll"; do
  unsigned "$file" || fail "$file is signed, with no test certificate given"
done
verify_sums

step "binaries signed elsewhere: release.sh pack refuses them unsigned, packs them signed"
signed=$work/signed-elsewhere stage=build
run_release elsewhere-build || { cat "$work/elsewhere-build.log"; fail "release.sh build failed"; }
stage=pack
refused elsewhere-unsigned "carries no signature"
while IFS= read -r file; do
  osslsigncode sign -certs "$keys/product.pem" -key "$keys/product-key.pem" -h sha256 -in "$file" \
    -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
  # As a signing service may hand it back.
  chmod 600 "$file"
done <"$signed.work/to-sign"
run_release elsewhere || { cat "$work/elsewhere.log"; fail "packing files signed elsewhere failed"; }
unpack_signed
for file in "$signed_win/quarndexjni.dll" "$signed_win64/quarndexjni.dll" "$signed_win64/quarndexhost.exe"; do
  verify "$file" "$keys/product.pem" || { cat "$work/verify.log"; fail "$file: signature does not verify"; }
done
for file in "$signed/$name-windows-x86.msi" "$signed/$name-windows-x64.msi" "$signed_win/simulator/quarndex.dll"; do
  unsigned "$file" || fail "$file is signed, with no key given"
done
[ ! -e "$signed/SHA256SUMS.sig" ] || fail "SHA256SUMS.sig without a key"
[ "$(unzip -Z "$signed/$name-windows-x64.zip" "$name-windows-x64/quarndexhost.exe" | cut -c1-10)" = -rw-r--r-- ] ||
  fail "a file signed elsewhere is packed with the mode it came back with"

step "signed release through a signing service (QUARNDEX_SIGN_COMMAND)"
signed=$work/signed-service stage=
cat >"$keys/service.sh" <<EOF
echo "\$1" >>"$keys/service-calls"
while IFS= read -r file; do
  osslsigncode sign -certs "$keys/product.pem" -key "$keys/product-key.pem" -h sha256 -in "\$file" \
    -out "\$file.signed" >/dev/null && mv "\$file.signed" "\$file" || exit 1
done <"\$1"
EOF
run_release service QUARNDEX_SIGN_COMMAND="sh $keys/service.sh" ||
  { cat "$work/service.log"; fail "signed release through a signing service failed"; }
[ "$(wc -l <"$keys/service-calls")" = 2 ] || fail "the signing service was called $(wc -l <"$keys/service-calls") times, not twice"
unpack_signed
for file in "$signed/$name-windows-x86.msi" "$signed_win/quarndexjni.dll" \
  "$signed/$name-windows-x64.msi" "$signed_win64/quarndexjni.dll" "$signed_win64/quarndexhost.exe"; do
  verify "$file" "$keys/product.pem" || { cat "$work/verify.log"; fail "$file: signature does not verify"; }
done
unsigned "$signed_win/simulator/quarndex.dll" || fail "the signing service signed the simulator"

# --- 3. Symbols ---------------------------------------------------------------------------------
step "crash addresses resolved with the symbols"
# Linux: the address of a report is the offset in the library, as the loader maps it from 0.
export_offset=$(nm -D --defined-only "$lin/libquarndexjni.so" | awk '$3 == "Java_plugins_QuarndexPlugin_getVersion" {print $1}')
[ -n "$export_offset" ] || fail "libquarndexjni.so does not export getVersion"
where=$(addr2line -f -C -i -e "$symbols/linux-x86/libquarndexjni.so.debug" "0x$export_offset")
grep -q '^Java_plugins_QuarndexPlugin_getVersion$' <<<"$where" && grep -q '^\./plugin/exports.cpp:[0-9]' <<<"$where" ||
  fail "libquarndexjni.so+0x$export_offset resolves to: $where"
# Windows: the offset from the module's start (its RVA) plus the DLL's image base.
image_base=$(i686-w64-mingw32-objdump -p "$win/quarndexjni.dll" | awk '$1 == "ImageBase" {print $2}')
rva=$(i686-w64-mingw32-objdump -p "$win/quarndexjni.dll" | awk -v want=Java_plugins_QuarndexPlugin_getVersion '
  /^Export Address Table -- / { eat = 1; next }
  /^\[Ordinal\/Name Pointer\] Table/ { eat = 0; names = 1; next }
  { gsub(/[][]/, " ") }
  eat && $2 == "+base" { rva[$1] = $4 }
  names && $2 == want { found = rva[$1] }
  END { print found }')
[ -n "$rva" ] || fail "quarndexjni.dll does not export getVersion"
where=$(i686-w64-mingw32-addr2line -f -C -i -e "$symbols/windows-x86/quarndexjni.dll.debug" \
  "$(printf '0x%x' $((0x$image_base + 0x$rva)))")
grep -q '^Java_plugins_QuarndexPlugin_getVersion' <<<"$where" && grep -q '^\./plugin/exports.cpp:[0-9]' <<<"$where" ||
  fail "quarndexjni.dll+0x$rva resolves to: $where"
echo "libquarndexjni.so+0x$export_offset and quarndexjni.dll+0x$rva: $(head -1 <<<"$where") ($(tail -1 <<<"$where"))"

# --- 4. The JVM tests against the stripped libraries ---------------------------------------------
step "JVM tests against the release's libquarndexjni.so and simulator"
QUARNDEX_TEST_PLUGIN_DIR=$lin QUARNDEX_TEST_SIMULATOR_DIR=$lin/simulator \
  ctest --test-dir build/linux -L jvm -LE soak -j 8 --output-on-failure ||
  fail "JVM tests against the stripped libraries"
step "JVM tests in a 64-bit JVM against the release's hosted form"
QUARNDEX_TEST_PLUGIN_DIR=$lin64 QUARNDEX_TEST_SIMULATOR_DIR=$lin64/simulator \
  ctest --test-dir build/linux64 -L hosted -LE soak -j 8 --output-on-failure ||
  fail "JVM tests against the stripped hosted form"

# --- 5. The installers under Wine ---------------------------------------------------------------
# The older release: the second copy of the tree with a lower project version (its build trees
# are reused: only the version resources and the manifest change).
[ "$minor" -gt 0 ] || fail "no lower version than $version to build"
older_version=$major.$((minor - 1))
step "release of version $older_version, for the upgrades"
sed -i "s/^project(quarndexjni VERSION [0-9.]*/project(quarndexjni VERSION $older_version/" "$two/CMakeLists.txt"
bash "$two/scripts/release.sh" >"$work/older.log" 2>&1 || { cat "$work/older.log"; fail "release.sh of $older_version failed"; }
older_release=$two/build/release

windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VQ_MONITOR'
theirs='D:\Ostrel\QX'

# The package under test, set by use_package ARCH KIND: the x86 package in a 32-bit prefix
# (KIND win32) or a 64-bit one (win64), the x64 package in the 64-bit one; each kind of prefix is
# made once. In the 64-bit prefix a 32-bit package installs into Program Files (x86), and the
# 32-bit view's keys appear to the prefix's own reg (a 64-bit program) with /reg:64 under
# WOW6432Node; stray is the Program Files folder that must stay without the package.
use_package() {
  arch=$1 winearch=$2
  what="$arch in a ${winearch#win}-bit prefix"
  msi=$(windows_path "$release/$name-windows-$arch.msi")
  older_msi=$older_release/quarndexjni-$older_version-windows-$arch.msi
  unpacked_package=$unpacked/$name-windows-$arch
  older=$work/older-$arch
  if [ "$winearch" = win32 ]; then
    prefix=$work/wineprefix view=() software='HKLM\SOFTWARE'
  else
    prefix=$work/wineprefix64 view=(/reg:64) software='HKLM\SOFTWARE\WOW6432Node'
  fi
  if [ "$arch" = x86 ]; then
    own_name=quarndexjni files=(quarndexjni.dll quarndexplugin.jar quarndexdoctor.ps1)
  else
    own_name=quarndexjni-x64 files=(quarndexjni.dll quarndexhost.exe quarndexplugin.jar quarndexdoctor.ps1)
  fi
  own="$software\\$own_name"
  qx="$software\\Ostrel\\Apps\\QX"
  installed="$prefix/drive_c/Program Files/quarndexjni" stray="$prefix/drive_c/Program Files (x86)/quarndexjni"
  if [ "$arch-$winearch" = x86-win64 ]; then
    installed="$prefix/drive_c/Program Files (x86)/quarndexjni" stray="$prefix/drive_c/Program Files/quarndexjni"
  fi
  mkdir -p "$older"
  unzip -q -o -j "$older_release/quarndexjni-$older_version-windows-$arch.zip" "${files[@]/#/*/}" -d "$older"
}
wine() { WINEARCH=$winearch sh "$root/tests/windows/wine-run.sh" "$prefix" "$@"; }
# A registry value's data, or nothing when the value or its key is missing.
# A missing one is no error here: the caller says what it expected.
value() {
  { wine reg query "$1" /v "$2" "${view[@]}" 2>/dev/null || true; } | tr -d '\r' |
    sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{1,\}//p"
}
has_key() { wine reg query "$1" "${view[@]}" >/dev/null 2>&1; }
expect_value() {
  local data
  data=$(value "$1" "$2")
  [ "$data" = "$3" ] || fail "$what $4: $1 $2 is '$data', expected '$3'"
}
# The storage library's installer writes QXLOCATION, or takes it away with its key.
their_qxlocation() { wine reg add "$qx" /v QXLOCATION /t REG_SZ /d "$1" /f "${view[@]}" >/dev/null; }
forget_qxlocation() { wine reg delete "$software\\Ostrel" /f "${view[@]}" >/dev/null; }
product_code() { msi_property "$1" ProductCode; }
# expect_installed FOLDER LABEL: the installed files are FOLDER's, and the event source is there.
expect_installed() {
  for file in "${files[@]}"; do
    cmp -s "$installed/$file" "$1/$file" || fail "$what $2: the installed $file is not $1/$file"
  done
  expect_value "$source_key" TypesSupported 0x7 "$2"
}
# Nothing of the package is left: its files, its record of QXLOCATION, the event source, its
# Uninstall entry.
expect_removed() {
  [ ! -e "$installed" ] || fail "$what $1: $installed is left"
  for key in "$own" "$source_key" "$uninstall_key\\$(product_code "$release/$name-windows-$arch.msi")"; do
    ! has_key "$key" || fail "$what $1: $key is left"
  done
}
# In the 64-bit prefix: nothing of the package in the registry's 64-bit view or the other
# Program Files.
expect_only_32_bit_view() {
  [ "$winearch" = win64 ] || return 0
  ! has_key 'HKLM\SOFTWARE\Ostrel' && ! has_key "HKLM\\SOFTWARE\\$own_name" ||
    fail "$what $1: the package wrote to the registry's 64-bit view"
  [ ! -e "$stray" ] || fail "$what $1: files in $stray"
}
msiexec() { wine msiexec "$@" /qn || fail "$what: msiexec $* exited with $?"; }
# The installed DLL binds the library that QXLOCATION names, as it finds it in this prefix: the
# first end-to-end case (it checks where the library came from), its program and simulator from
# the Windows tier, the registry left as it is.
expect_dll_binds_qxlocation() {
  (cd "$root/build/windows/tests/windows" &&
    QUARNDEX_TEST_KEEP_QXLOCATION=1 QUARNDEX_TEST_PLUGIN_DLL=$(windows_path "$installed/quarndexjni.dll") \
      wine plugin_dll_tests.exe --gtest_filter=PluginDll.InitialisesReportsItsVersionAndExits) \
    >"$work/bind.log" 2>&1 || { cat "$work/bind.log"; fail "$what $1: the installed DLL did not bind the library QXLOCATION names"; }
}

# A repair (msiexec /f, which Wine's msiexec cannot run on a package) rewrites every registry
# value of the components it reinstalls, and weighs again the condition of a transitive one.
# So the storage library's value is permanent and never-overwrite, and not transitive (which
# would remove it once someone else's value is there); the package's record is transitive.
component_attributes() {
  msiinfo export "$release/$name-windows-$1.msi" Component | tr -d '\r' | awk -F'\t' -v c="$2" '$1 == c {print $4}'
}
for arch in x86 x64; do
  attributes=$(component_attributes $arch QxLocation)
  attributes=${attributes:-0}
  [ $((attributes & 16)) -ne 0 ] && [ $((attributes & 128)) -ne 0 ] && [ $((attributes & 64)) -eq 0 ] ||
    fail "$arch package: QxLocation's attributes are $attributes: not permanent and never-overwrite, or transitive"
  attributes=$(component_attributes $arch OurQxLocation)
  attributes=${attributes:-0}
  [ $((attributes & 64)) -ne 0 ] && [ $((attributes & 16)) -eq 0 ] ||
    fail "$arch package: OurQxLocation's attributes are $attributes: not transitive, or permanent"
done

# A folder that holds a storage library, for QXLOCATION: the Windows tier's simulator, so that
# an installed DLL can bind it.
location=$(windows_path "$root/build/windows/tests/windows")
for package in "x86 win32" "x86 win64" "x64 win64"; do
  use_package $package
  probe=""
  [ "$arch-$winearch" != x86-win32 ] || probe=", the Windows end-to-end test on the installed DLL"
  [ "$arch-$winearch" != x86-win64 ] || probe=", the installed DLL binds the storage library's installer's QXLOCATION"
  step "$what: install without QXLOCATION$probe, uninstall"
  msiexec /i "$msi"
  expect_installed "$unpacked_package" "install"
  # Add/Remove Programs: the publisher's entry, where the files went, and no Modify. A 32-bit
  # package's entry on a 64-bit machine may be in the 32-bit view.
  arp="$uninstall_key\\$(product_code "$release/$name-windows-$arch.msi")"
  has_key "$arp" || arp="${arp/#HKLM\\SOFTWARE\\/HKLM\\SOFTWARE\\WOW6432Node\\}"
  install_location="C:$(tr / '\\' <<<"${installed#"$prefix/drive_c"}")\\"
  for entry in "Publisher:$publisher" "URLInfoAbout:$url" "HelpLink:$help_url" "Contact:$contact" "NoModify:0x1" \
    "InstallLocation:$install_location"; do
    expect_value "$arp" "${entry%%:*}" "${entry#*:}" "install, Add/Remove Programs"
  done
  ! has_key "$qx" && ! has_key "$own" || fail "$what install without QXLOCATION wrote one"
  expect_only_32_bit_view "install"
  if [ "$arch-$winearch" = x86-win32 ]; then
    installed_dll=$(windows_path "$installed/quarndexjni.dll")
    QUARNDEX_TEST_PLUGIN_DLL=$installed_dll ctest --test-dir build/windows -R '^PluginDll\.' --output-on-failure ||
      fail "the Windows end-to-end test against the installed DLL"
  elif [ "$arch-$winearch" = x86-win64 ]; then
    # Where 64-bit Windows keeps a 32-bit installer's value, the installed 32-bit DLL finds it.
    their_qxlocation "$location"
    expect_dll_binds_qxlocation "with the storage library's installer's QXLOCATION"
    forget_qxlocation
  fi
  msiexec /x "$msi"
  expect_removed "uninstall"
  ! has_key "$qx" || fail "$what uninstall: $qx is left"

  step "$what: version $older_version with QXLOCATION, upgraded to $version without it, uninstalled"
  msiexec /i "$(windows_path "$older_msi")" "QXLOCATION=$location"
  expect_installed "$older" "older version"
  expect_value "$qx" QXLOCATION "$location" "older version"
  expect_only_32_bit_view "older version"
  msiexec /i "$msi"
  expect_installed "$unpacked_package" "upgrade"
  expect_value "$qx" QXLOCATION "$location" "upgrade keeps the value the older version wrote"
  expect_value "$own" QXLOCATION "$location" "upgrade keeps the record of the value"
  expect_only_32_bit_view "upgrade"
  ! has_key "$uninstall_key\\$(product_code "$older_msi")" || fail "$what upgrade: the older version is still registered"
  ! wine msiexec /i "$(windows_path "$older_msi")" /qn || fail "the older $arch package installed over the newer one"
  expect_installed "$unpacked_package" "the older package over the newer one"
  msiexec /x "$msi"
  expect_removed "uninstall after upgrade"
  # The storage library's value stays, also when this package wrote it and no one changed it.
  expect_value "$qx" QXLOCATION "$location" "uninstall leaves the QXLOCATION this package wrote"
  forget_qxlocation

  probe=""
  [ "$arch-$winearch" != x86-win64 ] || probe=" (the installed DLL binds it)"
  step "$what: install with QXLOCATION$probe, the storage library's installer rewrites it, repair, uninstall"
  msiexec /i "$msi" "QXLOCATION=$location"
  expect_installed "$unpacked_package" "install with QXLOCATION"
  expect_value "$qx" QXLOCATION "$location" "install with QXLOCATION"
  expect_value "$own" QXLOCATION "$location" "install with QXLOCATION, the record"
  expect_only_32_bit_view "install with QXLOCATION"
  [ "$arch-$winearch" != x86-win64 ] || expect_dll_binds_qxlocation "with the QXLOCATION the package wrote"
  their_qxlocation "$theirs"
  # The repair restores a removed file, so it ran; Wine's msiexec repairs only this way.
  rm "$installed/quarndexplugin.jar"
  msiexec /i "$msi" REINSTALL=ALL REINSTALLMODE=omus
  expect_installed "$unpacked_package" "repair"
  expect_value "$qx" QXLOCATION "$theirs" "repair after the storage library's installer rewrote QXLOCATION"
  msiexec /x "$msi"
  expect_removed "uninstall after the storage library's installer rewrote QXLOCATION"
  expect_value "$qx" QXLOCATION "$theirs" "uninstall after the storage library's installer rewrote QXLOCATION"

  step "$what: a QXLOCATION of the storage library's installer survives install and uninstall"
  msiexec /i "$msi" "QXLOCATION=$location"
  expect_installed "$unpacked_package" "install over a present QXLOCATION"
  expect_value "$qx" QXLOCATION "$theirs" "install over a present QXLOCATION"
  ! has_key "$own" || fail "$what install over a present QXLOCATION: $own was written"
  msiexec /x "$msi"
  expect_removed "uninstall"
  expect_value "$qx" QXLOCATION "$theirs" "uninstall"
  forget_qxlocation
done

# Both forms on one 64-bit machine: the x86 package in Program Files (x86), the x64 one in
# Program Files, one QXLOCATION (the first package's) and one event source, which stays for as
# long as either package is installed.
step "both installers in the 64-bit prefix: x86 with QXLOCATION, x64, each uninstalled"
use_package x64 win64
x64_msi=$msi x64_installed=$installed
x86_msi=$(windows_path "$release/$name-windows-x86.msi")
x86_installed="$prefix/drive_c/Program Files (x86)/quarndexjni"
msiexec /i "$x86_msi" "QXLOCATION=$location"
msiexec /i "$x64_msi" "QXLOCATION=$location"
for file in quarndexjni.dll quarndexplugin.jar quarndexdoctor.ps1; do
  cmp -s "$x86_installed/$file" "$win/$file" || fail "x86 beside x64: the installed $file is not $win/$file"
done
expect_installed "$win64" "x64 beside x86"
expect_value "$qx" QXLOCATION "$location" "x64 beside x86"
! has_key "$own" || fail "x64 beside x86: the x64 package took the x86 package's QXLOCATION for its own"
msiexec /x "$x64_msi"
[ ! -e "$x64_installed" ] || fail "x64 uninstalled beside x86: $x64_installed is left"
cmp -s "$x86_installed/quarndexjni.dll" "$win/quarndexjni.dll" || fail "x64 uninstalled: the x86 package's DLL went too"
expect_value "$source_key" TypesSupported 0x7 "uninstalled beside x86, the event source"
expect_value "$qx" QXLOCATION "$location" "uninstalled beside x86"
msiexec /x "$x86_msi"
[ ! -e "$x86_installed" ] || fail "x86 uninstalled: $x86_installed is left"
! has_key "$source_key" && ! has_key "$software\\quarndexjni" || fail "both uninstalled: the event source or the x86 package's record of QXLOCATION is left"
expect_value "$qx" QXLOCATION "$location" "both uninstalled, the storage library's value"

rm -rf "$work/wineprefix" "$work/wineprefix64" "$work/one" "$work/second-folder"
step "passed"
