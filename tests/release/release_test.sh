#!/usr/bin/env bash
# The release as its users receive it (scripts/test.sh runs this after the presets, whose
# build/linux and build/windows trees it uses):
#   1. two releases from two copies of the tree, in two folders, at two times, with another umask
#      and time zone, give equal SHA256SUMS; versions and names come from the project version;
#      the archives' pages link only to pages they hold; the Linux binaries are hardened and
#      need no newer C and C++ runtimes than docs/install-linux.md names (linux_binaries.sh);
#   2. a signed release (a throw-away certificate made here) verifies with osslsigncode;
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
for folder in "$win" "$win64" "$lin" "$lin64"; do
  for file in docs/java.md docs/simulator.md demo/Demo.java demo/Sample.java; do
    cmp -s "$folder/$file" "$root/${file/#demo/java/demo}" || fail "$(basename "$folder") lacks $file as the tree has it"
  done
done
# The x64 zip: the hosted form's plug-in with its host, the jar, the x86 package's simulator
# (the host loads 32-bit libraries), the pages and the demo's source.
listing=$(cd "$win64" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
expected="./INSTALL.md ./demo/Demo.java ./demo/Sample.java ./docs/behaviour.md ./docs/hosted.md \
./docs/install-linux.md ./docs/install-windows.md ./docs/java.md ./docs/release.md ./docs/security.md \
./docs/simulator.md ./quarndexdoctor.ps1 ./quarndexhost.exe ./quarndexjni.dll ./quarndexplugin.jar ./simulator/quarndex.dll "
[ "$listing" = "$expected" ] || fail "the x64 zip holds: $listing"
cmp -s "$win64/simulator/quarndex.dll" "$win/simulator/quarndex.dll" || fail "the x64 zip's simulator is not the x86 one"
cmp -s "$win64/quarndexplugin.jar" "$win/quarndexplugin.jar" || fail "the x64 zip's jar is not the x86 one"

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
# Windows Installer compares an installed file's version with its version resource.
for binary in "$win64/quarndexjni.dll" "$win64/quarndexhost.exe"; do
  resource=$(x86_64-w64-mingw32-windres -J coff -O rc -i "$binary")
  for line in "FILEVERSION $numbers" "PRODUCTVERSION $numbers" "VALUE \"ProductVersion\", \"$version\""; do
    grep -qF "$line" <<<"$resource" || fail "x64 $(basename "$binary"): no '$line' in its version resource"
  done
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
msi_property() { msiinfo export "$1" Property | tr -d '\r' | awk -v name="$2" '$1 == name {print $2}'; }
for property in ProductCode UpgradeCode; do
  [ "$(msi_property "$release/$name-windows-x86.msi" $property)" != \
    "$(msi_property "$release/$name-windows-x64.msi" $property)" ] || fail "both installers have one $property"
done
msiinfo suminfo "$release/$name-windows-x64.msi" | tr -d '\r' | grep -qx 'Template: x64;1033' ||
  fail "the x64 installer is not marked for the x64 platform"
msiinfo suminfo "$release/$name-windows-x86.msi" | tr -d '\r' | grep -qx 'Template: Intel;1033' ||
  fail "the x86 installer is not marked for the Intel platform"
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
unzip -q "$work/signed/$name-windows-x64.zip" -d "$work/signed/unpacked"
signed_win=$work/signed/unpacked/$name-windows-x86
signed_win64=$work/signed/unpacked/$name-windows-x64
for file in "$work/signed/$name-windows-x86.msi" "$signed_win/quarndexjni.dll" "$signed_win/simulator/quarndex.dll" \
  "$work/signed/$name-windows-x64.msi" "$signed_win64/quarndexjni.dll" "$signed_win64/quarndexhost.exe" \
  "$signed_win64/simulator/quarndex.dll"; do
  osslsigncode verify -CAfile "$keys/cert.pem" -in "$file" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "$file: signature does not verify"; }
done
for file in "$win/quarndexjni.dll" "$win64/quarndexjni.dll" "$win64/quarndexhost.exe"; do
  ! osslsigncode verify -CAfile "$keys/cert.pem" -in "$file" >/dev/null 2>&1 || fail "the unsigned $file verifies"
done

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
