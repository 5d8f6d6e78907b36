package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

// form: hosted
/**
 * What the host gets of the JVM's surroundings, as the in-process plug-in does by sharing the
 * JVM's process, each case in child JVMs ({@link SurroundingsProbe}): a write that fails (a
 * console nobody reads, the file-size limit) costs that write only; the signals meant for the
 * application's process group reach the JVM alone, whose shutdown hooks still reach the library
 * through the host; a slot's large request buffer is given back after its call. This JVM never
 * starts a host.
 */
class HostedSurroundingsTest {
    private static final String VERSION = "1.14 Quarndex Version QXSIM-2.5.0.112";
    /** The console text that getVersion leaves in the host's buffer. */
    private static final String BUFFERED_VERSION = "\nQuarndex Version : QXSIM-2.5.0.112\n";
    private static final String HOST_ENDED = "quarndexjni: the host process ended";
    private static final Duration HOST_END = Duration.ofSeconds(1);
    /** The signals each case sends, as the child starts with their default actions. */
    private static final String DEFAULT_SIGNALS = "--default-signal=HUP,INT,QUIT,TERM";

    private static Path childDir(String name) {
        try {
            return Files.createDirectories(JvmTestSupport.workDir().resolve("children").resolve(name));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static List<String> reports(Path dir) {
        return JvmTestSupport.readIfPresent(dir.resolve("report.txt")).lines().toList();
    }

    private static String[] probe(Path dir, String... steps) {
        List<String> arguments = new ArrayList<>(List.of("--report=" + dir.resolve("report.txt")));
        arguments.addAll(List.of(steps));
        return arguments.toArray(String[]::new);
    }

    private static void awaitReport(Path dir, String line, ProcessHandle child) {
        JvmTestSupport.awaitCondition(() -> reports(dir).contains(line) || !child.isAlive(),
                () -> "the child did not report " + line + "; so far " + reports(dir));
        assertTrue(reports(dir).contains(line), () -> "the child ended before reporting " + line + ": " + reports(dir));
    }

    /** Field 5 of /proc/PID/stat. */
    private static long processGroupOf(ProcessHandle process) {
        try {
            String stat = Files.readString(Paths.get("/proc", Long.toString(process.pid()), "stat"));
            return Long.parseLong(stat.substring(stat.lastIndexOf(')') + 2).split(" ")[2]);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static void kill(String signal, String target) throws IOException, InterruptedException {
        Process kill = new ProcessBuilder("kill", "-s", signal, "--", target).redirectErrorStream(true).start();
        String said = new String(kill.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, kill.waitFor(), "kill -s " + signal + " -- " + target + ": " + said);
    }

    /** Waits for the child's end without closing its input, which would end its hold. */
    private static void awaitEnd(ChildJvm.Running child) {
        JvmTestSupport.awaitCondition(() -> !child.handle().isAlive(),
                () -> "the child still runs after the signal; its output:\n" + child.output());
    }

    private static ProcessHandle hostOf(ChildJvm.Running child) {
        return JvmTestSupport.hostOf(child.handle())
                .orElseThrow(() -> new AssertionError("no host under the child; its output:\n" + child.output()));
    }

    private static void assertHostEndsSoon(ProcessHandle host) {
        JvmTestSupport.awaitCondition(() -> !JvmTestSupport.running(host), HOST_END,
                () -> "the host " + host.pid() + " still runs after its JVM ended");
    }

    private static void assertHostNeverEnded(String output) {
        assertFalse(output.contains(HOST_ENDED), output);
    }

    /**
     * Standard output a pipe whose reader has gone (`java … | head -c 30` once head is done): the
     * host's flushed console line fails as the JVM's own writes do, and every call after it is
     * answered by the same host with the library bound. The answers come through a file; the
     * JVM's own output (its JNI checks among it) goes to standard error.
     */
    @Test
    void aConsoleThatNobodyReadsCostsOnlyItsWrites() throws IOException, InterruptedException {
        Path dir = childDir("console-unread");
        Path registry = dir.resolve("registry");
        JvmTestSupport.writeRegistryLocation(registry, JvmTestSupport.simulatorDir().toString());
        List<String> command = new ArrayList<>(List.of(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni", "-XX:+DisplayVMOutputToStderr",
                "-Djava.library.path=" + JvmTestSupport.property("java.library.path"),
                "-cp", JvmTestSupport.property("quarndex.test.classpath"), SurroundingsProbe.class.getName()));
        command.addAll(List.of(probe(dir, "stdout-gone", "init", "log", "version", "command:100000", "exit")));
        ProcessBuilder builder = new ProcessBuilder(command).directory(dir.toFile())
                .redirectError(dir.resolve("output.txt").toFile());
        Map<String, String> environment = builder.environment();
        environment.put("QUARNDEX_REGISTRY", registry.toString());
        environment.remove("QUARNDEX_SIMULATOR_SCENARIO");
        Process child = builder.start();
        child.getInputStream().close();

        if (!child.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
            child.destroyForcibly();
            fail("the child still runs after " + JvmTestSupport.PATIENCE.toSeconds() + " s: " + reports(dir));
        }
        String output = JvmTestSupport.readIfPresent(dir.resolve("output.txt"));
        assertEquals(0, child.exitValue(), output);
        assertEquals(List.of("stdout-gone=true", "init=true", "log=returned", "version=" + VERSION,
                "command:100000=ok", "exit=true"), reports(dir), output);
    }

    /**
     * The trace file already at the file-size limit: each trace message is lost, as in-process,
     * and nothing else; the limit lies above the channel's shared memory, which counts against
     * it too.
     */
    @Test
    void aTraceFileAtTheFileSizeLimitCostsOnlyItsMessages() throws IOException {
        long limit = 8L << 20;
        Path dir = childDir("trace-at-limit");
        Path trace = dir.resolve("quarndexjnidebug.txt");
        try (RandomAccessFile file = new RandomAccessFile(trace.toFile(), "rw")) {
            file.setLength(limit);
        }
        ChildJvm.Result child = ChildJvm.named("trace-at-limit")
                .commandPrefix("prlimit", "--fsize=" + limit)
                .jvmOptions("-XX:-UsePerfData")
                .program(SurroundingsProbe.class.getName(),
                        probe(dir, "init", "version", "command:100000", "exit"))
                .run().assertClean();
        assertEquals(List.of("init=true", "version=" + VERSION, "command:100000=ok", "exit=true"), reports(dir),
                child.output());
        assertEquals(limit, Files.size(trace), "nothing was written past the limit");
        assertHostNeverEnded(child.output());
    }

    /**
     * A file-size limit below the channel's shared memory: no host can be started, which one line
     * says, naming the limit, and every call answers as then; the JVM goes on.
     */
    @Test
    void aFileSizeLimitBelowTheChannelStartsNoHost() {
        Path dir = childDir("limit-below-channel");
        ChildJvm.Result child = ChildJvm.named("limit-below-channel")
                .commandPrefix("prlimit", "--fsize=" + (1 << 20))
                .jvmOptions("-XX:-UsePerfData")
                .program(SurroundingsProbe.class.getName(), probe(dir, "init", "version", "exit"))
                .run().assertClean();
        assertEquals(List.of("init=false", "version=null", "exit=false"), reports(dir), child.output());
        List<String> said = child.output().lines().filter(line -> line.startsWith("quarndexjni:")).distinct().toList();
        assertEquals(1, said.size(), child.output());
        assertEquals("quarndexjni: no shared memory for the host's channel (its 4202880 bytes are more than the "
                + "file-size limit (ulimit -f) of " + (1 << 20) + " bytes); it was not started", said.get(0));
    }

    static Stream<Arguments> endingSignals() {
        return Stream.of(
                Arguments.of("TERM", false, 143),
                Arguments.of("TERM", true, 143),
                // A terminal's Ctrl-C and hang-up go to its foreground process group.
                Arguments.of("INT", true, 130),
                Arguments.of("HUP", true, 129));
    }

    /**
     * A JVM that leads its own process group (setsid) and holds the library, with a shutdown
     * hook that asks for the version and calls quarndexExit: the host has a group of its own, a
     * signal to the JVM or to its whole group ends the JVM alone, its hook reaches the library
     * through the same host, whose buffered console text is written out, and then the host ends
     * with the JVM.
     */
    @ParameterizedTest(name = "SIG{0} to the JVM''s group: {1}")
    @MethodSource("endingSignals")
    void aSignalToTheJvmsGroupLeavesTheHostToItsShutdownHooks(String signal, boolean toGroup, int exitCode)
            throws IOException, InterruptedException {
        String name = "sig" + signal.toLowerCase() + (toGroup ? "-group" : "-jvm");
        Path dir = childDir(name);
        ChildJvm.Running child = ChildJvm.named(name).commandPrefix("setsid", "env", DEFAULT_SIGNALS)
                .program(SurroundingsProbe.class.getName(), probe(dir, "init", "hook", "hold"))
                .start();
        try {
            awaitReport(dir, "hold=waiting", child.handle());
            ProcessHandle host = hostOf(child);
            long group = processGroupOf(child.handle());
            assertEquals(child.handle().pid(), group, "setsid made the JVM its group's leader");
            assertEquals(host.pid(), processGroupOf(host), "the host leads a group of its own");

            kill(signal, toGroup ? "-" + group : Long.toString(child.handle().pid()));
            awaitEnd(child);
            ChildJvm.Result ended = child.finish();

            assertEquals(exitCode, ended.exitCode(), ended.output());
            assertEquals(List.of("init=true", "hook=added", "hold=waiting", "hook-version=" + VERSION,
                    "hook-exit=true"), reports(dir), ended.output());
            assertTrue(ended.output().contains(BUFFERED_VERSION), ended.output());
            assertHostNeverEnded(ended.output());
            assertHostEndsSoon(host);
        } finally {
            child.handle().destroyForcibly();
        }
    }

    /** SIGQUIT to the group: the JVM prints its threads and goes on, and so does its host. */
    @Test
    void aThreadDumpOfTheGroupLeavesTheHostServing() throws IOException, InterruptedException {
        Path dir = childDir("sigquit-group");
        ChildJvm.Running child = ChildJvm.named("sigquit-group").commandPrefix("setsid", "env", DEFAULT_SIGNALS)
                .program(SurroundingsProbe.class.getName(), probe(dir, "init", "hold", "version", "exit"))
                .start();
        try {
            awaitReport(dir, "hold=waiting", child.handle());
            ProcessHandle host = hostOf(child);

            kill("QUIT", "-" + processGroupOf(child.handle()));
            child.awaitOutput("Full thread dump");
            assertTrue(JvmTestSupport.running(host), child.output());
            ChildJvm.Result ended = child.finish().assertClean();

            assertEquals(List.of("init=true", "hold=waiting", "version=" + VERSION, "exit=true"), reports(dir),
                    ended.output());
            assertHostNeverEnded(ended.output());
        } finally {
            child.handle().destroyForcibly();
        }
    }

    /**
     * Four direct commands of 64 MiB at once, each served on a slot of its own and put together
     * in the host's memory: once they are answered the host's resident size is back within
     * 16 MiB of what it was before, so the 32-bit host's address space is free for the next
     * burst.
     */
    @Test
    void aBurstOfLargeCommandsGivesItsMemoryBack() {
        Path dir = childDir("large-burst");
        int length = 64 << 20;
        ChildJvm.Result child = ChildJvm.named("large-burst")
                .jvmOptions("-Xmx768m")
                .scenario("record=0\n")
                .program(SurroundingsProbe.class.getName(),
                        probe(dir, "init", "command:100000", "host-rss", "burst:4:" + length, "rss-back:16384", "exit"))
                .run().assertClean();
        List<String> reports = reports(dir);
        assertEquals(6, reports.size(), reports + "\n" + child.output());
        assertEquals(List.of("init=true", "command:100000=ok"), reports.subList(0, 2), child.output());
        assertEquals(List.of("burst:4:" + length + "=ok"), reports.subList(3, 4), child.output());
        long above = Long.parseLong(reports.get(4).substring(reports.get(4).indexOf('=') + 1));
        assertTrue(above <= 16384, "the host's VmRSS stayed " + above + " kB above its size before the burst");
        assertEquals("exit=true", reports.get(5), child.output());
    }
}
