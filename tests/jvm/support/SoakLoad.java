package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.BitSet;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * The soak's load and its checks (SoakTest in both forms, SoakHostedTest with the host's own
 * shape): 16 Java threads send a mix of ordinary commands (a logical drive of their own, a
 * missing one), direct commands, host-information queries and snapshot requests while 4
 * simulator threads raise events through the delivery loop.
 *
 * <ul>
 *   <li>every event raised while the loop runs is delivered once, with its own bytes;
 *   <li>every command's answer is its own: each thread asks for a drive that only it asks for,
 *       with a sequence number it knows, and direct commands whose answer pattern follows an
 *       opcode that only that command carries; a refused command leaves its data untouched;
 *   <li>the resident size (VmRSS) of each watched process, the JVM and in the hosted form its
 *       host, stays within {@link #RSS_ALLOWANCE_KB} of its size after the warm-up (a quarter
 *       of the events), with the heap committed and touched at start so that only native growth
 *       shows (not checked under AddressSanitizer);
 *   <li>nothing hangs: every wait is bounded.
 * </ul>
 */
final class SoakLoad {
    private static final int COMMAND_THREADS = 16;
    private static final int EVENT_THREADS = 4;
    private static final int EVENT_ID = 93;
    private static final int SEQUENCE_BASE = 1000;
    private static final int MISSING_TARGET_BASE = 100;
    private static final int LD_INFO_SIZE = 384;
    private static final int XFER_LENGTH = 64;
    private static final int MIN_COMMANDS_PER_THREAD = 400;
    private static final int SNAPSHOT_EVERY = 16;
    private static final long RSS_ALLOWANCE_KB = 8 * 1024;
    private static final Duration RUN_LIMIT = Duration.ofSeconds(240);

    /**
     * What a run varies: the events each simulator thread raises, the length of the event buffer
     * (and of the events), the transfer lengths that every other direct command carries in turn
     * (none: all carry 64 bytes), and whether the host's resident size is watched beside the
     * JVM's.
     */
    record Shape(int eventsPerThread, int bufferLength, List<Integer> largeXferLengths, boolean watchHost) {
        int totalEvents() {
            return EVENT_THREADS * eventsPerThread;
        }
    }

    private SoakLoad() {}

    /** Checks each event as it comes, without allocating; keeps the first fault. */
    private static final class EventChecker implements QuarndexPlugin.EventListener {
        private final Shape shape;
        private final BitSet serials;
        private final int[] nextSequence = new int[EVENT_THREADS];
        private final AtomicInteger count = new AtomicInteger();
        private volatile String fault;

        EventChecker(Shape shape) {
            this.shape = shape;
            serials = new BitSet(shape.totalEvents());
        }

        @Override
        public void onEvent(byte[] event) {
            count.incrementAndGet();
            if (fault != null) {
                return;
            }
            int thread = Event.threadIndex(event);
            int serial = Event.serial(event);
            if (event.length != shape.bufferLength() || thread < 0 || thread >= EVENT_THREADS
                    || Event.sequence(event) != nextSequence[thread]++ || Event.eventId(event) != EVENT_ID
                    || serial < 0 || serial >= shape.totalEvents() || serials.get(serial)) {
                fault = "unexpected event " + Event.describe(event);
                return;
            }
            serials.set(serial);
            for (int i = Event.PATTERN; i < event.length; i++) {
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
        private final List<Integer> largeXferLengths;
        private final byte[] hostInfoReference;
        private final AtomicReference<String> fault;
        private final BooleanSupplier done;
        int commands;
        int snapshots;

        CommandLoop(QuarndexPlugin plugin, int thread, List<Integer> largeXferLengths, byte[] hostInfoReference,
                AtomicReference<String> fault, BooleanSupplier done) {
            this.plugin = plugin;
            this.thread = thread;
            this.largeXferLengths = largeXferLengths;
            this.hostInfoReference = hostInfoReference;
            this.fault = fault;
            this.done = done;
        }

        @Override
        public void run() {
            for (int i = 0; fault.get() == null && (commands < MIN_COMMANDS_PER_THREAD || !done.getAsBoolean()); i++) {
                String problem = i % SNAPSHOT_EVERY == SNAPSHOT_EVERY - 1 ? snapshot() : switch (i % 4) {
                    case 0 -> ownDrive();
                    case 1 -> directCommand(i, xferLength(i));
                    case 2 -> hostInformation();
                    default -> missingDrive();
                };
                commands++;
                if (problem != null) {
                    fault.compareAndSet(null, "thread " + thread + ", command " + i + ": " + problem);
                }
            }
        }

        private int xferLength(int i) {
            return largeXferLengths.isEmpty() || i % 8 != 5 ? XFER_LENGTH
                    : largeXferLengths.get(i / 8 % largeXferLengths.size());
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

        private String directCommand(int i, int xferLength) {
            // Opcodes unique to this thread and this command; neither controller time nor
            // snapshot creation, so the simulator answers with the opcode's pattern.
            int opcode = 0x40000000 | (thread << 20) | (i & 0xFFFFF);
            NativeCommandBuffer command = send(NativeCommandBuffer.directCommand(opcode, xferLength));
            if (command.resultWord() != 0) {
                return "direct command answered " + NativeCommandBuffer.resultText(command.resultWord());
            }
            byte[] array = command.array();
            for (int j = 0; j < xferLength; j++) {
                if (array[NativeCommandBuffer.XFER_DATA + j] != (byte) (opcode + j)) {
                    return String.format("direct command 0x%08X: transfer byte %d of %d is 0x%02X", opcode, j,
                            xferLength, array[NativeCommandBuffer.XFER_DATA + j]);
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

    /** A process whose resident size is watched, with the words that name it in the summary. */
    private record Watched(String label, Path status) {}

    /**
     * The resident size samples, each with the number of events delivered when it was taken and
     * one size per watched process.
     */
    private static final class RssSampler implements Runnable {
        private final EventChecker checker;
        private final List<Watched> watched;
        private final List<long[]> samples = new ArrayList<>();
        private volatile boolean running = true;

        RssSampler(EventChecker checker, List<Watched> watched) {
            this.checker = checker;
            this.watched = watched;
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
            long[] sample = new long[1 + watched.size()];
            sample[0] = checker.count.get();
            for (int i = 0; i < watched.size(); i++) {
                sample[1 + i] = vmRssKb(watched.get(i).status());
            }
            samples.add(sample);
        }

        synchronized List<long[]> samples() {
            return new ArrayList<>(samples);
        }

        static long vmRssKb(Path status) {
            try {
                for (String line : Files.readAllLines(status)) {
                    if (line.startsWith("VmRSS:")) {
                        return Long.parseLong(line.replaceAll("[^0-9]", ""));
                    }
                }
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            throw new IllegalStateException("no VmRSS in " + status);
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

    /** Runs the load in this JVM's plug-in, which it initialises and shuts down, and checks it. */
    static void run(Shape shape) throws InterruptedException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventChecker checker = new EventChecker(shape);
        EventChecks.initialise(plugin, checker);
        simulator.configure(scenario());
        NativeCommandBuffer reference = NativeCommandBuffer.hostInformation();
        assertTrue(plugin.processNativeCommand(reference.array()));
        byte[] hostInfoReference = reference.data(0, NativeCommandBuffer.HOST_INFO_SIZE);

        List<Watched> watched = new ArrayList<>(List.of(new Watched("VmRSS kB", Paths.get("/proc/self/status"))));
        if (shape.watchHost()) {
            watched.add(new Watched("host VmRSS kB",
                    Paths.get("/proc", Long.toString(JvmTestSupport.coreProcessId()), "status")));
        }
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[shape.bufferLength()]);
        RssSampler sampler = new RssSampler(checker, watched);
        Thread samplerThread = new Thread(sampler, "rss-sampler");
        samplerThread.setDaemon(true);
        samplerThread.start();

        AtomicReference<String> commandFault = new AtomicReference<>();
        AtomicBoolean eventsDone = new AtomicBoolean();
        List<CommandLoop> loops = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < COMMAND_THREADS; t++) {
            CommandLoop loop = new CommandLoop(plugin, t, shape.largeXferLengths(), hostInfoReference, commandFault,
                    eventsDone::get);
            loops.add(loop);
            Thread thread = new Thread(loop, "commands-" + t);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
        long start = System.nanoTime();
        simulator.raiseEvents(RaiseEvents.threads(EVENT_THREADS).eventsPerThread(shape.eventsPerThread())
                .eventLength(shape.bufferLength()).eventId(EVENT_ID).categoryBits(0x0002));
        boolean finished = simulator.waitEvents(RUN_LIMIT);
        long eventNanos = System.nanoTime() - start;
        eventsDone.set(true);
        for (Thread thread : threads) {
            thread.join(JvmTestSupport.PATIENCE.toMillis());
            assertFalse(thread.isAlive(), thread.getName() + " still sends after " + JvmTestSupport.PATIENCE);
        }
        sampler.sample();
        sampler.running = false;
        int total = shape.totalEvents();
        assertTrue(finished, () -> "events not done within " + RUN_LIMIT.toSeconds() + " s: " + simulator.eventStatus());
        assertEquals(new EventStatus(total, total, total, 0), simulator.eventStatus());

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertNull(commandFault.get());
        assertNull(checker.fault);
        assertEquals(total, checker.count.get(), "events delivered");
        assertEquals(total, checker.serials.cardinality(), "distinct events delivered");

        int snapshotRequests = loops.stream().mapToInt(loop -> loop.snapshots).sum();
        int commands = loops.stream().mapToInt(loop -> loop.commands).sum();

        // The warm-up ends with a quarter of the events; the size after it may move by noise only.
        List<long[]> samples = sampler.samples();
        StringBuilder sizes = new StringBuilder();
        List<String> growths = new ArrayList<>();
        for (int i = 0; i < watched.size(); i++) {
            int column = 1 + i;
            long baseline = samples.stream().filter(s -> s[0] >= total / 4).findFirst().orElseThrow()[column];
            long peak = samples.stream().filter(s -> s[0] >= total / 4).mapToLong(s -> s[column]).max().orElseThrow();
            long last = samples.get(samples.size() - 1)[column];
            sizes.append(String.format("; %s: first %d, after warm-up %d, peak after %d, end %d", watched.get(i).label(),
                    samples.get(0)[column], baseline, peak, last));
            if (peak - baseline > RSS_ALLOWANCE_KB) {
                growths.add(watched.get(i).label() + " grew by " + (peak - baseline) + " after the warm-up");
            }
        }
        System.out.printf("soak: %d command threads, %d commands (%d snapshot requests), %d events in %.1f s,"
                + " lost 0, duplicated 0%s (%d samples)%n", COMMAND_THREADS, commands, snapshotRequests, total,
                eventNanos / 1e9, sizes, samples.size());
        // Under AddressSanitizer (preset asan) freed memory waits in its quarantine, up to 256 MB,
        // so the resident size shows the quarantine filling rather than the plug-in: printed only.
        String preload = System.getenv("LD_PRELOAD");
        if (preload == null || !preload.contains("asan")) {
            assertEquals(List.of(), growths);
        }
        assertTrue(plugin.quarndexExit());
    }
}
