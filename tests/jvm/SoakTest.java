package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.BitSet;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.EventStatus;

// jvm-options: -Xms64m -Xmx64m -XX:+AlwaysPreTouch
/**
 * Load on the real JVM: 16 Java threads send a mix of ordinary commands (a logical drive of their
 * own, a missing one), direct commands, host-information queries and snapshot requests while 4
 * simulator threads raise 100,000 events through the delivery loop.
 *
 * <ul>
 *   <li>every event raised while the loop runs is delivered once, with its own bytes;
 *   <li>every command's answer is its own: each thread asks for a drive that only it asks for,
 *       with a sequence number it knows, and direct commands whose answer pattern follows an
 *       opcode that only that command carries; a refused command leaves its data untouched;
 *   <li>the JVM's resident size (VmRSS) stays within {@link #RSS_ALLOWANCE_KB} of its size after
 *       the warm-up (a quarter of the events), with the heap committed and touched at start so
 *       that only native growth shows (not checked under AddressSanitizer);
 *   <li>nothing hangs: every wait is bounded.
 * </ul>
 *
 * <p>QUARNDEX_SOAK_EVENTS_PER_THREAD raises more events per simulator thread for a longer run
 * (docs/reliability.md).
 */
class SoakTest {
    private static final int COMMAND_THREADS = 16;
    private static final int EVENT_THREADS = 4;
    private static final int EVENTS_PER_THREAD = eventsPerThread();
    private static final int TOTAL_EVENTS = EVENT_THREADS * EVENTS_PER_THREAD;
    private static final int EVENT_ID = 93;
    private static final int BUFFER_LENGTH = 64;
    private static final int SEQUENCE_BASE = 1000;
    private static final int MISSING_TARGET_BASE = 100;
    private static final int LD_INFO_SIZE = 384;
    private static final int XFER_LENGTH = 64;
    private static final int MIN_COMMANDS_PER_THREAD = 400;
    private static final int SNAPSHOT_EVERY = 16;
    private static final long RSS_ALLOWANCE_KB = 8 * 1024;
    private static final Duration RUN_LIMIT = Duration.ofSeconds(240);

    private static int eventsPerThread() {
        String value = System.getenv("QUARNDEX_SOAK_EVENTS_PER_THREAD");
        return value != null ? Integer.parseInt(value) : 25_000;
    }

    /** Checks each event as it comes, without allocating; keeps the first fault. */
    private static final class EventChecker implements QuarndexPlugin.EventListener {
        private final BitSet serials = new BitSet(TOTAL_EVENTS);
        private final int[] nextSequence = new int[EVENT_THREADS];
        private final AtomicInteger count = new AtomicInteger();
        private volatile String fault;

        @Override
        public void onEvent(byte[] event) {
            count.incrementAndGet();
            if (fault != null) {
                return;
            }
            int thread = Event.threadIndex(event);
            int serial = Event.serial(event);
            if (event.length != BUFFER_LENGTH || thread < 0 || thread >= EVENT_THREADS
                    || Event.sequence(event) != nextSequence[thread]++ || Event.eventId(event) != EVENT_ID
                    || serial < 0 || serial >= TOTAL_EVENTS || serials.get(serial)) {
                fault = "unexpected event " + Event.describe(event);
                return;
            }
            serials.set(serial);
            for (int i = Event.PATTERN; i < BUFFER_LENGTH; i++) {
                if (event[i] != Event.patternByte(serial, i)) {
                    fault = "byte " + i + " of " + Event.describe(event);
                    return;
                }
            }
        }
    }

    /** One Java thread's commands and the checks of their answers. */
    private static final class CommandLoop implements Runnable {
        private final QuarndexPlugin plugin;
        private final int thread;
        private final byte[] hostInfoReference;
        private final AtomicReference<String> fault;
        private final BooleanSupplier done;
        int commands;
        int snapshots;

        CommandLoop(QuarndexPlugin plugin, int thread, byte[] hostInfoReference, AtomicReference<String> fault,
                BooleanSupplier done) {
            this.plugin = plugin;
            this.thread = thread;
            this.hostInfoReference = hostInfoReference;
            this.fault = fault;
            this.done = done;
        }

        @Override
        public void run() {
            for (int i = 0; fault.get() == null && (commands < MIN_COMMANDS_PER_THREAD || !done.getAsBoolean()); i++) {
                String problem = i % SNAPSHOT_EVERY == SNAPSHOT_EVERY - 1 ? snapshot() : switch (i % 4) {
                    case 0 -> ownDrive();
                    case 1 -> directCommand(i);
                    case 2 -> hostInformation();
                    default -> missingDrive();
                };
                commands++;
                if (problem != null) {
                    fault.compareAndSet(null, "thread " + thread + ", command " + i + ": " + problem);
                }
            }
        }

        private NativeCommandBuffer send(NativeCommandBuffer command) {
            if (!plugin.processNativeCommand(command.array())) {
                fault.compareAndSet(null, "thread " + thread + ": processNativeCommand answered false");
            }
            return command;
        }

        private static byte[] filled(int length, int value) {
            byte[] bytes = new byte[length];
            Arrays.fill(bytes, (byte) value);
            return bytes;
        }

        private String ownDrive() {
            NativeCommandBuffer command = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                    NativeCommandBuffer.CMD_LD_INFO, LD_INFO_SIZE).setTargetId(thread)
                    .setData(0, filled(LD_INFO_SIZE, 0xEE));
            send(command);
            if (command.resultWord() != 0) {
                return "LD info answered " + NativeCommandBuffer.resultText(command.resultWord());
            }
            byte[] expected = new byte[LD_INFO_SIZE];
            expected[0] = (byte) thread;
            expected[2] = (byte) (SEQUENCE_BASE + thread);
            expected[3] = (byte) ((SEQUENCE_BASE + thread) >> 8);
            return Arrays.equals(expected, command.data(0, LD_INFO_SIZE)) ? null
                    : "LD info answer is not this thread's: target " + command.dataByte(0) + ", sequence "
                            + command.dataU16(2);
        }

        private String missingDrive() {
            NativeCommandBuffer command = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                    NativeCommandBuffer.CMD_LD_INFO, LD_INFO_SIZE).setTargetId(MISSING_TARGET_BASE + thread)
                    .setData(0, filled(LD_INFO_SIZE, thread));
            send(command);
            if (command.resultWord() != NativeCommandBuffer.RESULT_INVALID_TARGET) {
                return "a missing drive answered " + NativeCommandBuffer.resultText(command.resultWord());
            }
            return Arrays.equals(filled(LD_INFO_SIZE, thread), command.data(0, LD_INFO_SIZE)) ? null
                    : "a refused command's data area changed";
        }

        private String directCommand(int i) {
            // Opcodes unique to this thread and this command; neither controller time nor
            // snapshot creation, so the simulator answers with the opcode's pattern.
            int opcode = 0x40000000 | (thread << 20) | (i & 0xFFFFF);
            NativeCommandBuffer command = send(NativeCommandBuffer.directCommand(opcode, XFER_LENGTH));
            if (command.resultWord() != 0) {
                return "direct command answered " + NativeCommandBuffer.resultText(command.resultWord());
            }
            byte[] answer = command.xferData(0, XFER_LENGTH);
            for (int j = 0; j < XFER_LENGTH; j++) {
                if (answer[j] != (byte) (opcode + j)) {
                    return String.format("direct command 0x%08X: transfer byte %d is 0x%02X", opcode, j, answer[j]);
                }
            }
            return null;
        }

        private String hostInformation() {
            int marker = 0x5A000000 | thread;
            NativeCommandBuffer command = send(NativeCommandBuffer.hostInformation().setResultWord(marker));
            if (command.resultWord() != marker) {
                return "host information changed the result word";
            }
            return Arrays.equals(hostInfoReference, command.data(0, NativeCommandBuffer.HOST_INFO_SIZE)) ? null
                    : "host information differs from the first answer";
        }

        private String snapshot() {
            NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(0, thread);
            byte[] before = request.array().clone();
            send(request);
            snapshots++;
            return Arrays.equals(before, request.array()) ? null : "a snapshot request's array changed";
        }
    }

    /** The resident size samples, with the number of events delivered when each was taken. */
    private static final class RssSampler implements Runnable {
        private final EventChecker checker;
        private final List<long[]> samples = new ArrayList<>();
        private volatile boolean running = true;

        RssSampler(EventChecker checker) {
            this.checker = checker;
        }

        @Override
        public void run() {
            while (running) {
                sample();
                try {
                    TimeUnit.MILLISECONDS.sleep(100);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }

        synchronized void sample() {
            samples.add(new long[] {checker.count.get(), vmRssKb()});
        }

        synchronized List<long[]> samples() {
            return new ArrayList<>(samples);
        }

        static long vmRssKb() {
            try {
                for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                    if (line.startsWith("VmRSS:")) {
                        return Long.parseLong(line.replaceAll("[^0-9]", ""));
                    }
                }
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            throw new IllegalStateException("no VmRSS in /proc/self/status");
        }
    }

    private static String scenario() {
        // Neither the record of every packet nor the snapshots are kept, so that the simulator's
        // own memory stays flat too and the resident size shows the plug-in's alone: the
        // snapshot creation is answered 0 without being kept.
        StringBuilder text = new StringBuilder("record=0\nresult.snapshot=0\n");
        for (int t = 0; t < COMMAND_THREADS; t++) {
            text.append("ld.0.").append(t).append('=').append(SEQUENCE_BASE + t).append('\n');
        }
        return text.toString();
    }

    @Test
    @Timeout(value = 300, unit = TimeUnit.SECONDS)
    void commandsAndEventsUnderLoadKeepTheirOwnBytes() throws InterruptedException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventChecker checker = new EventChecker();
        EventChecks.initialise(plugin, checker);
        simulator.configure(scenario());
        NativeCommandBuffer reference = NativeCommandBuffer.hostInformation();
        assertTrue(plugin.processNativeCommand(reference.array()));
        byte[] hostInfoReference = reference.data(0, NativeCommandBuffer.HOST_INFO_SIZE);

        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        RssSampler sampler = new RssSampler(checker);
        Thread samplerThread = new Thread(sampler, "rss-sampler");
        samplerThread.setDaemon(true);
        samplerThread.start();

        AtomicReference<String> commandFault = new AtomicReference<>();
        AtomicBoolean eventsDone = new AtomicBoolean();
        List<CommandLoop> loops = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < COMMAND_THREADS; t++) {
            CommandLoop loop = new CommandLoop(plugin, t, hostInfoReference, commandFault, eventsDone::get);
            loops.add(loop);
            Thread thread = new Thread(loop, "commands-" + t);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
        long start = System.nanoTime();
        simulator.raiseEvents(EVENT_THREADS, EVENTS_PER_THREAD, BUFFER_LENGTH, EVENT_ID, 0x0002);
        boolean finished = simulator.waitEvents((int) RUN_LIMIT.toMillis());
        long eventNanos = System.nanoTime() - start;
        eventsDone.set(true);
        for (Thread thread : threads) {
            thread.join(JvmTestSupport.PATIENCE.toMillis());
            assertFalse(thread.isAlive(), thread.getName() + " still sends after " + JvmTestSupport.PATIENCE);
        }
        sampler.sample();
        sampler.running = false;
        assertTrue(finished, () -> "events not done within " + RUN_LIMIT.toSeconds() + " s: " + simulator.eventStatus());
        assertEquals(new EventStatus(TOTAL_EVENTS, TOTAL_EVENTS, TOTAL_EVENTS, 0), simulator.eventStatus());

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertNull(commandFault.get());
        assertNull(checker.fault);
        assertEquals(TOTAL_EVENTS, checker.count.get(), "events delivered");
        assertEquals(TOTAL_EVENTS, checker.serials.cardinality(), "distinct events delivered");

        int snapshotRequests = loops.stream().mapToInt(loop -> loop.snapshots).sum();
        int commands = loops.stream().mapToInt(loop -> loop.commands).sum();

        // The warm-up ends with a quarter of the events; the size after it may move by noise only.
        List<long[]> samples = sampler.samples();
        long baseline = samples.stream().filter(s -> s[0] >= TOTAL_EVENTS / 4).findFirst().orElseThrow()[1];
        long peak = samples.stream().filter(s -> s[0] >= TOTAL_EVENTS / 4).mapToLong(s -> s[1]).max().orElseThrow();
        long last = samples.get(samples.size() - 1)[1];
        System.out.printf("soak: %d command threads, %d commands (%d snapshot requests), %d events in %.1f s,"
                + " lost 0, duplicated 0; VmRSS kB: first %d, after warm-up %d, peak after %d, end %d (%d samples)%n",
                COMMAND_THREADS, commands, snapshotRequests, TOTAL_EVENTS, eventNanos / 1e9, samples.get(0)[1],
                baseline, peak, last, samples.size());
        // Under AddressSanitizer (preset asan) freed memory waits in its quarantine, up to 256 MB,
        // so the resident size shows the quarantine filling rather than the plug-in: printed only.
        String preload = System.getenv("LD_PRELOAD");
        if (preload == null || !preload.contains("asan")) {
            assertTrue(peak - baseline <= RSS_ALLOWANCE_KB,
                    () -> "VmRSS grew by " + (peak - baseline) + " kB after the warm-up");
        }
        assertTrue(plugin.quarndexExit());
    }
}
