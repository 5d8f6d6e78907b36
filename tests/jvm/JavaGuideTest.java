package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The sample of the Java developer's guide (docs/java.md): the guide shows java/demo/Sample.java
 * as it is, and the sample runs to its end against the simulator. (The guide's field tables are
 * held to the record layouts by the native test JavaGuide.EveryFieldTableMatchesTheRecordLayouts.)
 */
class JavaGuideTest {
    private static final String SAMPLE = "java/demo/Sample.java";
    private static final String MARKER = "<!-- sample: " + SAMPLE + " -->";

    private static Path source(String relative) {
        return Path.of(JvmTestSupport.property("quarndex.test.sourceDir")).resolve(relative);
    }

    /** The fenced block right after the marker line, without its fences. */
    private static String sampleBlockOfGuide() throws IOException {
        List<String> lines = Files.readAllLines(source("docs/java.md"), StandardCharsets.UTF_8);
        int marker = lines.indexOf(MARKER);
        assertTrue(marker >= 0, "docs/java.md has no line " + MARKER);
        assertEquals("```java", lines.get(marker + 1), "the sample's block opens right after the marker");
        int end = lines.subList(marker + 2, lines.size()).indexOf("```");
        assertTrue(end >= 0, "the sample's block is not closed");
        return String.join("\n", lines.subList(marker + 2, marker + 2 + end)) + "\n";
    }

    @Test
    void theGuideShowsTheSampleFileAsItIs() throws IOException {
        assertEquals(Files.readString(source(SAMPLE), StandardCharsets.UTF_8), sampleBlockOfGuide());
    }

    @Test
    void theSampleRunsToItsEndAgainstTheSimulator() {
        ChildJvm.Result result = ChildJvm.named("sample")
                .classPath(JvmTestSupport.property("quarndex.test.demoJar") + File.pathSeparator
                        + JvmTestSupport.property("quarndex.test.classpath"))
                .program("demo.Sample")
                .run()
                .assertClean();
        for (String line : List.of("registration 0x0", "drive 3: result 0x0, sequence number 103",
                     "version: 1.14 Quarndex Version QXSIM-2.5.0.112", "quarndexExit true")) {
            assertTrue(result.output().lines().anyMatch(line::equals),
                    "the sample did not print \"" + line + "\"; its output:\n" + result.output());
        }
        assertTrue(result.output().lines().anyMatch(line -> line.startsWith("host: ") && line.contains("Ver: ")),
                "no host line; the output:\n" + result.output());
    }
}
