package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

// form: hosted
/**
 * The host killed (SIGKILL) under the bridge: during a storage command, during an event's
 * delivery, and between calls. Every native call that waits on the host returns with the answer
 * of a host without a library, the console gets exactly one line saying how the host ended, and
 * a later call starts a new host that works.
 *
 * <p>A host is one process of the core: it takes one quarndexInit, as a JVM does in-process, so
 * each test ends by killing its host and the next starts with none.
 */
class HostedFaultsTest {
    private static final String ENDED = "quarndexjni: the host process ended ";
    private static final String ENDED_BY_KILL = ENDED + "by signal 9 (Killed)";
    private static final String VERSION_FAILED =
            "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
    /** A delay no test waits out: the command is answered only by the host's end. */
    private static final int FOREVER_MS = 600_000;
    private static final int BUFFER_LENGTH = 40;
    private static final int LD_INFO_SIZE = 384;
    private static final int BLOCKED_CMD_TYPE = 7;
    private static final int BLOCKED_CMD = 7;
    /** The slots of the channel's first segment (channel/channel.h). */
    private static final int FIRST_SEGMENT_SLOTS = 64;

    private final QuarndexPlugin plugin = new QuarndexPlugin();
    private final SimulatorControl simulator = new SimulatorControl(plugin);

    /** A native call on a daemon thread of its own, whose answer is awaited with a bound. */
    private static final class Pending<T> {
        private final FutureTask<T> task;

        Pending(String name, Callable<T> call) {
            task = new FutureTask<>(call);
            Thread thread = new Thread(task, name);
            thread.setDaemon(true);
            thread.start();
        }

        T answer() {
            try {
                return task.get(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                return fail("the call still waits " + JvmTestSupport.PATIENCE.toSeconds() + " s after the host's end");
            } catch (ExecutionException e) {
                throw new AssertionError("the call threw", e.getCause());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return fail("interrupted while waiting for the call");
            }
        }
    }

    private static List<String> endedLines() {
        return JvmTestSupport.readOwnOutput().lines().filter(line -> line.startsWith(ENDED)).toList();
    }

    /**
     * Kills the live host and waits until the bridge has said so, once and with the signal;
     * answers the killed host's process id.
     */
    private static long killHost(int linesBefore) {
        long host = JvmTestSupport.coreProcessId();
        ProcessHandle.of(host).ifPresent(ProcessHandle::destroyForcibly);
        JvmTestSupport.awaitCondition(() -> endedLines().size() > linesBefore,
                () -> "no line about the host's end; output:\n" + JvmTestSupport.readOwnOutput());
        assertEndedOnceByKill(linesBefore);
        return host;
    }

    /** One line more than before about a host's end, and every one a kill's: this class kills only so. */
    private static void assertEndedOnceByKill(int linesBefore) {
        List<String> ended = endedLines();
        assertEquals(linesBefore + 1, ended.size(), ended::toString);
        assertEquals(List.of(ENDED_BY_KILL), ended.stream().distinct().toList());
    }

    @AfterEach
    void endTheHost() {
        killHost(endedLines().size());
    }

    private static NativeCommandBuffer driveInformation() {
        return NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD, NativeCommandBuffer.CMD_LD_INFO,
                LD_INFO_SIZE).setTargetId(3);
    }

    /** A command that the initialised host answers from the library: drive 3's information. */
    private void assertACommandIsAnswered() {
        NativeCommandBuffer command = driveInformation();
        assertTrue(plugin.processNativeCommand(command.array()));
        assertEquals(NativeCommandBuffer.RESULT_SUCCESS, command.resultWord(),
                () -> NativeCommandBuffer.resultText(command.resultWord()));
        assertEquals(103, command.dataU16(2), "the default sequence number of drive 3");
    }

    /**
     * The host that runs now (started by a call after the kill, or by this quarndexInit) is a new
     * one, binds the library and answers a command; the killed host's end stays told once.
     */
    private void assertANewHostWorks(long killedHost, int linesBefore) {
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        assertNotEquals(killedHost, JvmTestSupport.coreProcessId(), "a new host runs the core");
        assertACommandIsAnswered();
        assertTrue(plugin.quarndexExit());
        assertEndedOnceByKill(linesBefore);
    }

    /** A command that the library holds: only the result word may change. */
    private static String blockedCommand(QuarndexPlugin plugin) {
        NativeCommandBuffer command = NativeCommandBuffer.command(BLOCKED_CMD_TYPE, BLOCKED_CMD, 16)
                .setData(0, new byte[] {1, 2, 3, 4});
        byte[] before = command.array().clone();
        boolean answer = plugin.processNativeCommand(command.array());
        boolean restKept = Arrays.equals(before, 4, before.length, command.array(), 4, before.length);
        return answer + ", result " + NativeCommandBuffer.resultText(command.resultWord())
                + (restKept ? "" : ", and the array changed");
    }

    static Stream<Arguments> blockedCalls() {
        String forever = "=" + FOREVER_MS + "\n";
        return Stream.of(
                // Taken by the host: the result word gets the answer of a library that is not bound.
                Arguments.of("processNativeCommand", "delay." + BLOCKED_CMD_TYPE + "." + BLOCKED_CMD + forever,
                        (Function<QuarndexPlugin, Object>) HostedFaultsTest::blockedCommand,
                        "true, result " + NativeCommandBuffer.resultText(NativeCommandBuffer.RESULT_LIBRARY_NOT_BOUND)),
                Arguments.of("getVersion", "delay.0.4" + forever,
                        (Function<QuarndexPlugin, Object>) QuarndexPlugin::getVersion, VERSION_FAILED),
                Arguments.of("quarndexExit", "delay.0.9" + forever,
                        (Function<QuarndexPlugin, Object>) QuarndexPlugin::quarndexExit, false));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("blockedCalls")
    void aCallBlockedInTheLibraryReturnsWhenTheHostIsKilled(String name, String scenario,
            Function<QuarndexPlugin, Object> call, Object answer) {
        int linesBefore = endedLines().size();
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        simulator.configure(scenario);
        simulator.clearRecord();

        Pending<Object> pending = new Pending<>(name, () -> call.apply(plugin));
        // The simulator records a storage command on arrival, before its delay: the host has it.
        JvmTestSupport.awaitCondition(() -> simulator.recordCount() == 1, () -> name + " never reached the library");
        long killed = killHost(linesBefore);

        assertEquals(answer, pending.answer());
        assertANewHostWorks(killed, linesBefore);
    }

    /**
     * More calls than the channel's first segment has slots, all held in the library: the
     * channel grows while the host runs, so every one reaches the library, and when the host is
     * killed every one returns with the answer of a library that is not bound, the calls on the
     * grown segment as those on the first.
     */
    @Test
    void callsOnAGrownChannelReturnWhenTheHostIsKilled() {
        int linesBefore = endedLines().size();
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        simulator.configure("delay." + BLOCKED_CMD_TYPE + "." + BLOCKED_CMD + "=" + FOREVER_MS + "\n");
        simulator.clearRecord();
        String taken = "true, result " + NativeCommandBuffer.resultText(NativeCommandBuffer.RESULT_LIBRARY_NOT_BOUND);

        List<Pending<String>> inLibrary = new ArrayList<>();
        for (int i = 0; i < FIRST_SEGMENT_SLOTS + 8; i++) {
            inLibrary.add(new Pending<>("in-library-" + i, () -> blockedCommand(plugin)));
        }
        JvmTestSupport.awaitCondition(() -> simulator.recordCount() == inLibrary.size(),
                () -> "only " + simulator.recordCount() + " of " + inLibrary.size() + " commands reached the library");
        long killed = killHost(linesBefore);

        for (Pending<String> call : inLibrary) {
            assertEquals(taken, call.answer());
        }
        assertANewHostWorks(killed, linesBefore);
    }

    static Stream<Arguments> deliveryMoments() {
        return Stream.of(Arguments.of("waiting for an event", false), Arguments.of("inside pluginCallback", true));
    }

    /**
     * startCallbackThread returns, whether it waited for an event or Java held one; a loop lent
     * after that is the new host's, and delivers.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("deliveryMoments")
    void theDeliveryLoopReturnsWhenTheHostIsKilled(String name, boolean insideCallback) throws InterruptedException {
        int linesBefore = endedLines().size();
        EventRecorder recorder = new EventRecorder();
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        EventChecks.initialise(plugin, event -> {
            recorder.onEvent(event);
            entered.countDown();
            if (insideCallback) {
                try {
                    release.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        });
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(BUFFER_LENGTH).eventId(71));
        assertTrue(entered.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS),
                "pluginCallback was called");
        if (!insideCallback) {
            EventChecks.awaitEventsDone(simulator);  // answered: the loop waits for the next event
        }

        long killed = killHost(linesBefore);
        if (insideCallback) {
            assertTrue(delivery.isAlive(), "the loop is still inside pluginCallback");
            release.countDown();
        }
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the host's end");
        EventChecks.assertDeliveredOnceEach(recorder.events(), 1, 1, 71, 0, BUFFER_LENGTH);

        recorder.clear();
        EventChecks.initialise(plugin, recorder);
        assertNotEquals(killed, JvmTestSupport.coreProcessId(), "a new host runs the core");
        Thread again = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(5)
                .eventLength(BUFFER_LENGTH).eventId(72).categoryBits(0x0004));
        EventChecks.awaitEventsDone(simulator);
        assertACommandIsAnswered();
        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(again, "the new host's loop after its stop");
        EventChecks.assertDeliveredOnceEach(recorder.events(), 2, 5, 72, 0x0004, BUFFER_LENGTH);
        assertTrue(plugin.quarndexExit());
        assertEndedOnceByKill(linesBefore);
    }

    /**
     * A host killed while no call waits: the bridge's watch says so alone, and the next call
     * starts a new host, which has no library bound until quarndexInit.
     */
    @Test
    void aHostKilledBetweenCallsIsReplacedByTheNextCall() {
        int linesBefore = endedLines().size();
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        long killed = killHost(linesBefore);

        NativeCommandBuffer command = driveInformation();
        assertTrue(plugin.processNativeCommand(command.array()));
        assertEquals(NativeCommandBuffer.RESULT_LIBRARY_NOT_BOUND, command.resultWord(),
                () -> NativeCommandBuffer.resultText(command.resultWord()));
        assertNotEquals(killed, JvmTestSupport.coreProcessId(), "the command started a new host");
        assertEquals(VERSION_FAILED, plugin.getVersion());
        assertANewHostWorks(killed, linesBefore);
    }
}
