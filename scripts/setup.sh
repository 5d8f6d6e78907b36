#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine (run as root).
# Quick when everything is already there: it only calls apt-get when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++-multilib clang-format
  openjdk-17-jdk-headless:i386
  # The hosted form (preset linux64): its 64-bit bridge is compiled against this JDK's headers,
  # and its JVM tests run in it where no Temurin 25 is installed.
  openjdk-17-jdk-headless:amd64
  libgtest-dev:i386 libgmock-dev:i386
  junit5
  g++-mingw-w64-i686 wine wine32:i386 googletest
  # The hosted form on Windows: the 64-bit plug-in DLL and its tests, under 64-bit Wine.
  g++-mingw-w64-x86-64-posix wine64
  lib32asan8 lib32ubsan1
  clang libclang-rt-14-dev
  # The race tests (tests/race): valgrind's x86 drd and helgrind; helgrind, like memcheck,
  # needs the i386 C library's symbols (without them it stops on an internal assertion).
  valgrind libc6-dbg:i386
  # The release (scripts/release.sh): the installer, signatures, archives that do not depend on
  # the clock.
  wixl msitools osslsigncode faketime strip-nondeterminism zip unzip openssl
  # Signing with a key in a PKCS#11 token: the engine osslsigncode loads, and a software token
  # (with its tool) that the release test keeps a throw-away key in.
  libengine-pkcs11-openssl softhsm2 opensc
  # The release's Maven repository, checked by building a small project against it offline:
  # Maven and the two build plug-ins a compile needs, into /usr/share/maven-repo.
  maven libmaven-compiler-plugin-java libmaven-resources-plugin-java
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  missing+=(update-needed)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The i386 JDK may pull the amd64 one to the same newer version; both stay usable.
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi

test -x /usr/lib/jvm/java-17-openjdk-i386/bin/java || { echo "setup: the i386 JDK is missing" >&2; exit 1; }
test -x /usr/lib/jvm/java-17-openjdk-amd64/bin/javac || { echo "setup: the amd64 JDK is missing" >&2; exit 1; }
test -f "$(gcc -m32 -print-file-name=libasan.so)" || { echo "setup: the 32-bit libasan is missing" >&2; exit 1; }
test -f /usr/share/java/junit-platform-console-standalone.jar || { echo "setup: junit5 console jar is missing" >&2; exit 1; }
