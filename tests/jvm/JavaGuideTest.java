package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The samples of the Java developer's guide (docs/java.md): the guide shows java/demo/Sample.java
 * and java/demo/ShutdownSample.java as they are; the first runs to its end against the
 * simulator, the second, stopped by SIGINT or SIGTERM, closes its session from its shutdown hook
 * and so reaches the library with quarndexExit. (The guide's field tables are held to the record
 * layouts by the native test JavaGuide.EveryFieldTableMatchesTheRecordLayouts.)
 */
class JavaGuideTest {
    private static final List<String> SAMPLES = List.of("java/demo/Sample.java", "java/demo/ShutdownSample.java");

    private static Path source(String relative) {
        return Path.of(JvmTestSupport.property("quarndex.test.sourceDir")).resolve(relative);
    }

    /** The fenced block right after the sample's marker line, without its fences. */
    private static String sampleBlockOfGuide(String sample) throws IOException {
        String marker = "<!-- sample: " + sample + " -->";
        List<String> lines = Files.readAllLines(source("docs/java.md"), StandardCharsets.UTF_8);
        int at = lines.indexOf(marker);
        assertTrue(at >= 0, "docs/java.md has no line " + marker);
        assertEquals("```java", lines.get(at + 1), "the sample's block opens right after the marker");
        int end = lines.subList(at + 2, lines.size()).indexOf("```");
        assertTrue(end >= 0, "the sample's block is not closed");
        return String.join("\n", lines.subList(at + 2, at + 2 + end)) + "\n";
    }

    @Test
    void theGuideShowsTheSampleFilesAsTheyAre() throws IOException {
        for (String sample : SAMPLES) {
            assertEquals(Files.readString(source(sample), StandardCharsets.UTF_8), sampleBlockOfGuide(sample), sample);
        }
    }

    private static ChildJvm.Builder demo(String name) {
        return ChildJvm.named(name).classPath(JvmTestSupport.property("quarndex.test.demoJar") + File.pathSeparator
                + JvmTestSupport.property("quarndex.test.classpath"));
    }

    /**
     * Stopped as a terminal's Ctrl-C or a service's stop stops it, the JVM runs the sample's hook,
     * which closes the session: "quarndexExit answered true" can come only from the storage
     * library, and with a library that refuses its shutdown the refusal is what the hook reports.
     * The JVM ends with the signal's status, 128 + its number.
     */
    @ParameterizedTest(name = "SIG{0}, {1}")
    @CsvSource({"INT, accepted, 130", "TERM, accepted, 143", "TERM, refused, 143"})
    void theShutdownSampleClosesItsSessionFromItsHookWhenStopped(String signal, String library, int status) {
        ChildJvm.Builder child = demo("shutdown-" + signal + "-" + library).program("demo.ShutdownSample");
        if (library.equals("refused")) {
            child.scenario("result.shutdown=1\n");
        }
        ChildJvm.Running running = child.start().awaitOutput("running: ");
        assertEquals(status, running.signal(signal), running.output());
        List<String> lines = running.output().lines().toList();
        assertTrue(lines.contains("running: 1.14 Quarndex Version QXSIM-2.5.0.112"), running.output());
        String closed = library.equals("accepted") ? "closed: quarndexExit answered true"
                : "close: EXIT_REFUSED: quarndexExit answered false: the storage library did not accept its shutdown "
                        + "command (in the hosted form: or no host ran to take it); the library was released all "
                        + "the same and the session is closed";
        assertTrue(lines.contains(closed), "no line \"" + closed + "\"; the output:\n" + running.output());
        assertFalse(ChildJvm.JNI_WARNING.matcher(running.output()).find(), running.output());
    }

    @Test
    void theSampleRunsToItsEndAgainstTheSimulator() {
        ChildJvm.Result result = demo("sample")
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
