package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;

// form: hosted
/**
 * The bridge against a host it cannot trust: the host runs the storage library, which can write
 * anywhere in it, the channel's shared memory included. A host that breaks the channel's
 * protocol, one that dies between publishing a message and waking the bridge, a storage library
 * that writes over the channel, and a fork of the JVM's process that calls the bridge. In each
 * the JVM lives (exit code 0, no error report, no JNI warning, little memory resident), every
 * call returns, the console says once what became of the host, and the next call gets a new
 * host that works.
 *
 * <p>Each case runs in a child JVM of an installation of its own (see HostedChild), but the
 * fork, which needs this JVM's host.
 */
class HostedIsolationTest {
    private static final String VERSION_FAILED =
            "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
    private static final String REAL_VERSION = "1.14 Quarndex Version QXSIM-2.5.0.112";
    /** A command the host had taken when it ended: only the result word changed. */
    private static final String TAKEN = "true 0xE0510001 kept";
    /** A command the host never took: false, the array as it was. */
    private static final String NOT_TAKEN = "false 0x11111111 kept";
    private static final String ECHOED = "true 0x00000000 kept";
    /** A new host, the real one, after the hostile one has gone. */
    private static final List<String> NEW_HOST_SERVES =
            List.of("init=true", "version=" + REAL_VERSION, "command:60=true 0x00000000 kept but pData", "exit=true");
    private static final String ENDED_ITSELF = "quarndexjni: the host process ended with exit code 3";
    private static final String FORK_LINE =
            "quarndexjni: this process is a fork of the one that started the host; no call is made in it";
    private static final String ENDED_BY_KILL = "quarndexjni: the host process ended by signal 9 (Killed)";
    private static final int SCRIBBLE_MS = 500;

    private static String broke(String what) {
        return "quarndexjni: the host broke the channel's protocol (" + what + "); it was ended";
    }

    static Stream<Arguments> misbehaviours() {
        return Stream.of(
                // Before: the part was taken, then a full one under a total of 0xFFFFFFFF
                // overran the bridge's stack.
                Arguments.of("version-short-part", broke("a part of 8 bytes where 8 remained"),
                        List.of("version=" + VERSION_FAILED)),
                // Before: the bridge made a text of 4 GB before it took a byte.
                Arguments.of("version-huge-length", broke("a payload of 4294967280 bytes where at most 300 fit"),
                        List.of("version=" + VERSION_FAILED)),
                Arguments.of("version-event", broke("an event outside the delivery loop"),
                        List.of("version=" + VERSION_FAILED)),
                Arguments.of("version-unknown-kind", broke("message kind 4294967295 where a reply or an event was due"),
                        List.of("version=" + VERSION_FAILED)),
                Arguments.of("stale-number", broke("a message for call 1 during call 2"),
                        List.of("version=hostile 1", "init=false")),
                // Before: every later call answered as if the host had ended, while it ran on.
                Arguments.of("stray-host-ended", broke("the bridge's own message kind 10"),
                        List.of("init=true", "sleep:200=done", "version=" + VERSION_FAILED)),
                Arguments.of("command-too-long", broke("a payload of 61 bytes where at most 60 fit"),
                        List.of("command:60=" + TAKEN)),
                Arguments.of("part-answered-as-reply", broke("message kind 4 where part 1 was to be taken"),
                        List.of("command:100000=" + NOT_TAKEN)),
                // Published with a plain store, no wake, and gone. Before: the call slept for ever.
                // The reply may still be taken when the bridge looks before the end is known.
                Arguments.of("command-no-wake", ENDED_ITSELF, List.of("command:60=" + ECHOED + " | " + TAKEN)),
                Arguments.of("loop-no-wake", ENDED_ITSELF, List.of("loop=returned")),
                Arguments.of("event-no-wake", ENDED_ITSELF, List.of("loop=returned")),
                // A reply in parts that the host's end cuts short: nothing of it reaches the array.
                Arguments.of("command-cut-taken", ENDED_ITSELF, List.of("command:200000=" + TAKEN)),
                Arguments.of("command-cut-untaken", ENDED_ITSELF, List.of("command:200000=" + NOT_TAKEN)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("misbehaviours")
    void aHostThatMisbehavesIsEndedAndTheNextCallGetsANewOne(String mode, String line, List<String> answers) {
        List<String> expected = HostedChild.concat(answers, NEW_HOST_SERVES);
        Path folder = HostedInstallation.withHost(mode, HostedInstallation.hostileHost());
        ChildJvm.Result child = HostedChild.hostile(mode, folder, mode)
                .program(HostProbe.class.getName(), HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        assertEquals(List.of(line), HostedChild.linesOf(child, "quarndexjni:"), child.output());
    }

    /**
     * Events for a loop whose object has no pluginCallback: each is answered and Java is not
     * called. Before, the JVM aborted calling a null method id.
     */
    @Test
    void anEventForALoopWithoutPluginCallbackIsAnsweredWithoutJava() {
        String mode = "event-without-callback";
        List<String> expected = List.of("init=true", "loop=returned", "version=hostile 1", "exit=true");
        Path folder = HostedInstallation.withHost(mode, HostedInstallation.hostileHost());
        String variant = "--variant=" + JvmTestSupport.property("quarndex.test.variantJar");
        ChildJvm.Result child = HostedChild.hostile(mode, folder, mode)
                .program(HostProbe.class.getName(), variant)
                .addArguments(HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        assertEquals(List.of("hostile: a loop without pluginCallback", "hostile: event 1 answered",
                "hostile: event 2 answered", "hostile: event 3 answered"), HostedChild.linesOf(child, "hostile:"));
        assertEquals(List.of(), HostedChild.linesOf(child, "quarndexjni:"), "the host served on");
    }

    /**
     * A version text that is not modified UTF-8, as a library's fields may be: the bridge cannot
     * tell, and the JVM must take it without a JNI warning, whatever string it makes of it.
     */
    @Test
    void aVersionTextThatIsNotUtf8IsTakenWithoutHarm() {
        String mode = "version-not-utf8";
        List<String> expected = List.of("version=*", "version=hostile 1");
        Path folder = HostedInstallation.withHost(mode, HostedInstallation.hostileHost());
        ChildJvm.Result child = HostedChild.hostile(mode, folder, mode)
                .program(HostProbe.class.getName(), HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        assertEquals(List.of(), HostedChild.linesOf(child, "quarndexjni:"), "the host served on");
    }

    /**
     * Hosts that do not take the channel as it was handed: one that cuts the channel's memory
     * file to nothing, which the bridge must have sealed (before, its next touch of the channel
     * was a SIGBUS in the JVM), and one that refuses every segment the channel would grow by, so
     * that the 65th of 70 calls at once waits for one to end, as one line says.
     */
    static Stream<Arguments> channelRefusals() {
        return Stream.of(
                Arguments.of("shrink-channel", List.of("version=hostile 1", "command:100000=" + ECHOED, "exit=true"),
                        List.of("hostile: the channel could not be shrunk: Operation not permitted"), List.of()),
                Arguments.of("refuse-segments", List.of("70|command:60=" + ECHOED, "version=hostile 1"), List.of(),
                        List.of("quarndexjni: the host's channel cannot grow beyond 64 calls at once (the host had "
                                + "no room for more); a further call waits for one to end")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("channelRefusals")
    void aHostThatDoesNotTakeTheChannelAsHandedHarmsNoCall(String mode, List<String> expected, List<String> hostSays,
            List<String> bridgeSays) {
        Path folder = HostedInstallation.withHost(mode, HostedInstallation.hostileHost());
        ChildJvm.Result child = HostedChild.hostile(mode, folder, mode)
                .program(HostProbe.class.getName(), HostedChild.stepsOf(expected)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(expected, child);
        assertEquals(hostSays, HostedChild.linesOf(child, "hostile:"), child.output());
        assertEquals(bridgeSays, HostedChild.linesOf(child, "quarndexjni:"), child.output());
    }

    static Stream<Arguments> scribbles() {
        return Stream.of(Arguments.of("words", 1, "crash"), Arguments.of("words", 2, "run"),
                Arguments.of("words", 3, "crash"), Arguments.of("data", 4, "crash"), Arguments.of("data", 5, "run"),
                Arguments.of("data", 6, "run"));
    }

    /**
     * The storage library writes adversarial words over the channel from inside the host while
     * Java threads call every native method: over the protocol's words, which the bridge must
     * catch, or over the payloads alone, which it cannot tell from the host's own; then it
     * crashes the host, or leaves it running (and the probe kills it). Every call returns, the
     * host's end is told once, and a new host serves.
     */
    @ParameterizedTest(name = "{0}, seed {1}, then {2}")
    @MethodSource("scribbles")
    void aLibraryThatWritesOverTheChannelEndsOnlyItsHost(String target, int seed, String ending) {
        ChildJvm.Result child = ChildJvm.named("scribble-" + target + "-" + seed + "-" + ending)
                .jvmOptions(HostedChild.SMALL_HEAP)
                .registryLocation(HostedInstallation.faultFile("scribbler").toString())
                .environment("QUARNDEX_TEST_SIMULATOR", JvmTestSupport.simulatorDir().resolve("quarndex.dll").toString())
                .environment("QUARNDEX_TEST_SCRIBBLE", seed + " " + SCRIBBLE_MS + " " + ending + " " + target)
                .program(ScribbleProbe.class.getName(), Integer.toString(SCRIBBLE_MS)).run();

        HostedChild.assertLived(child);
        HostedChild.assertAnswers(List.of("init=true", "register=0", "scribble=*", "old-host=killed | ended",
                "load=returned", "init-again=true", "new-host=true", "ld-info=true 0 103", "version=" + REAL_VERSION,
                "exit=true"), child);
        List<String> told = HostedChild.linesOf(child, "quarndexjni:");
        assertEquals(1, told.size(), () -> "one line about the scribbled host's end: " + told);
        assertTrue(told.get(0).matches("quarndexjni: the host (broke the channel's protocol \\(.+\\); it was ended"
                + "|process ended (by signal \\d+ \\(.+\\)|with exit code \\d+))"), told.get(0));
        assertTrue(!child.output().contains("internal error"), child.output());
    }

    /**
     * A fork of this JVM's process calls quarndexExit: the copy never uses the parent's channel,
     * so the call does nothing there and the parent's host keeps its library. Before, the copy
     * sent the shutdown over the parent's channel and the parent's library was unloaded.
     */
    @Test
    void aForkOfTheJvmLeavesItsHostAlone() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        long host = JvmTestSupport.coreProcessId();
        try {
            simulator.clearRecord();
            String bridge = HostedInstallation.pluginFolder().resolve(HostedInstallation.BRIDGE).toString();
            assertEquals(0, ForkingCall.exitInForkedChild(bridge), "quarndexExit in the fork answers false");

            assertEquals(0, simulator.recordCount(), "no shutdown reached the library");
            assertEquals(host, JvmTestSupport.coreProcessId(), "the same host serves");
            NativeCommandBuffer drive = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                    NativeCommandBuffer.CMD_LD_INFO, 384).setTargetId(3);
            assertTrue(plugin.processNativeCommand(drive.array()));
            assertEquals(NativeCommandBuffer.RESULT_SUCCESS, drive.resultWord(),
                    () -> NativeCommandBuffer.resultText(drive.resultWord()));
            assertEquals(103, drive.dataU16(2), "the library answered");
            assertEquals(List.of(FORK_LINE), JvmTestSupport.readOwnOutput().lines()
                    .filter(line -> line.contains("quarndexjni:"))
                    .map(line -> line.substring(line.indexOf("quarndexjni:")))
                    .toList());
            assertTrue(plugin.quarndexExit());
        } finally {
            // The named objects go with the host: the child JVMs of the other cases take them.
            ProcessHandle.of(host).ifPresent(ProcessHandle::destroyForcibly);
            JvmTestSupport.awaitCondition(() -> JvmTestSupport.readOwnOutput().contains(ENDED_BY_KILL),
                    () -> "the host's end was not told");
        }
    }
}
