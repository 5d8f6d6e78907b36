package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Faults met by whole processes, each in child JVMs: libraries that cannot be bound, result
 * codes of the lifecycle commands, a JVM killed while it holds the named objects, and two JVMs
 * that start at once. This JVM never initialises the plug-in, so the names are free for the
 * children; a child's whole console output can be read once it ends.
 */
class FaultProcessesTest {
    private static final String ALREADY_RUNNING = "Some instance of quarndexjni already running...exiting\n";
    private static final String NOT_BOUND = "Load library function returned false.\n";
    private static final String VERSION_FAILED =
            "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";

    private static Path folder(String name, String libraryText) {
        try {
            Path dir = Files.createDirectories(JvmTestSupport.workDir().resolve("folders").resolve(name));
            if (libraryText != null) {
                Files.writeString(dir.resolve("quarndex.dll"), libraryText, StandardCharsets.US_ASCII);
            }
            return dir;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Stream<Arguments> unbindableLibraries() {
        String faultLibraries = System.getenv("QUARNDEX_TEST_FAULT_LIBRARIES");
        assertNotNull(faultLibraries, "QUARNDEX_TEST_FAULT_LIBRARIES is not set: run the class through CTest");
        return Stream.of(
                // Loaded, then the entry point is not found: a module handle, a null entry point.
                Arguments.of("no-entry-point", Paths.get(faultLibraries, "no-entry-point"),
                        "dllInstance value: 0x[0-9a-f]+\npfnProcessLibCommand value: 0\n"),
                Arguments.of("folder-without-library", folder("empty", null), "dllInstance value: 0\n"),
                Arguments.of("not-a-library", folder("text", "not a shared object\n"), "dllInstance value: 0\n"));
    }

    /**
     * quarndexInit answers false after tracing what the load gave; quarndexExit then sends
     * nothing, as nothing is bound, and answers false.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("unbindableLibraries")
    void aLibraryThatCannotBeBoundFailsTheInit(String name, Path location, String loadTrace) {
        ChildJvm.Result child = ChildJvm.named(name).registryLocation(location.toString())
                .actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=false", "exit=false"), child.reports(), child.output());
        String libraryName = location + "\\quarndex.dll";
        assertTrue(child.trace().matches("(?s)libraryName value: \\Q" + libraryName + "\\E\n.*"
                + loadTrace + NOT_BOUND), child.trace());
    }

    static Stream<Arguments> lifecycleResultCodes() {
        String initFailed = "Initialize library for VQ returned: %d.\nNo VQ Controllers found in the system!\n";
        return Stream.of(
                Arguments.of("init-minus-1", "result.init=-1\n", List.of("init=false", "exit=true"),
                        String.format(initFailed, -1), ""),
                Arguments.of("init-invalid-controller", "result.init=0x800A\n", List.of("init=false", "exit=true"),
                        String.format(initFailed, 32778), ""),
                Arguments.of("shutdown-1", "result.shutdown=1\n", List.of("init=true", "exit=false"),
                        "QuarndexInit returns true.\n", ""),
                Arguments.of("shutdown-minus-1", "result.shutdown=-1\n", List.of("init=true", "exit=false"),
                        "QuarndexInit returns true.\n", ""),
                Arguments.of("shutdown-invalid-controller", "result.shutdown=32778\n",
                        List.of("init=true", "exit=false"), "QuarndexInit returns true.\n", ""),
                Arguments.of("version-minus-1", "result.version=-1\n",
                        List.of("init=true", "version=" + VERSION_FAILED, "exit=true"),
                        "QuarndexInit returns true.\nGet version call failed.\n",
                        "LibraryVersion: ProcessLibCommandCall failed; rval = 0xFFFFFFFF\n"),
                Arguments.of("version-invalid-controller", "result.version=0x800A\n",
                        List.of("init=true", "version=" + VERSION_FAILED, "exit=true"),
                        "QuarndexInit returns true.\nGet version call failed.\n",
                        "LibraryVersion: ProcessLibCommandCall failed; rval = 0x800A\n"));
    }

    /**
     * A code from the initialise, version or shutdown command: the plug-in interprets each one,
     * so the code shows in the trace or on the console and decides the answer to Java.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("lifecycleResultCodes")
    void aLifecycleCommandsCodeDecidesTheAnswer(String name, String scenario, List<String> reports,
            String traceEnds, String consoleHolds) {
        List<String> actions = reports.stream().map(report -> report.substring(0, report.indexOf('='))).toList();
        ChildJvm.Result child = ChildJvm.named(name).scenario(scenario)
                .actions(actions.toArray(String[]::new)).run().assertClean();
        assertEquals(reports, child.reports(), child.output());
        assertTrue(child.trace().endsWith(traceEnds), child.trace());
        assertTrue(child.output().contains(consoleHolds), child.output());
    }

    /** The kernel frees the names of a process that dies, however it dies: nothing is stale. */
    @Test
    void aJvmKilledWhileHoldingTheObjectsLeavesNothingStale() {
        ChildJvm.Running victim = ChildJvm.named("victim").actions("init", "hold").start();
        victim.awaitOutput("probe hold=waiting");
        assertTrue(victim.output().contains("probe init=true"), victim.output());

        assertEquals(137, victim.kill(), "ended by SIGKILL");

        ChildJvm.Result successor = ChildJvm.named("after-victim").actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=true", "exit=true"), successor.reports(), successor.output());
        assertFalse(successor.output().contains(ALREADY_RUNNING), successor.output());
    }

    /** Two JVMs race for the names: whichever comes first initialises, the other is refused. */
    @Test
    void ofTwoJvmsStartedAtOnceExactlyOneInitialises() {
        for (int round = 0; round < 3; round++) {
            ChildJvm.Running first = ChildJvm.named("race-" + round + "-a").actions("init", "hold", "exit").start();
            ChildJvm.Running second = ChildJvm.named("race-" + round + "-b").actions("init", "hold", "exit").start();
            first.awaitOutput("probe hold=waiting");
            second.awaitOutput("probe hold=waiting");
            List<ChildJvm.Result> results = List.of(first.finish().assertClean(), second.finish().assertClean());

            List<ChildJvm.Result> winners =
                    results.stream().filter(r -> r.reports().contains("init=true")).toList();
            assertEquals(1, winners.size(), () -> "round " + results);
            for (ChildJvm.Result result : results) {
                boolean won = result == winners.get(0);
                assertEquals(List.of("init=" + won, "hold=waiting", "exit=true"), result.reports(), result.output());
                assertEquals(!won, result.output().contains(ALREADY_RUNNING), result.output());
            }
        }
    }
}
