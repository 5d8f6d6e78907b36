#!/usr/bin/env bash
# Builds the small project maven-consumer/ against a release's Maven repository, offline: its one
# dependency is the plug-in's jar by its coordinates, from the repository as a file: URL, and the
# build's own plug-ins come from Debian's /usr/share/maven-repo (scripts/setup.sh installs them).
# A checksum that does not match fails the build (the project's checksumPolicy).
#   maven_consumer.sh REPOSITORY GROUP_ID ARTIFACT_ID VERSION WORK
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 REPOSITORY GROUP_ID ARTIFACT_ID VERSION WORK" >&2; exit 2; }
repository=$(realpath "$1") group=$2 artifact=$3 version=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cp -R "$(dirname "$0")/maven-consumer" "$work/project"
cat >"$work/settings.xml" <<SETTINGS
<settings>
  <localRepository>$work/local</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*,!quarndexjni</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>
  </mirrors>
</settings>
SETTINGS
# Offline: no repository but those on this machine, which the resolver reaches as file: URLs.
(cd "$work/project" && mvn -B -o -Daether.offline.protocols=file -s "$work/settings.xml" \
  "-Dquarndex.repository=file://$repository" "-Dquarndex.groupId=$group" "-Dquarndex.artifactId=$artifact" \
  "-Dquarndex.version=$version" compile) >"$work/mvn.log" 2>&1 ||
  { cat "$work/mvn.log"; echo "maven_consumer: the build failed (above)" >&2; exit 1; }
[ -f "$work/project/target/classes/consumer/Consumer.class" ] || { echo "maven_consumer: nothing compiled" >&2; exit 1; }
cmp -s "$work/local/${group//.//}/$artifact/$version/$artifact-$version.jar" \
  "$repository/${group//.//}/$artifact/$version/$artifact-$version.jar" ||
  { echo "maven_consumer: the build did not take the repository's jar" >&2; exit 1; }
