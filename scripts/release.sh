#!/usr/bin/env bash
# Builds a release into build/release/ (QUARNDEX_RELEASE_DIR names another folder) and prints
# what it made:
#   quarndexjni-VERSION-windows-x86.msi      the production installer (docs/release.md)
#   quarndexjni-VERSION-windows-x86.zip      the same files for a hand install, and the simulator
#   quarndexjni-VERSION-windows-x64.msi      the hosted form for a 64-bit JVM on Windows: the 64-bit
#                                            plug-in and its 32-bit host, the jar
#   quarndexjni-VERSION-windows-x64.zip      the same files for a hand install, and the simulator
#   quarndexjni-VERSION-linux-x86.tar.gz     the Linux plug-in, the simulator, the jar
#   quarndexjni-VERSION-linux-x86_64.tar.gz  the hosted form for a 64-bit JVM: the 64-bit plug-in
#                                            and its 32-bit host, the simulator, the jar
#   quarndexjni-VERSION-symbols.tar.gz       the debug information split from every binary
#   quarndexplugin-VERSION-javadoc.jar       the API documentation of quarndexplugin.jar
#   quarndexplugin-VERSION-sources.jar       its Java sources
#   SHA256SUMS
# Every archive and installer holds LICENSE, THIRD-PARTY-NOTICES and sbom.spdx.json (its files,
# their SHA-256, the runtimes linked into its binaries: packaging/sbom.py); every jar holds the
# first two under META-INF/.
# VERSION is the CMake project version. The same commit gives the same bytes from any folder at
# any time: every time stamp is SOURCE_DATE_EPOCH (by default the commit's time).
#
# Signing (Authenticode, osslsigncode) of the Windows binaries and packages, when both are set:
#   QUARNDEX_SIGN_CERT           the certificate, with its chain (PEM or DER)
#   QUARNDEX_SIGN_KEY            its private key (PEM or DER)
#   QUARNDEX_SIGN_PASSFILE       optional: a file holding the key's password
#   QUARNDEX_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server; without one the
#                                signing time is SOURCE_DATE_EPOCH
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "release: not a git clone: set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

sign=no
if [ -n "${QUARNDEX_SIGN_CERT:-}${QUARNDEX_SIGN_KEY:-}" ]; then
  [ -r "${QUARNDEX_SIGN_CERT:-}" ] && [ -r "${QUARNDEX_SIGN_KEY:-}" ] ||
    { echo "release: QUARNDEX_SIGN_CERT and QUARNDEX_SIGN_KEY must both name readable files" >&2; exit 1; }
  sign=yes
fi

jobs=$(nproc)
linux=build/release-linux
linux64=build/release-linux64
windows=build/release-windows
windows64=build/release-windows64
cmake --preset release-linux >/dev/null
cmake --build --preset release-linux -j "$jobs" --target quarndexjni quarndexhost quarndex_simulator quarndex_java \
  quarndex_javadoc
cmake --preset release-linux64 >/dev/null
cmake --build --preset release-linux64 -j "$jobs" --target quarndexjni
cmake --preset release-windows >/dev/null
# The hosted form on Windows: the 32-bit host of the x86 preset, the 64-bit plug-in of its own.
cmake --build --preset release-windows -j "$jobs" --target quarndexjni quarndex_simulator quarndexhost
cmake --preset release-windows64 >/dev/null
cmake --build --preset release-windows64 -j "$jobs" --target quarndexjni
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")
# Who publishes the release, for the SBOMs (build-msi.sh reads them too).
QUARNDEX_PUBLISHER=$(sed -n 's/^QUARNDEX_PUBLISHER:STRING=//p' "$linux/CMakeCache.txt")
QUARNDEX_COPYRIGHT_YEARS=$(sed -n 's/^QUARNDEX_COPYRIGHT_YEARS:STRING=//p' "$linux/CMakeCache.txt")
QUARNDEX_URL=$(sed -n 's/^QUARNDEX_URL:STRING=//p' "$linux/CMakeCache.txt")
export QUARNDEX_PUBLISHER QUARNDEX_COPYRIGHT_YEARS QUARNDEX_URL
name=quarndexjni-$version

out=$(realpath -m "${QUARNDEX_RELEASE_DIR:-build/release}")
work=$out.work
rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# Strips a binary into the release and keeps its debug information apart, linked by name and CRC
# (.gnu_debuglink), so that a debugger or addr2line can join them again:
#   split_debug TOOL_PREFIX BINARY SHIPPED_FOLDER SYMBOLS_FOLDER
split_debug() {
  local tools=$1 binary=$2 shipped=$3/$(basename "$2") debug=$4/$(basename "$2").debug
  mkdir -p "$3" "$4"
  "${tools}objcopy" --only-keep-debug "$binary" "$debug"
  "${tools}strip" --strip-all -o "$shipped" "$binary"
  (cd "$4" && "${tools}objcopy" --add-gnu-debuglink="$(basename "$debug")" "$shipped")
  chmod 644 "$shipped" "$debug"
}

sign_file() {
  local file=$1 options=(-certs "$QUARNDEX_SIGN_CERT" -key "$QUARNDEX_SIGN_KEY" -h sha256 -n quarndexjni)
  [ -n "${QUARNDEX_SIGN_PASSFILE:-}" ] && options+=(-readpass "$QUARNDEX_SIGN_PASSFILE")
  if [ -n "${QUARNDEX_SIGN_TIMESTAMP_URL:-}" ]; then
    options+=(-ts "$QUARNDEX_SIGN_TIMESTAMP_URL")
  else
    options+=(-time "$SOURCE_DATE_EPOCH")
  fi
  osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
}

win=$work/$name-windows-x86
win64=$work/$name-windows-x64
lin=$work/$name-linux-x86
lin64=$work/$name-linux-x86_64
symbols=$work/$name-symbols
split_debug i686-w64-mingw32- "$windows/plugin/quarndexjni.dll" "$win" "$symbols/windows-x86"
split_debug i686-w64-mingw32- "$windows/simulator/quarndex.dll" "$win/simulator" "$symbols/windows-x86/simulator"
split_debug x86_64-w64-mingw32- "$windows64/bridge/quarndexjni.dll" "$win64" "$symbols/windows-x64"
split_debug i686-w64-mingw32- "$windows/host/quarndexhost.exe" "$win64" "$symbols/windows-x64"
split_debug "" "$linux/plugin/libquarndexjni.so" "$lin" "$symbols/linux-x86"
split_debug "" "$linux/simulator/quarndex.dll" "$lin/simulator" "$symbols/linux-x86/simulator"
split_debug "" "$linux64/bridge/libquarndexjni.so" "$lin64" "$symbols/linux-x86_64"
split_debug "" "$linux/host/quarndexhost" "$lin64" "$symbols/linux-x86_64"
chmod 755 "$lin64/quarndexhost"
mkdir -p "$lin64/simulator"
install -m 644 "$lin/simulator/quarndex.dll" "$lin64/simulator/"
if [ $sign = yes ]; then
  sign_file "$win/quarndexjni.dll"
  sign_file "$win/simulator/quarndex.dll"
  sign_file "$win64/quarndexjni.dll"
  sign_file "$win64/quarndexhost.exe"
fi
# The host loads the 32-bit simulator, the x86 package's.
install -m 644 -D -t "$win64/simulator" "$win/simulator/quarndex.dll"

# The jar tool stamps each entry with the build's clock.
jar_tool=$(sed -n 's/^Java_JAR_EXECUTABLE:FILEPATH=//p' "$linux/CMakeCache.txt")
install -m 644 "$linux/java/quarndexplugin.jar" "$win/"
# The licence and the notices travel inside each jar, under META-INF/.
install -m 644 -D -t "$work/jar-notices/META-INF" LICENSE THIRD-PARTY-NOTICES
"$jar_tool" --update --file "$win/quarndexplugin.jar" -C "$work/jar-notices" META-INF/LICENSE \
  -C "$work/jar-notices" META-INF/THIRD-PARTY-NOTICES
strip-nondeterminism --timestamp "$SOURCE_DATE_EPOCH" "$win/quarndexplugin.jar" >/dev/null
install -m 644 "$win/quarndexplugin.jar" "$win64/"
# The doctor's script for the Windows facts that neither reg.exe nor Java reads, beside the jar.
install -m 644 "$linux/java/quarndexdoctor.ps1" "$win/"
install -m 644 "$linux/java/quarndexdoctor.ps1" "$win64/"
install -m 644 "$win/quarndexplugin.jar" "$lin/"
install -m 644 "$win/quarndexplugin.jar" "$lin64/"
# The jar's API documentation and sources, as jars of their own beside the archives (their entries
# in name order, stamped with SOURCE_DATE_EPOCH), and in each archive the Java and simulator
# guides and the demo's source.
make_jar() {  # make_jar JAR FOLDER: the folder's files, and the licence and notices under META-INF/
  rm -rf "$work/jar-tree"
  cp -R "$2" "$work/jar-tree"
  cp -R "$work/jar-notices/META-INF" "$work/jar-tree/"
  (cd "$work/jar-tree" && find . -type f | sort | sed 's|^\./||' >"$work/jar-entries" &&
    "$jar_tool" --create --no-manifest --file "$1" "@$work/jar-entries")
  strip-nondeterminism --timestamp "$SOURCE_DATE_EPOCH" "$1" >/dev/null
  chmod 644 "$1"
}
make_jar "$out/quarndexplugin-$version-javadoc.jar" "$linux/java/javadoc"
mkdir -p "$work/sources"
(cd java && find plugins -name '*.java' -exec cp --parents -t "$work/sources" {} +)
make_jar "$out/quarndexplugin-$version-sources.jar" "$work/sources"
rm -rf "$work/sources" "$work/jar-entries" "$work/jar-tree" "$work/jar-notices"
for folder in "$win" "$win64" "$lin" "$lin64"; do
  install -m 644 -D -t "$folder/docs" docs/java.md docs/simulator.md
  install -m 644 -D -t "$folder/demo" java/demo/*.java
done

# Each archive holds the user's pages under docs/, so that every link between them works, and the
# system's install text on top as INSTALL.md, its links pointed into docs/.
for folder in "$win" "$win64" "$lin" "$lin64"; do
  install -m 644 -D -t "$folder/docs" docs/install-windows.md docs/install-linux.md docs/release.md \
    docs/security.md docs/behaviour.md docs/hosted.md
done
sed 's/](\([a-z-]*\.md\)/](docs\/\1/g' docs/install-windows.md >"$win/INSTALL.md"
sed 's/](\([a-z-]*\.md\)/](docs\/\1/g' docs/install-windows.md >"$win64/INSTALL.md"
sed 's/](\([a-z-]*\.md\)/](docs\/\1/g' docs/install-linux.md >"$lin/INSTALL.md"
sed 's/](\([a-z-]*\.md\)/](docs\/\1/g' docs/install-linux.md >"$lin64/INSTALL.md"
for folder in "$win" "$win64" "$lin" "$lin64" "$symbols"; do
  install -m 644 LICENSE THIRD-PARTY-NOTICES "$folder/"
done

# Each archive's SBOM, of its files as they ship: this runs when every folder is complete and its
# files final (signed), just before the archives and installers are made of them. build-msi.sh
# writes each installer's own, of the files it installs. The jars carry none: the archives' SBOMs
# list quarndexplugin.jar with its checksum, and the javadoc and sources jars are no binaries.
write_sboms() {
  local folder
  for folder in "$win" "$win64" "$lin" "$lin64" "$symbols"; do
    python3 packaging/sbom.py "$folder" "$(basename "$folder")" "$version" "$QUARNDEX_PUBLISHER" \
      "$QUARNDEX_COPYRIGHT_YEARS" "$QUARNDEX_URL" "$folder/sbom.spdx.json"
    chmod 644 "$folder/sbom.spdx.json"
  done
}
write_sboms

# The installer's cabinet and the archives hold their entries with one time, owner and mode, the
# archives in name order.
find "$work" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
bash packaging/build-msi.sh "$version" "$win" "$out/$name-windows-x86.msi" x86
bash packaging/build-msi.sh "$version" "$win64" "$out/$name-windows-x64.msi" x64
for folder in "$win" "$win64"; do
  if [ $sign = yes ]; then
    sign_file "$out/$(basename "$folder").msi"
  fi
  (cd "$work" && find "$(basename "$folder")" -type f | sort | zip -X -D -q -9 -@ "$out/$(basename "$folder").zip")
done
for folder in "$lin" "$lin64" "$symbols"; do
  tar -C "$work" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode=u+rw,go=rX -cf - "$(basename "$folder")" | gzip -9 -n >"$out/$(basename "$folder").tar.gz"
done
rm -rf "$work"

(cd "$out" && sha256sum -- *.msi *.zip *.tar.gz *.jar >SHA256SUMS)
echo "release $version in $out:"
(cd "$out" && find . -type f -printf '%10s  %P\n' | sort -k2)
if [ $sign = yes ]; then
  echo "signed: both quarndexjni.dll, quarndexhost.exe, quarndex.dll and both .msi (Authenticode, $(basename "$QUARNDEX_SIGN_CERT"))"
else
  echo "unsigned: set QUARNDEX_SIGN_CERT and QUARNDEX_SIGN_KEY to sign the Windows binaries and the .msi (docs/release.md)"
fi
