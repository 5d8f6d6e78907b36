#!/usr/bin/env bash
# The release as its users receive it (scripts/test.sh runs this after the presets, whose
# build/linux and build/windows trees it uses):
#   1. two releases from two copies of the tree, in two folders, at two times, with another umask
#      and time zone, give equal SHA256SUMS; versions and names come from the project version;
#      the archives' pages link only to pages they hold;
#   2. a signed release (a throw-away certificate made here) verifies with osslsigncode;
#   3. the symbols turn an address of a shipped binary into its function and line
#      (docs/release.md's worked example);
#   4. the JVM tests run against the release's stripped libraries;
#   5. under Wine, in a prefix of its own: the installer installs, upgrades an older version,
#      leaves a QXLOCATION it did not write alone, and uninstalls without a trace; the Windows
#      end-to-end test runs against the installed DLL.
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
name=quarndexjni-$version
for artefact in "$name-windows-x86.msi" "$name-windows-x86.zip" "$name-linux-x86.tar.gz" \
  "$name-linux-x86_64.tar.gz" "$name-symbols.tar.gz" "quarndexplugin-$version-javadoc.jar" \
  "quarndexplugin-$version-sources.jar"; do
  grep -q "  $artefact\$" "$release/SHA256SUMS" || fail "$artefact is not in SHA256SUMS"
done
(cd "$release" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

unpacked=$work/unpacked
mkdir -p "$unpacked"
unzip -q "$release/$name-windows-x86.zip" -d "$unpacked"
tar -xzf "$release/$name-linux-x86.tar.gz" -C "$unpacked"
tar -xzf "$release/$name-linux-x86_64.tar.gz" -C "$unpacked"
tar -xzf "$release/$name-symbols.tar.gz" -C "$unpacked"
win=$unpacked/$name-windows-x86
lin=$unpacked/$name-linux-x86
lin64=$unpacked/$name-linux-x86_64
symbols=$unpacked/$name-symbols

# An archive's pages link only to pages it holds.
for folder in "$win" "$lin" "$lin64"; do
  [ -f "$folder/INSTALL.md" ] || fail "$(basename "$folder") has no INSTALL.md"
  while IFS= read -r page; do
    for target in $(grep -o '](\([^)#]*\)' "$page" | cut -c3- | grep -v '^[a-z]*:'); do
      [ -f "$(dirname "$page")/$target" ] ||
        fail "${page#"$unpacked"/} links $target, which its archive does not hold"
    done
  done < <(find "$folder" -name '*.md')
done

# The javadoc and sources jars hold the application's class and the helpers, entries in name
# order; every archive holds the Java and simulator guides and the demo's source.
for kind in javadoc:html sources:java; do
  jar=$release/quarndexplugin-$version-${kind%%:*}.jar
  unzip -Z1 "$jar" >"$work/entries"
  LC_ALL=C sort -c "$work/entries" || fail "$(basename "$jar"): entries not in name order"
  for class in plugins/QuarndexPlugin plugins/support/NativeCommandBuffer plugins/support/SimulatorControl; do
    grep -qx "$class.${kind#*:}" "$work/entries" || fail "$(basename "$jar") has no $class.${kind#*:}"
  done
done
for folder in "$win" "$lin" "$lin64"; do
  for file in docs/java.md docs/simulator.md demo/Demo.java demo/Sample.java; do
    cmp -s "$folder/$file" "$root/${file/#demo/java/demo}" || fail "$(basename "$folder") lacks $file as the tree has it"
  done
done

# The version reaches the jar's manifest and both DLLs' version resources.
unzip -p "$win/quarndexplugin.jar" META-INF/MANIFEST.MF | tr -d '\r' >"$work/manifest"
grep -qx "Implementation-Title: quarndexjni" "$work/manifest" || fail "jar manifest: no title"
grep -qx "Implementation-Version: $version" "$work/manifest" || fail "jar manifest: no version $version"
IFS=. read -r major minor patch tweak <<<"$version"
numbers="$major, ${minor:-0}, ${patch:-0}, ${tweak:-0}"
for dll in "$win/quarndexjni.dll" "$win/simulator/quarndex.dll"; do
  resource=$(i686-w64-mingw32-windres -J coff -O rc -i "$dll")
  for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" \
    "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
    "VALUE \"OriginalFilename\", \"$(basename "$dll")\"" "VALUE \"FileDescription\""; do
    grep -qF "$line" <<<"$resource" || fail "$(basename "$dll"): no '$line' in its version resource"
  done
done
# Windows Installer compares the installed DLL's version with the one in the File table.
msi_file_version=$(msiinfo export "$release/$name-windows-x86.msi" File | tr -d '\r' |
  awk -F '\t' '$1 == "quarndexjni.dll" {print $5}')
[ "$msi_file_version" = "${numbers//, /.}" ] ||
  fail "the installer's File table gives quarndexjni.dll the version '$msi_file_version'"
# Shipped binaries carry no debug information.
for binary in "$win/quarndexjni.dll" "$win/simulator/quarndex.dll" "$lin/libquarndexjni.so" \
  "$lin/simulator/quarndex.dll" "$lin64/libquarndexjni.so" "$lin64/quarndexhost"; do
  case $binary in "$lin"/* | "$lin64"/*) objdump=objdump ;; *) objdump=i686-w64-mingw32-objdump ;; esac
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

# --- 2. Signed ----------------------------------------------------------------------------------
step "signed release"
keys=$work/signing
mkdir -p "$keys"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quarndexjni release test" \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
QUARNDEX_SIGN_CERT=$keys/cert.pem QUARNDEX_SIGN_KEY=$keys/key.pem QUARNDEX_RELEASE_DIR=$work/signed \
  bash "$one/scripts/release.sh" >"$work/signed.log" 2>&1 || { cat "$work/signed.log"; fail "signed release failed"; }
grep -q '^signed: ' "$work/signed.log" || fail "the signed release does not say so"
grep -q '^unsigned: ' "$work/one.log" || fail "the unsigned release does not say so"
diff -q "$release/SHA256SUMS" <(cd "$release" && sha256sum -- *.msi *.zip *.tar.gz *.jar) >/dev/null ||
  fail "the signed release touched the unsigned one"
mkdir -p "$work/signed/unpacked"
unzip -q "$work/signed/$name-windows-x86.zip" -d "$work/signed/unpacked"
signed_win=$work/signed/unpacked/$name-windows-x86
for file in "$work/signed/$name-windows-x86.msi" "$signed_win/quarndexjni.dll" "$signed_win/simulator/quarndex.dll"; do
  osslsigncode verify -CAfile "$keys/cert.pem" -in "$file" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "$file: signature does not verify"; }
done
! osslsigncode verify -CAfile "$keys/cert.pem" -in "$win/quarndexjni.dll" >/dev/null 2>&1 ||
  fail "an unsigned DLL verifies"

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

# --- 5. The installer under Wine ----------------------------------------------------------------
prefix=$work/wineprefix
wine() { sh "$root/tests/windows/wine-run.sh" "$prefix" "$@"; }
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
msi=$(windows_path "$release/$name-windows-x86.msi")
installed="$prefix/drive_c/Program Files/quarndexjni"
qx='HKLM\SOFTWARE\Ostrel\Apps\QX'
own='HKLM\SOFTWARE\quarndexjni'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VQ_MONITOR'
uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
# A registry value's data, or nothing when the value or its key is missing.
value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{1,\}//p"; }
has_key() { wine reg query "$1" >/dev/null 2>&1; }
expect_value() {
  local data
  data=$(value "$1" "$2")
  [ "$data" = "$3" ] || fail "$4: $1 $2 is '$data', expected '$3'"
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk '$1 == "ProductCode" {print $2}'; }
# expect_installed FOLDER LABEL: the installed files are FOLDER's, and the event source is there.
expect_installed() {
  for file in quarndexjni.dll quarndexplugin.jar; do
    cmp -s "$installed/$file" "$1/$file" || fail "$2: the installed $file is not $1/$file"
  done
  expect_value "$source_key" TypesSupported 0x7 "$2"
}
expect_removed() {
  [ ! -e "$installed" ] || fail "$1: $installed is left"
  for key in "$own" "$source_key" "$uninstall_key\\$(product_code "$release/$name-windows-x86.msi")"; do
    ! has_key "$key" || fail "$1: $key is left"
  done
}
msiexec() { wine msiexec "$@" /qn || fail "msiexec $* exited with $?"; }

step "installer: install without QXLOCATION, the Windows end-to-end test on the installed DLL, uninstall"
msiexec /i "$msi"
expect_installed "$win" "install"
! has_key "$qx" && ! has_key "$own" || fail "install without QXLOCATION wrote one"
installed_dll=$(windows_path "$installed/quarndexjni.dll")
QUARNDEX_TEST_PLUGIN_DLL=$installed_dll ctest --test-dir build/windows -R '^PluginDll\.' --output-on-failure ||
  fail "the Windows end-to-end test against the installed DLL"
msiexec /x "$msi"
expect_removed "uninstall"
! has_key "$qx" || fail "uninstall: $qx is left"

# The older release: the second copy of the tree with a lower project version (its build trees
# are reused: only the version resources and the manifest change).
[ "$minor" -gt 0 ] || fail "no lower version than $version to build"
older_version=$major.$((minor - 1))
step "installer: version $older_version with QXLOCATION, upgraded to $version without it, uninstalled"
sed -i "s/^project(quarndexjni VERSION [0-9.]*/project(quarndexjni VERSION $older_version/" "$two/CMakeLists.txt"
bash "$two/scripts/release.sh" >"$work/older.log" 2>&1 || { cat "$work/older.log"; fail "release.sh of $older_version failed"; }
older_release=$two/build/release
older=$work/older
mkdir -p "$older"
unzip -q -j "$older_release/quarndexjni-$older_version-windows-x86.zip" '*/quarndexjni.dll' '*/quarndexplugin.jar' -d "$older"
older_msi=$older_release/quarndexjni-$older_version-windows-x86.msi
location='C:\Program Files\Ostrel\QX'
msiexec /i "$(windows_path "$older_msi")" "QXLOCATION=$location"
expect_installed "$older" "older version"
expect_value "$qx" QXLOCATION "$location" "older version"
msiexec /i "$msi"
expect_installed "$win" "upgrade"
expect_value "$qx" QXLOCATION "$location" "upgrade keeps the value the older version wrote"
! has_key "$uninstall_key\\$(product_code "$older_msi")" || fail "upgrade: the older version is still registered"
! wine msiexec /i "$(windows_path "$older_msi")" /qn || fail "the older package installed over the newer one"
expect_installed "$win" "the older package over the newer one"
msiexec /x "$msi"
expect_removed "uninstall after upgrade"
! has_key "$qx" || fail "uninstall: the QXLOCATION this package wrote is left"

step "installer: a QXLOCATION of the storage library's installer survives install and uninstall"
theirs='D:\Ostrel\QX'
wine reg add "$qx" /v QXLOCATION /t REG_SZ /d "$theirs" /f >/dev/null
msiexec /i "$msi" "QXLOCATION=$location"
expect_installed "$win" "install over a present QXLOCATION"
expect_value "$qx" QXLOCATION "$theirs" "install over a present QXLOCATION"
! has_key "$own" || fail "install over a present QXLOCATION: $own was written"
msiexec /x "$msi"
expect_removed "uninstall"
expect_value "$qx" QXLOCATION "$theirs" "uninstall"

rm -rf "$prefix" "$work/one" "$work/second-folder"
step "passed"
