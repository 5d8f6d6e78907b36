package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.RaiseEvents;

// form: hosted
/**
 * Hosts killed at random moments under load: 16 Java threads send commands (a fifth of them in
 * parts) and ask for the version while 4 simulator threads raise events into the lent loop, and
 * each round kills the host (SIGKILL) after a random delay. Every call returns; every answer is
 * one a live host gives or one a host's end gives (the not-bound result, false with the array
 * unchanged but for the result word, the version failure text); no event is delivered twice or
 * with wrong bytes; and the next round's host serves. The long run takes more rounds through the
 * property quarndex.test.kills (docs/reliability.md).
 */
class SoakHostedKillsTest {
    private static final int ROUNDS = Integer.getInteger("quarndex.test.kills", 100);
    private static final int CALLERS = 16;
    private static final int RAISING_THREADS = 4;
    private static final int EVENT_LENGTH = 512;
    private static final int EVENT_ID = 0x77;
    private static final int LD_INFO_SIZE = 384;
    private static final int DIRECT_LENGTH = 3 * 64 * 1024 + 17;
    private static final String VERSION_FAILED =
            "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";

    private final QuarndexPlugin plugin = new QuarndexPlugin();
    private final SimulatorControl simulator = new SimulatorControl(plugin);
    private final AtomicLong calls = new AtomicLong();
    private final AtomicLong events = new AtomicLong();
    private final ConcurrentLinkedQueue<String> wrong = new ConcurrentLinkedQueue<>();

    /** One call of a caller, and whether its answer is one that a live or an ended host gives. */
    private void oneCall(Random random) {
        calls.incrementAndGet();
        switch (random.nextInt(5)) {
            case 0 -> {
                String version = plugin.getVersion();
                if (version == null || !(version.equals(VERSION_FAILED) || version.startsWith("1.14 Quarndex Version"))) {
                    wrong.add("getVersion answered " + version);
                }
            }
            case 1 -> {
                // In parts both ways; the simulator answers a direct command with its opcode's
                // pattern.
                int opcode = 0x40000000 | random.nextInt(0x100000);
                NativeCommandBuffer command = NativeCommandBuffer.directCommand(opcode, DIRECT_LENGTH);
                byte[] before = command.array().clone();
                boolean answer = plugin.processNativeCommand(command.array());
                if (answer && command.resultWord() == NativeCommandBuffer.RESULT_SUCCESS) {
                    byte[] array = command.array();
                    for (int j = 0; j < DIRECT_LENGTH; j++) {
                        if (array[NativeCommandBuffer.XFER_DATA + j] != (byte) (opcode + j)) {
                            wrong.add(String.format("direct command 0x%08X: transfer byte %d is 0x%02X", opcode, j,
                                    array[NativeCommandBuffer.XFER_DATA + j]));
                            break;
                        }
                    }
                } else {
                    checkEnded(answer, command, before, NativeCommandBuffer.XFER_DATA, "a command in parts");
                }
            }
            default -> {
                NativeCommandBuffer command = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                        NativeCommandBuffer.CMD_LD_INFO, LD_INFO_SIZE).setTargetId(3);
                byte[] before = command.array().clone();
                boolean answer = plugin.processNativeCommand(command.array());
                if (answer && command.resultWord() == NativeCommandBuffer.RESULT_SUCCESS) {
                    if (command.dataU16(2) != 103) {
                        wrong.add("drive 3's sequence number came back as " + command.dataU16(2));
                    }
                } else {
                    checkEnded(answer, command, before, NativeCommandBuffer.DATA, "drive information");
                }
            }
        }
    }

    /**
     * An answer that is not a live host's success must be one that a host's end gives, or a new
     * host without a library: the not-bound result (the dispatcher may have pointed the packet,
     * and a direct command's frame, at their data first), the bytes from data on as they were; or
     * false with the array unchanged.
     */
    private void checkEnded(boolean answer, NativeCommandBuffer command, byte[] before, int data, String what) {
        byte[] after = command.array();
        boolean restKept = Arrays.equals(before, data, before.length, after, data, after.length);
        int result = command.resultWord();
        boolean ended = answer ? result == NativeCommandBuffer.RESULT_LIBRARY_NOT_BOUND && restKept
                : Arrays.equals(before, after);
        if (!ended) {
            wrong.add(what + " answered " + answer + " with result " + NativeCommandBuffer.resultText(result)
                    + (restKept ? "" : " and its array changed"));
        }
    }

    /** The channels mapped into this JVM: one shared mapping per channel. */
    private static long channelMappings() {
        try {
            return Files.readAllLines(Path.of("/proc/self/maps")).stream()
                    .filter(line -> line.contains("/memfd:quarndexhost-channel")).count();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Test
    @Timeout(value = 480, unit = TimeUnit.SECONDS)
    void hostsKilledAtRandomMomentsUnderLoadLeaveEveryCallAnsweredAndNothingCrossed() throws InterruptedException {
        Random random = new Random(20270104L);
        Map<Integer, Boolean> serials = new ConcurrentHashMap<>();
        for (int round = 0; round < ROUNDS; round++) {
            JvmTestSupport.assertInitialised(plugin.quarndexInit());
            NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
            assertTrue(plugin.processNativeCommand(registration.array()));
            serials.clear();
            plugin.setEventListener(event -> {
                events.incrementAndGet();
                if (serials.putIfAbsent(Event.serial(event), Boolean.TRUE) != null) {
                    wrong.add("delivered twice: " + Event.describe(event));
                }
                byte[] expected = Event.expected(Event.threadIndex(event), Event.sequence(event), Event.serial(event),
                        EVENT_ID, 0, EVENT_LENGTH);
                if (!Arrays.equals(expected, event)) {
                    wrong.add("bytes of " + Event.describe(event));
                }
            });
            Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[EVENT_LENGTH]);
            simulator.raiseEvents(RaiseEvents.threads(RAISING_THREADS).eventsPerThread(1_000_000)
                    .eventLength(EVENT_LENGTH).eventId(EVENT_ID));

            AtomicBoolean stop = new AtomicBoolean();
            List<Thread> callers = new ArrayList<>();
            for (int i = 0; i < CALLERS; i++) {
                long seed = random.nextLong();
                Thread caller = new Thread(() -> {
                    Random own = new Random(seed);
                    while (!stop.get()) {
                        oneCall(own);
                    }
                }, "caller-" + i);
                caller.setDaemon(true);
                caller.start();
                callers.add(caller);
            }
            Thread.sleep(random.nextInt(40));
            Optional<ProcessHandle> host = JvmTestSupport.hostOf(ProcessHandle.current());
            if (host.isEmpty()) {
                String children = ProcessHandle.current().children().map(c -> c.pid() + " " + c.info()).toList().toString();
                fail("no host in round " + round + ": children " + children);
            }
            host.get().destroyForcibly();
            JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the kill of round " + round);
            // The callers go on a little against the hosts that their calls start anew.
            Thread.sleep(random.nextInt(20));
            stop.set(true);
            for (Thread caller : callers) {
                JvmTestSupport.joinOrFail(caller, caller.getName() + " in round " + round);
            }
            if (!wrong.isEmpty()) {
                fail("round " + round + ": " + wrong.size() + " wrong answers, the first: " + wrong.peek());
            }
            // The hosts the callers started after the kill have no library; the next round
            // initialises the one that runs, or starts one.
        }
        NativeCommandBuffer last = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, LD_INFO_SIZE).setTargetId(3);
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        assertTrue(plugin.processNativeCommand(last.array()));
        assertEquals(NativeCommandBuffer.RESULT_SUCCESS, last.resultWord());
        assertTrue(plugin.quarndexExit());
        // What the ended hosts left in this JVM goes once no call holds it: of all the channels,
        // only the live host's stays mapped.
        JvmTestSupport.awaitCondition(() -> channelMappings() == 1,
                () -> channelMappings() + " channels still mapped after " + ROUNDS + " hosts ended");
        System.out.println("kill campaign: " + ROUNDS + " rounds, " + calls.get() + " calls, " + events.get()
                + " events, 0 hangs, 0 wrong answers");
        assertArrayEquals(new String[0], wrong.toArray(new String[0]));
    }
}
