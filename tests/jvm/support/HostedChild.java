package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Child JVMs against a host that misbehaves, run with {@link HostProbe}, and what every such run
 * must show: the JVM lived (exit code 0, no error report, no JNI warning, little memory resident)
 * and each step answered as expected.
 *
 * <p>An expected answer is written "STEP=ANSWER", the step being what the probe runs; "A | B"
 * allows either answer where the host's end races with its last message, "*" any answer where
 * the host may have sent any bytes.
 */
final class HostedChild {
    /** Far below the 4 GB that a host's length, taken as it is, would make the JVM allocate. */
    private static final long PEAK_LIMIT_KB = 1L << 20;
    private static final String PEAK = "peak-kb=";
    /** A heap that keeps the JVM's own memory far below the bound on what it has resident. */
    static final String SMALL_HEAP = "-Xmx256m";

    private HostedChild() {}

    /**
     * A child JVM of the installation in folder, whose hostile host runs in mode; once that host
     * has misbehaved, the hosts that follow are the real one.
     */
    static ChildJvm.Builder hostile(String name, Path folder, String mode) {
        return ChildJvm.named(name)
                .jvmOptions(SMALL_HEAP)
                .libraryPath(folder.toString())
                .environment("QUARNDEX_TEST_HOSTILE", mode)
                .environment("QUARNDEX_TEST_HOSTILE_MARKER", folder.resolve("misbehaved").toString())
                .environment("QUARNDEX_TEST_REAL_HOST", HostedInstallation.realHost().toString());
    }

    /** The probe's steps of the expected answers. */
    static String[] stepsOf(List<String> expected) {
        return expected.stream().map(HostedChild::stepOf).toArray(String[]::new);
    }

    private static String stepOf(String expected) {
        return expected.substring(0, expected.indexOf('='));
    }

    /** The expected answers followed by those of the rest. */
    static List<String> concat(List<String> first, List<String> rest) {
        List<String> all = new ArrayList<>(first);
        all.addAll(rest);
        return all;
    }

    static void assertLived(ChildJvm.Result child) {
        child.assertClean();
        try (Stream<Path> files = Files.list(JvmTestSupport.workDir().resolve("children").resolve(child.name()))) {
            assertEquals(List.of(), files.map(file -> file.getFileName().toString())
                    .filter(name -> name.startsWith("hs_err")).toList(), "the JVM wrote an error report");
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        long peak = child.reports().stream()
                .filter(report -> report.startsWith(PEAK))
                .mapToLong(report -> Long.parseLong(report.substring(PEAK.length())))
                .findFirst()
                .orElseThrow(() -> new AssertionError("no peak reported; output:\n" + child.output()));
        assertTrue(peak < PEAK_LIMIT_KB, () -> child.name() + " had " + peak + " kB resident");
    }

    static void assertAnswers(List<String> expected, ChildJvm.Result child) {
        List<String> answers = child.reports().stream().filter(report -> !report.startsWith(PEAK)).toList();
        List<String> matched = new ArrayList<>();
        for (int i = 0; i < answers.size(); i++) {
            String answer = answers.get(i);
            matched.add(i < expected.size() && allows(expected.get(i), answer) ? expected.get(i) : answer);
        }
        assertEquals(expected, matched, () -> child.name() + "'s output:\n" + child.output());
    }

    private static boolean allows(String expected, String answer) {
        String step = stepOf(expected) + "=";
        String wanted = expected.substring(step.length());
        return answer.startsWith(step) && (wanted.equals("*")
                || Arrays.asList(wanted.split(" \\| ")).contains(answer.substring(step.length())));
    }

    /** The lines as "N x LINE", each distinct line once, in the order they first came. */
    static List<String> counted(List<String> lines) {
        Map<String, Long> counts = lines.stream()
                .collect(Collectors.groupingBy(line -> line, LinkedHashMap::new, Collectors.counting()));
        return counts.entrySet().stream().map(entry -> entry.getValue() + " x " + entry.getKey()).toList();
    }

    /**
     * The lines of the console from the prefix on ("quarndexjni:", "hostile:"): the host's
     * console text, which shares the output, may have left a line unfinished before one.
     */
    static List<String> linesOf(ChildJvm.Result child, String prefix) {
        return child.output().lines()
                .filter(line -> line.contains(prefix))
                .map(line -> line.substring(line.indexOf(prefix)))
                .toList();
    }
}
