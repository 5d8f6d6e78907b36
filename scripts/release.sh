#!/usr/bin/env bash
# Builds a release into build/release/ (QUARNDEX_RELEASE_DIR names another folder) and prints
# what it made. In two stages, for a signing that happens elsewhere:
#   release.sh build   builds the binaries into the staging folder (build/release.work) and writes
#                      the list of files to sign there (to-sign, one path a line)
#   release.sh pack    signs the listed files (or checks that each carries a signature, when they
#                      were signed elsewhere and put back in their place), then packs, signs the
#                      .msi and SHA256SUMS when a key is configured
#   release.sh         both
# What it makes:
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
#   maven/                                   the jar with its POM, sources and javadoc as a Maven
#                                            repository (packaging/maven-repository.sh), under the
#                                            coordinates QUARNDEX_MAVEN_GROUP_ID and _ARTIFACT_ID
#   SHA256SUMS
# Every archive and installer holds LICENSE, THIRD-PARTY-NOTICES and sbom.spdx.json (its files,
# their SHA-256, the runtimes linked into its binaries: packaging/sbom.py); every jar holds the
# first two under META-INF/.
# VERSION is the CMake project version. The same commit gives the same bytes from any folder at
# any time: every time stamp is SOURCE_DATE_EPOCH (by default the commit's time).
#
# Signing (Authenticode, osslsigncode) of the Windows binaries and packages, when both are set:
#   QUARNDEX_SIGN_CERT           the certificate, with its chain (PEM or DER)
#   QUARNDEX_SIGN_KEY            its private key (PEM or DER), or a key in a token (pkcs11: URI)
#   QUARNDEX_SIGN_PKCS11_MODULE  the token's PKCS#11 module, for a pkcs11: key
#   QUARNDEX_SIGN_PASSFILE       optional: a file holding the key's password or the token's PIN
# and SHA256SUMS.sig, a detached CMS signature of SHA256SUMS with the same key. Or, instead of
# a key:
#   QUARNDEX_SIGN_COMMAND        a signing service's command: run by sh with the path of a list
#                                of files (one a line) appended, it signs each in place (once the
#                                binaries, once the .msi)
# A signature made here needs a time stamp, or its explicit waiver:
#   QUARNDEX_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server
#   QUARNDEX_SIGN_TSA_CERT/_KEY  or osslsigncode's built-in authority with this certificate and
#                                key (tests, offline signing)
#   QUARNDEX_SIGN_NO_TIMESTAMP=1 no time stamp: the signing time is SOURCE_DATE_EPOCH, or the
#                                certificate's start when that is later
# The simulator is never signed with the product's key: only with a test certificate of its own,
# QUARNDEX_SIMULATOR_SIGN_CERT, _KEY and _PASSFILE (likewise a file or a pkcs11: URI).
set -euo pipefail
cd "$(dirname "$0")/.."

stage=${1:-all}
case $stage in
  all | build | pack) ;;
  *) echo "usage: release.sh [build | pack]" >&2; exit 2 ;;
esac

bash scripts/setup.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "release: not a git clone: set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

refuse() {
  echo "release: $*" >&2
  exit 1
}
# A certificate's field (openssl x509 OPTION, e.g. -startdate), PEM or DER: cert_field CERT OPTION
cert_field() {
  { openssl x509 -in "$1" -noout "$2" 2>/dev/null || openssl x509 -inform DER -in "$1" -noout "$2"; } | sed 's/^[^=]*=//'
}
# Whether the key that the variables PREFIX_CERT and PREFIX_KEY name (QUARNDEX_SIGN for the
# product, QUARNDEX_SIMULATOR_SIGN for the simulator) is set; refuses a half or unreadable one.
#   key_given PREFIX
key_given() {
  local cert=$1_CERT key=$1_KEY
  [ -n "${!cert:-}${!key:-}" ] || return 1
  [ -r "${!cert:-}" ] && { [ -r "${!key:-}" ] || [[ ${!key:-} == pkcs11:* ]]; } ||
    refuse "$cert must name a readable file and $key a readable file or a pkcs11: URI"
  [[ ${!key} != pkcs11:* ]] || [ -r "${QUARNDEX_SIGN_PKCS11_MODULE:-}" ] ||
    refuse "$key is a key in a token: QUARNDEX_SIGN_PKCS11_MODULE must name its PKCS#11 module"
}
# sign: key (signed here), command (QUARNDEX_SIGN_COMMAND), or no (unsigned; release.sh pack then
# takes files signed elsewhere). The building stage signs nothing and checks none of it.
sign=no simulator_sign=no
if [ "$stage" != build ]; then
  if key_given QUARNDEX_SIGN; then
    sign=key
  fi
  if [ -n "${QUARNDEX_SIGN_COMMAND:-}" ]; then
    [ $sign = no ] || refuse "QUARNDEX_SIGN_COMMAND or a key (QUARNDEX_SIGN_CERT and QUARNDEX_SIGN_KEY), not both"
    sign=command
  fi
  if key_given QUARNDEX_SIMULATOR_SIGN; then
    # A publisher rule matches the subject; the same key would let a certificate of the product's
    # be made for the simulator.
    for field in subject pubkey; do
      [ $sign != key ] || [ "$(cert_field "$QUARNDEX_SIMULATOR_SIGN_CERT" -$field)" != \
        "$(cert_field "$QUARNDEX_SIGN_CERT" -$field)" ] ||
        refuse "QUARNDEX_SIMULATOR_SIGN_CERT has the product's ${field/pubkey/key}: the simulator is signed only with a test certificate of its own"
    done
    simulator_sign=yes
  fi
  if [ $sign = key ] || [ $simulator_sign = yes ]; then
    if [ -n "${QUARNDEX_SIGN_TIMESTAMP_URL:-}" ]; then
      timestamp=url
    elif [ -n "${QUARNDEX_SIGN_TSA_CERT:-}${QUARNDEX_SIGN_TSA_KEY:-}" ]; then
      [ -r "${QUARNDEX_SIGN_TSA_CERT:-}" ] && [ -r "${QUARNDEX_SIGN_TSA_KEY:-}" ] ||
        refuse "QUARNDEX_SIGN_TSA_CERT and QUARNDEX_SIGN_TSA_KEY must both name readable files"
      timestamp=tsa
    elif [ "${QUARNDEX_SIGN_NO_TIMESTAMP:-}" = 1 ]; then
      timestamp=no
    else
      refuse "a signature needs a time stamp: set QUARNDEX_SIGN_TIMESTAMP_URL (or QUARNDEX_SIGN_TSA_CERT and QUARNDEX_SIGN_TSA_KEY), or QUARNDEX_SIGN_NO_TIMESTAMP=1 to sign without one"
    fi
  fi
fi

jobs=$(nproc)
linux=build/release-linux
linux64=build/release-linux64
windows=build/release-windows
windows64=build/release-windows64
cached() { sed -n "s/^$1:[A-Z]*=//p" "$linux/CMakeCache.txt"; }
if [ "$stage" != pack ]; then
cmake --preset release-linux >/dev/null
# A version that the installers could not tell apart is refused before anything is built.
bash packaging/check-version.sh "$(cached CMAKE_PROJECT_VERSION)"
cmake --build --preset release-linux -j "$jobs" --target quarndexjni quarndexhost quarndex_simulator quarndex_java \
  quarndex_javadoc
cmake --preset release-linux64 >/dev/null
cmake --build --preset release-linux64 -j "$jobs" --target quarndexjni
cmake --preset release-windows >/dev/null
# The hosted form on Windows: the 32-bit host of the x86 preset, the 64-bit plug-in of its own.
cmake --build --preset release-windows -j "$jobs" --target quarndexjni quarndex_simulator quarndexhost
cmake --preset release-windows64 >/dev/null
cmake --build --preset release-windows64 -j "$jobs" --target quarndexjni
fi
version=$(cached CMAKE_PROJECT_VERSION)
# Who publishes the release: the installers' Manufacturer and Add/Remove Programs entry, the
# SBOMs (build-msi.sh and packaging/sbom.py read them from the environment), and the jar's Maven
# coordinates beside them.
for setting in QUARNDEX_PUBLISHER QUARNDEX_COPYRIGHT_YEARS QUARNDEX_URL QUARNDEX_HELP_URL QUARNDEX_CONTACT \
  QUARNDEX_MAVEN_GROUP_ID QUARNDEX_MAVEN_ARTIFACT_ID; do
  export "$setting=$(cached "$setting")"
done
name=quarndexjni-$version

out=$(realpath -m "${QUARNDEX_RELEASE_DIR:-build/release}")
work=$out.work
win=$work/$name-windows-x86
win64=$work/$name-windows-x64
lin=$work/$name-linux-x86
lin64=$work/$name-linux-x86_64
symbols=$work/$name-symbols
# The building stage: everything up to the files to sign, in the staging folder $work (the blocks
# are not indented under it).
if [ "$stage" = pack ]; then
  [ -f "$work/to-sign" ] || refuse "nothing staged in $work: run release.sh build first"
  # The packages take the time of the files they hold.
  SOURCE_DATE_EPOCH=$(cat "$work/source-date-epoch")
else
rm -rf "$out" "$work"
mkdir -p "$out" "$work"
echo "$SOURCE_DATE_EPOCH" >"$work/source-date-epoch"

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
# The same jars as a Maven repository, for a build that takes the jar by its coordinates.
bash packaging/maven-repository.sh "$out/maven" "$QUARNDEX_MAVEN_GROUP_ID" "$QUARNDEX_MAVEN_ARTIFACT_ID" "$version" \
  "$win/quarndexplugin.jar" "$out/quarndexplugin-$version-sources.jar" "$out/quarndexplugin-$version-javadoc.jar"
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

# The files the product's key signs, for release.sh pack or a signing service: never the simulator.
printf '%s\n' "$win/quarndexjni.dll" "$win64/quarndexjni.dll" "$win64/quarndexhost.exe" >"$work/to-sign"
fi
if [ "$stage" = build ]; then
  echo "release $version staged in $work; the files to sign are listed in $work/to-sign"
  echo "sign them in place, then: scripts/release.sh pack (with the same QUARNDEX_RELEASE_DIR)"
  exit 0
fi

# The signing stage. Without a time stamp a signature is checked at its signing time, which must
# not precede the certificate's start (one issued after the commit).
#   signing_time CERT
signing_time() {
  local start
  start=$(date -u -d "$(cert_field "$1" -startdate)" +%s)
  echo $((start > SOURCE_DATE_EPOCH ? start : SOURCE_DATE_EPOCH))
}
# Signs FILE in place with the key of PREFIX (key_given): sign_file PREFIX FILE
sign_file() {
  local cert=$1_CERT key=$1_KEY pass=$1_PASSFILE file=$2
  local options=(-certs "${!cert}" -key "${!key}" -h sha256 -n quarndexjni)
  [ -n "${!pass:-}" ] && options+=(-readpass "${!pass}")
  [[ ${!key} != pkcs11:* ]] || options+=(-pkcs11module "$QUARNDEX_SIGN_PKCS11_MODULE")
  case $timestamp in
    url) options+=(-ts "$QUARNDEX_SIGN_TIMESTAMP_URL") ;;
    tsa) options+=(-TSA-certs "$QUARNDEX_SIGN_TSA_CERT" -TSA-key "$QUARNDEX_SIGN_TSA_KEY") ;;
    no) options+=(-time "$(signing_time "${!cert}")") ;;
  esac
  osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
}
# Signs the files that LIST names, in place, with the product's key or the signing service (with
# neither, they were signed elsewhere), and checks that each carries a signature: sign_listed LIST
sign_listed() {
  local file
  case $sign in
    key) while IFS= read -r file; do sign_file QUARNDEX_SIGN "$file"; done <"$1" ;;
    command) sh -c "$QUARNDEX_SIGN_COMMAND"' "$1"' sign "$1" || refuse "QUARNDEX_SIGN_COMMAND failed on $1" ;;
  esac
  while IFS= read -r file; do
    rm -f "$work/signature"
    osslsigncode extract-signature -in "$file" -out "$work/signature" >/dev/null 2>&1 ||
      refuse "$file carries no signature"
    # A file signed elsewhere comes back with that machine's mode.
    chmod 644 "$file"
  done <"$1"
  rm -f "$work/signature"
}
if [ $sign != no ] || [ "$stage" = pack ]; then
  sign_listed "$work/to-sign"
fi
if [ $simulator_sign = yes ]; then
  sign_file QUARNDEX_SIMULATOR_SIGN "$win/simulator/quarndex.dll"
fi
# The host loads the 32-bit simulator, the x86 package's.
install -m 644 -D -t "$win64/simulator" "$win/simulator/quarndex.dll"
# Each archive's SBOM, of its files as they ship: now that every folder is complete and its files
# final (signed), just before the archives and installers are made of them. build-msi.sh writes
# each installer's own, of the files it installs. The jars carry none: the archives' SBOMs list
# quarndexplugin.jar with its checksum, and the javadoc and sources jars are no binaries.
for folder in "$win" "$win64" "$lin" "$lin64" "$symbols"; do
  python3 packaging/sbom.py "$folder" "$(basename "$folder")" "$version" "$QUARNDEX_PUBLISHER" \
    "$QUARNDEX_COPYRIGHT_YEARS" "$QUARNDEX_URL" "$folder/sbom.spdx.json"
  chmod 644 "$folder/sbom.spdx.json"
done

# The installer's cabinet and the archives hold their entries with one time, owner and mode, the
# archives in name order.
find "$work" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
bash packaging/build-msi.sh "$version" "$win" "$out/$name-windows-x86.msi" x86
bash packaging/build-msi.sh "$version" "$win64" "$out/$name-windows-x64.msi" x64
printf '%s\n' "$out/$name-windows-x86.msi" "$out/$name-windows-x64.msi" >"$work/to-sign-packages"
if [ $sign != no ]; then
  sign_listed "$work/to-sign-packages"
fi
for folder in "$win" "$win64"; do
  (cd "$work" && find "$(basename "$folder")" -type f | sort | zip -X -D -q -9 -@ "$out/$(basename "$folder").zip")
done
for folder in "$lin" "$lin64" "$symbols"; do
  tar -C "$work" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode=u+rw,go=rX -cf - "$(basename "$folder")" | gzip -9 -n >"$out/$(basename "$folder").tar.gz"
done
rm -rf "$work"

(cd "$out" && sha256sum -- *.msi *.zip *.tar.gz *.jar $(find maven -type f | LC_ALL=C sort) >SHA256SUMS)
if [ $sign = key ]; then
  # A detached CMS signature (DER) of SHA256SUMS, with the product's key and certificate.
  cms=() cms_env=()
  if [[ $QUARNDEX_SIGN_KEY == pkcs11:* ]]; then
    cms=(-engine pkcs11 -keyform engine) cms_env=(PKCS11_MODULE_PATH="$QUARNDEX_SIGN_PKCS11_MODULE")
  fi
  cms+=(-signer "$QUARNDEX_SIGN_CERT" -inkey "$QUARNDEX_SIGN_KEY")
  [ -z "${QUARNDEX_SIGN_PASSFILE:-}" ] || cms+=(-passin "file:$QUARNDEX_SIGN_PASSFILE")
  env "${cms_env[@]}" openssl cms -sign -binary -outform DER "${cms[@]}" -in "$out/SHA256SUMS" \
    -out "$out/SHA256SUMS.sig" >/dev/null
  chmod 644 "$out/SHA256SUMS.sig"
fi
echo "release $version in $out:"
(cd "$out" && find . -type f -printf '%10s  %P\n' | sort -k2)
stamp() {  # stamp CERT: how the signatures with CERT are dated
  case $timestamp in
    url) echo "time-stamped by $QUARNDEX_SIGN_TIMESTAMP_URL" ;;
    tsa) echo "time-stamped by the built-in authority of $(basename "$QUARNDEX_SIGN_TSA_CERT")" ;;
    no) echo "not time-stamped, signing time $(date -u -d "@$(signing_time "$1")" +%Y-%m-%dT%H:%M:%SZ)" ;;
  esac
}
if [ $sign = key ]; then
  echo "signed: both quarndexjni.dll, quarndexhost.exe and both .msi (Authenticode, $(basename "$QUARNDEX_SIGN_CERT"), $(stamp "$QUARNDEX_SIGN_CERT")); SHA256SUMS.sig"
elif [ $sign = command ]; then
  echo "signed: both quarndexjni.dll, quarndexhost.exe and both .msi (Authenticode, by QUARNDEX_SIGN_COMMAND)"
elif [ "$stage" = pack ]; then
  echo "signed: both quarndexjni.dll and quarndexhost.exe (Authenticode, signed elsewhere); the .msi and SHA256SUMS unsigned"
else
  echo "unsigned: set QUARNDEX_SIGN_CERT and QUARNDEX_SIGN_KEY to sign the Windows binaries and the .msi (docs/release.md)"
fi
if [ $simulator_sign = yes ]; then
  echo "simulator: signed with the test certificate $(basename "$QUARNDEX_SIMULATOR_SIGN_CERT") ($(stamp "$QUARNDEX_SIMULATOR_SIGN_CERT"))"
elif [ $sign != no ] || [ "$stage" = pack ]; then
  echo "simulator: unsigned (QUARNDEX_SIMULATOR_SIGN_CERT and QUARNDEX_SIMULATOR_SIGN_KEY sign it with a test certificate)"
fi
