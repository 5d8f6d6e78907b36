package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.QuarndexPlugin;

// form: hosted
/**
 * The host's start: one that ends before it is ready is a failed start, however often; a start
 * inside a PID namespace that has no /proc of its own; the host's process name.
 */
class HostedStartTest {
    private static final String VERSION_FAILED =
            "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
    private static final List<String> REAL_HOST_SERVES = List.of("init=true",
            "version=1.14 Quarndex Version QXSIM-2.5.0.112", "command:60=true 0x00000000 kept but pData", "exit=true");

    static Stream<Arguments> endsBeforeReady() {
        return Stream.of(
                // Its loader ends it before main, as where the 32-bit C++ runtime is missing.
                Arguments.of("missing-runtime", HostedInstallation.unloadableHost(), "with exit code 127", 100),
                // It kills itself with the channel mapped, just before it says it is ready.
                Arguments.of("killed-before-ready", HostedInstallation.hostileHost(), "by signal 9 (Killed)", 20));
    }

    /**
     * Every call starts a host that ends before it is ready: each answers as when no host can be
     * started and says so in one line, and once a host can start the next call gets one that
     * works. Before, the JVM crashed (SIGSEGV) after some such starts.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("endsBeforeReady")
    void aHostThatEndsBeforeItIsReadyIsAFailedStart(String name, Path host, String how, int calls) {
        List<String> expected = HostedChild.concat(List.of(calls + "*version=null", calls + "*init=false",
                "5*command:60=false 0x11111111 kept", "real-host=installed"), REAL_HOST_SERVES);
        Path folder = HostedInstallation.withHost(name, host);
        ChildJvm.Result child = HostedChild.hostile(name, folder, name)
                .program(HostProbe.class.getName(), HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        String line = "quarndexjni: the host " + folder.resolve(HostedInstallation.HOST) + " ended " + how
                + " before it was ready; it was not started";
        assertEquals(List.of((2 * calls + 5) + " x " + line), HostedChild.counted(HostedChild.linesOf(child, "quarndexjni:")));
    }

    private static boolean unshareWorks() throws IOException, InterruptedException {
        Process probe = new ProcessBuilder("unshare", "--pid", "--fork", "true").redirectErrorStream(true).start();
        probe.getInputStream().readAllBytes();
        return probe.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS) && probe.exitValue() == 0;
    }

    /**
     * A JVM in a PID namespace of its own that sees the outer /proc (unshare without
     * --mount-proc): its own number is 1 there, another process's in /proc. The host starts and
     * serves. Before, the start went through /proc/1/fd/N, which is not the JVM's.
     */
    @Test
    void aHostStartsInAPidNamespaceWithoutAProcOfItsOwn() throws IOException, InterruptedException {
        assumeTrue(Files.getAttribute(Paths.get("/proc/self"), "unix:uid").equals(0), "only root makes a PID namespace");
        assumeTrue(unshareWorks(), "unshare --pid --fork fails here");
        List<String> expected = HostedChild.concat(List.of("pid=1"), REAL_HOST_SERVES);
        ChildJvm.Result child = ChildJvm.named("pid-namespace").commandPrefix("unshare", "--pid", "--fork")
                .program(HostProbe.class.getName(), HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        assertEquals(List.of(), HostedChild.linesOf(child, "quarndexjni:"), child.output());
    }

    /** ps, top and pgrep show the host by its name. Before, it was the descriptor's number. */
    @Test
    void theHostIsNamedQuarndexhost() throws IOException {
        assertEquals(VERSION_FAILED, new QuarndexPlugin().getVersion(), "a host without a library answers");
        Path comm = Paths.get("/proc", Long.toString(JvmTestSupport.coreProcessId()), "comm");
        assertEquals("quarndexhost\n", Files.readString(comm));
    }
}
