#!/usr/bin/env bash
# Writes quarndexplugin.jar into a Maven repository layout, as `mvn deploy` lays out a release:
#   maven-repository.sh OUT GROUP_ID ARTIFACT_ID VERSION JAR SOURCES_JAR JAVADOC_JAR
# OUT/<group as folders>/<artifact>/<version>/ gets <artifact>-<version>.jar, .pom, -sources.jar
# and -javadoc.jar, each with the .sha1 and .md5 that Maven writes beside a file (the digest in
# lower-case hex, nothing else); OUT/<group>/<artifact>/ gets maven-metadata.xml with its own,
# which a build needs for a version range or LATEST (a fixed version needs none). The POM names
# the publisher and licence from the environment (QUARNDEX_PUBLISHER, QUARNDEX_URL) as the
# release's other metadata do, and no dependency: the jar needs nothing but the JDK. Every byte
# follows from the inputs and SOURCE_DATE_EPOCH, so two releases give the same layout.
set -euo pipefail
[ $# -eq 7 ] || { echo "usage: $0 OUT GROUP_ID ARTIFACT_ID VERSION JAR SOURCES_JAR JAVADOC_JAR" >&2; exit 2; }
out=$1 group=$2 artifact=$3 version=$4 jar=$5 sources=$6 javadoc=$7
: "${QUARNDEX_PUBLISHER:?}" "${QUARNDEX_URL:?}" "${SOURCE_DATE_EPOCH:?}"
[[ $group =~ ^[A-Za-z0-9_.-]+$ && $artifact =~ ^[A-Za-z0-9_.-]+$ && $version =~ ^[0-9.]+$ ]] ||
  { echo "maven-repository: unusable coordinates $group:$artifact:$version" >&2; exit 1; }

# The publisher's name is text in XML.
xml_text() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' <<<"$1"; }

folder=$out/${group//.//}/$artifact
release=$folder/$version
base=$release/$artifact-$version
mkdir -p "$release"
install -m 644 "$jar" "$base.jar"
install -m 644 "$sources" "$base-sources.jar"
install -m 644 "$javadoc" "$base-javadoc.jar"
cat >"$base.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
         xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>jar</packaging>
  <name>$artifact</name>
  <description>The Java side of the quarndexjni plug-in: plugins.QuarndexPlugin, the application's API (plugins.support) and the installation doctor (plugins.doctor.Doctor). The native plug-in is installed apart, from the release's packages or archives, and found through java.library.path.</description>
  <url>$(xml_text "$QUARNDEX_URL")</url>
  <licenses>
    <license>
      <name>Apache-2.0</name>
      <url>https://www.apache.org/licenses/LICENSE-2.0.txt</url>
      <distribution>repo</distribution>
    </license>
  </licenses>
  <organization>
    <name>$(xml_text "$QUARNDEX_PUBLISHER")</name>
    <url>$(xml_text "$QUARNDEX_URL")</url>
  </organization>
</project>
EOF
cat >"$folder/maven-metadata.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <versioning>
    <latest>$version</latest>
    <release>$version</release>
    <versions>
      <version>$version</version>
    </versions>
    <lastUpdated>$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%d%H%M%S)</lastUpdated>
  </versioning>
</metadata>
EOF
for file in "$base.jar" "$base.pom" "$base-sources.jar" "$base-javadoc.jar" "$folder/maven-metadata.xml"; do
  sha1sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.sha1"
  md5sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.md5"
done
find "$out" -type f -exec chmod 644 {} +
