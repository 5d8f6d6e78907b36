package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

// form: hosted
/**
 * The host process among processes, each case in child JVMs: it ends with its JVM however that
 * ends, the named objects are its own and go with it, a host file that is missing, of another
 * kind or untrusted is not started, and a host started by anything but the bridge refuses to
 * run. This JVM never starts a host.
 */
class HostedProcessesTest {
    private static final String ALREADY_RUNNING = "Some instance of quarndexjni already running...exiting\n";
    private static final String ENDED_BY_KILL = "quarndexjni: the host process ended by signal 9 (Killed)";
    private static final String HOST = "quarndexhost";
    /** How soon a host must follow its JVM: the kernel's signal, or its lifeline's end, is at once. */
    private static final Duration HOST_END = Duration.ofSeconds(1);

    private static Path pluginFolder() {
        return Paths.get(JvmTestSupport.property("java.library.path"));
    }

    /** The child's host, once its first call has started one. */
    private static ProcessHandle hostOf(ChildJvm.Running child) {
        return JvmTestSupport.hostOf(child.handle())
                .orElseThrow(() -> new AssertionError("no quarndexhost under the child; its output:\n" + child.output()));
    }

    private static void assertHostEndsSoon(ProcessHandle host, String how) {
        JvmTestSupport.awaitCondition(() -> !JvmTestSupport.running(host), HOST_END,
                () -> "the host " + host.pid() + " still runs after its JVM " + how);
    }

    /** How a test ends a child JVM that holds (init, hold, system-exit), with the exit code it must give. */
    record JvmEnd(Function<ChildJvm.Running, Integer> end, int exitCode) {}

    static Stream<Arguments> jvmEnds() {
        return Stream.of(
                Arguments.of("was killed", new JvmEnd(ChildJvm.Running::kill, 137)),
                // The JVM's own crash handling: an error report, then _exit(1), no exit handlers.
                Arguments.of("crashed", new JvmEnd(child -> child.signal("SEGV"), 1)),
                Arguments.of("was terminated", new JvmEnd(child -> child.signal("TERM"), 143)),
                Arguments.of("called System.exit", new JvmEnd(child -> child.finish().exitCode(), 3)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("jvmEnds")
    void theHostEndsWithItsJvm(String how, JvmEnd end) {
        ChildJvm.Running child = ChildJvm.named("ends-" + how.replace(' ', '-').replace(".", ""))
                .jvmOptions("-XX:-CreateCoredumpOnCrash", "-XX:ErrorFile=hs_err.txt")
                .actions("init", "hold", "system-exit").start();
        child.awaitOutput("probe hold=waiting");
        assertTrue(child.output().contains("probe init=true"), child.output());
        ProcessHandle host = hostOf(child);

        assertEquals(end.exitCode(), end.end().apply(child), child.output());
        assertHostEndsSoon(host, how);
    }

    /**
     * The named objects are the host's: while one JVM's host holds them a second JVM's
     * quarndexInit is refused as in-process; once that host is killed, with its JVM still
     * running, they are free for another JVM, and the first JVM's next quarndexInit starts a new
     * host that takes them.
     */
    @Test
    void theNamedObjectsAreTheHostsAndGoWithIt() {
        ChildJvm.Running holder = ChildJvm.named("holder").actions("init", "hold", "init", "exit").start();
        holder.awaitOutput("probe hold=waiting");

        ChildJvm.Result intruder = ChildJvm.named("intruder").actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=false", "exit=true"), intruder.reports(), intruder.output());
        assertTrue(intruder.output().contains(ALREADY_RUNNING), intruder.output());
        assertTrue(intruder.trace().endsWith("Initialize library for VQ returned: 0.\n"), intruder.trace());

        hostOf(holder).destroyForcibly();
        holder.awaitOutput(ENDED_BY_KILL);

        ChildJvm.Result successor = ChildJvm.named("successor").actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=true", "exit=true"), successor.reports(), successor.output());
        assertFalse(successor.output().contains(ALREADY_RUNNING), successor.output());

        ChildJvm.Result held = holder.finish().assertClean();
        assertEquals(List.of("init=true", "hold=waiting", "init=true", "exit=true"), held.reports(), held.output());
        assertFalse(held.output().contains(ALREADY_RUNNING), held.output());
        assertEquals(List.of(ENDED_BY_KILL), held.output().lines().filter(line -> line.startsWith("quarndexjni:")).toList(),
                held.output());
    }

    /** What a case puts where the host should be, in an installation folder of its own. */
    @FunctionalInterface
    interface HostEntry {
        void make(Path host) throws IOException;
    }

    /** A copy of the file with the mode (as chmod's octal number, sticky bit and all). */
    private static HostEntry copyOf(Path source, int mode) {
        return host -> {
            Files.copy(source, host, StandardCopyOption.REPLACE_EXISTING);
            Files.setAttribute(host, "unix:mode", mode);
        };
    }

    private static HostEntry theHost(int mode) {
        return copyOf(pluginFolder().resolve(HOST), mode);
    }

    /** The real host, in an installation folder of that mode. */
    private static HostEntry inFolder(int mode) {
        return host -> {
            theHost(0755).make(host);
            Files.setAttribute(host.getParent(), "unix:mode", mode);
        };
    }

    private static long ownUid() {
        try {
            return ((Number) Files.getAttribute(Paths.get("/proc/self"), "unix:uid")).longValue();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Stream<Arguments> unfitHosts() {
        String notX86 = "is not a 32-bit x86 executable";
        String writable = "is writable by group or others (mode %s)";
        return Stream.of(
                Arguments.of("missing", (HostEntry) host -> {}, "cannot be found: No such file or directory"),
                Arguments.of("a-folder", (HostEntry) Files::createDirectory, "is not a regular file"),
                Arguments.of("a-64-bit-library", copyOf(pluginFolder().resolve("libquarndexjni.so"), 0755), notX86),
                Arguments.of("a-shell-script", (HostEntry) host -> {
                    Files.writeString(host, "#!/bin/sh\ntouch '" + host.resolveSibling("started") + "'\n",
                            StandardCharsets.US_ASCII);
                    Files.setAttribute(host, "unix:mode", 0755);
                }, notX86),
                Arguments.of("not-executable", theHost(0644), "is not executable"),
                Arguments.of("writable-by-all", theHost(0777), String.format(writable, "0777")),
                Arguments.of("writable-by-group", theHost(0775), String.format(writable, "0775")),
                Arguments.of("in-a-folder-writable-by-all", inFolder(0777),
                        "lies in %s, which " + String.format(writable, "0777")),
                // The host's own folder may not be writable by others even when sticky, as /tmp is.
                Arguments.of("in-a-sticky-folder", inFolder(01777), "lies in %s, which " + String.format(writable, "1777")),
                Arguments.of("owned-by-another-user", (HostEntry) host -> {
                    theHost(0755).make(host);
                    try {
                        Files.setAttribute(host, "unix:uid", 65534);
                    } catch (IOException | SecurityException e) {
                        assumeTrue(false, "only root can give the host to another user: " + e);
                    }
                }, "is owned by uid 65534, neither root nor the JVM's user (uid " + ownUid() + ")"));
    }

    /**
     * An installation whose host is unfit: the bridge refuses to start it, says why in one line
     * naming the file, and quarndexInit answers false; no host runs, so nothing is traced.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("unfitHosts")
    void anUnfitHostIsNotStarted(String name, HostEntry entry, String reason) throws IOException {
        Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("installations").resolve(name));
        Files.copy(pluginFolder().resolve("libquarndexjni.so"), folder.resolve("libquarndexjni.so"),
                StandardCopyOption.REPLACE_EXISTING);
        folder = folder.toRealPath();
        Path host = folder.resolve(HOST);
        entry.make(host);

        ChildJvm.Result child = ChildJvm.named("unfit-" + name).libraryPath(folder.toString())
                .actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=false", "exit=false"), child.reports(), child.output());
        String line = "quarndexjni: the host " + host + " " + String.format(reason, folder)
                + "; it was not started";
        List<String> said = child.output().lines().filter(l -> l.startsWith("quarndexjni:")).distinct().toList();
        assertEquals(List.of(line), said, child.output());
        assertEquals("", child.trace(), "no host ran the core");
        assertFalse(Files.exists(folder.resolve("started")), "the script never ran");
    }

    static Stream<Arguments> handStarts() {
        String noChannel = "it was not started with a channel";
        return Stream.of(
                Arguments.of("no-arguments", List.of(), noChannel),
                Arguments.of("other-arguments", List.of("--help"), noChannel),
                // Descriptors that this process never had: no channel of the plug-in's.
                Arguments.of("made-up-channel", List.of("--channel", "3", "4", "4202880",
                        Long.toString(ProcessHandle.current().pid())), "the channel it was given is not the plug-in's"));
    }

    /** A host started by hand refuses with exit code 2 and one line, and starts nothing: no trace, no library. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("handStarts")
    void aHostStartedByHandRefusesToRun(String name, List<String> arguments, String why)
            throws IOException, InterruptedException {
        Path dir = Files.createDirectories(JvmTestSupport.workDir().resolve("by-hand").resolve(name));
        List<String> command = new ArrayList<>(List.of(pluginFolder().resolve(HOST).toString()));
        command.addAll(arguments);
        Process host = new ProcessBuilder(command).directory(dir.toFile())
                .redirectOutput(dir.resolve("stdout.txt").toFile())
                .redirectError(dir.resolve("stderr.txt").toFile())
                .start();
        if (!host.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
            host.destroyForcibly();
            fail("the host started by hand still runs after " + JvmTestSupport.PATIENCE.toSeconds() + " s");
        }
        assertEquals(2, host.exitValue());
        assertEquals("quarndexhost: " + why + "; it runs only as the host of the quarndexjni plug-in, which starts it\n",
                Files.readString(dir.resolve("stderr.txt")));
        assertEquals("", Files.readString(dir.resolve("stdout.txt")));
        try (Stream<Path> files = Files.list(dir)) {
            assertEquals(List.of("stderr.txt", "stdout.txt"),
                    files.map(file -> file.getFileName().toString()).sorted().toList(), "nothing else was made");
        }
    }
}
