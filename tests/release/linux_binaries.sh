#!/usr/bin/env bash
# The shipped Linux binaries as the release test sees them, run alone against two unpacked
# archives:
#   linux_binaries.sh X86_FOLDER X86_64_FOLDER INSTALL_PAGE
# 1. each is hardened as Debian builds its packages: bound at load time (BIND_NOW, FLAGS_1 NOW)
#    with a read-only GOT (GNU_RELRO), a stack protector (it imports __stack_chk_fail: on i386
#    the binary's own __stack_chk_fail_local calls it and is stripped), fortified libc calls
#    (__*_chk imports), the host a PIE, the 64-bit plug-in's code marked for CET (endbr64);
# 2. the highest GLIBC_ and GLIBCXX_ versions each archive's binaries need, per architecture,
#    are those INSTALL_PAGE names in its table of minimum versions.
# Prints one line per binary and per archive, and every failure; exits with 1 after any.
set -euo pipefail
x86=$1 x86_64=$2 page=$3

failures=0
fail() {
  echo "linux binaries: $*" >&2
  failures=$((failures + 1))
}
# The binary's name in its archive, for the lines.
shipped() { case $1 in "$x86"/*) echo "linux-x86/${1#"$x86"/}" ;; *) echo "linux-x86_64/${1#"$x86_64"/}" ;; esac; }

# check_hardened BINARY KIND: KIND is library, executable, or library-unfortified for the
# simulator, whose libc calls (memcpy, memset, memmove inside the standard containers) have no
# size the compiler knows, so fortification leaves them plain.
check_hardened() {
  local binary=$1 kind=$2 dynamic imports before=$failures
  dynamic=$(readelf -dW "$binary")
  grep -Eq '\(FLAGS\) +BIND_NOW' <<<"$dynamic" && grep -Eq '\(FLAGS_1\) +Flags:.* NOW( |$)' <<<"$dynamic" ||
    fail "$(shipped "$binary") is not bound at load time (no BIND_NOW and FLAGS_1 NOW: link with -z now)"
  readelf -lW "$binary" | grep -q '^ *GNU_RELRO ' || fail "$(shipped "$binary") has no GNU_RELRO segment (link with -z relro)"
  imports=$(objdump -T "$binary" | awk '$0 ~ /\*UND\*/ {print $NF}')
  grep -qx '__stack_chk_fail' <<<"$imports" ||
    fail "$(shipped "$binary") has no stack protector (does not import __stack_chk_fail)"
  if [ "$kind" != library-unfortified ]; then
    grep -v '^__stack_chk_fail$' <<<"$imports" | grep -qx '__[a-z0-9_]*_chk' ||
      fail "$(shipped "$binary") calls no fortified libc function (no __*_chk import: _FORTIFY_SOURCE)"
  fi
  if [ "$kind" = executable ]; then
    readelf -hW "$binary" | grep -Eq '^ *Type: +DYN ' && grep -Eq '\(FLAGS_1\) +Flags:.* PIE( |$)' <<<"$dynamic" ||
      fail "$(shipped "$binary") is not a position-independent executable"
  fi
  [ "$failures" != "$before" ] || echo "hardened: $(shipped "$binary") ($kind)"
}
check_hardened "$x86/libquarndexjni.so" library
check_hardened "$x86/simulator/quarndex.dll" library-unfortified
check_hardened "$x86_64/libquarndexjni.so" library
check_hardened "$x86_64/quarndexhost" executable
check_hardened "$x86_64/simulator/quarndex.dll" library-unfortified
# -fcf-protection: an exported function begins with its branch target mark.
entry=$(nm -D --defined-only "$x86_64/libquarndexjni.so" | awk '$3 == "Java_plugins_QuarndexPlugin_getVersion" {print $1}')
if [ -z "$entry" ]; then
  fail "the 64-bit libquarndexjni.so does not export getVersion"
elif objdump -d --start-address="0x$entry" --stop-address="$((0x$entry + 4))" "$x86_64/libquarndexjni.so" |
  grep -q 'endbr64'; then
  echo "hardened: linux-x86_64/libquarndexjni.so begins its exports with endbr64 (-fcf-protection)"
else
  fail "the 64-bit libquarndexjni.so's code has no endbr64 marks (-fcf-protection)"
fi

# highest PREFIX BINARY...: the highest PREFIX_x.y version the binaries import.
highest() {
  local prefix=$1
  shift
  objdump -T "$@" | grep -o "[ (]${prefix}_[0-9][0-9.]*" | tr -d ' (' | sort -u -V | tail -1
}
# check_versions ARCHIVE ARCHITECTURE BINARY...: the page's row for ARCHIVE and ARCHITECTURE names
# the highest GLIBC_ and GLIBCXX_ of the binaries.
check_versions() {
  local archive=$1 architecture=$2 row glibc glibcxx
  shift 2
  row=$(awk -F '|' -v archive="\`quarndexjni-<version>-$archive.tar.gz\`" -v arch="$architecture" '
    { line = $0; gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3) }
    $2 == archive && index($3, arch ":") == 1 { print line }' "$page")
  if [ "$(grep -c . <<<"$row")" != 1 ]; then
    fail "$page has no one row for $archive, $architecture in its table of minimum versions"
    return
  fi
  glibc=$(highest GLIBC "$@")
  glibcxx=$(highest GLIBCXX "$@")
  if [ "$(grep -o 'GLIBC_[0-9.]*[0-9]' <<<"$row")" = "$glibc" ] &&
    [ "$(grep -o 'GLIBCXX_[0-9.]*[0-9]' <<<"$row")" = "$glibcxx" ]; then
    echo "minimum versions: $archive, $architecture: $glibc, $glibcxx"
  else
    fail "$archive, $architecture: the binaries need $glibc and $glibcxx, $page says: $row"
  fi
}
check_versions linux-x86 i386 "$x86/libquarndexjni.so" "$x86/simulator/quarndex.dll"
check_versions linux-x86_64 x86-64 "$x86_64/libquarndexjni.so"
check_versions linux-x86_64 i386 "$x86_64/quarndexhost" "$x86_64/simulator/quarndex.dll"
[ "$failures" = 0 ] || exit 1
