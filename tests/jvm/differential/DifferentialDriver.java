package jvmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.QuarndexSession;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * One program that drives the plug-in over its public surface, run unchanged in a 32-bit JVM
 * (in-process) and in a 64-bit JVM (hosted), so that {@link DifferentialTest} can lay the two
 * runs side by side. It never writes to standard output, which holds only the plug-in's console
 * bytes: every answer goes to the transcript named by its first argument, "--transcript=FILE",
 * one line per answer, written at once (a test waits for some of them while the program runs).
 *
 * <p>Each further argument is a step:
 *
 * <ul>
 *   <li>ordinary: the whole surface, in an order with one outcome (below);
 *   <li>init, version, exit, log, command: one call each;
 *   <li>stdout-gone: writes to standard output until a write fails (its reader has gone);
 *   <li>burst:K:N: K direct commands of N transfer bytes at once; on the host, its resident size
 *       before and after, as "form-only" lines that only the hosted run has;
 *   <li>callers:N:MS: N callers at once in a command that the simulator holds MS ms; how many
 *       were inside the library at one moment, counted by the simulator's record of arrivals;
 *   <li>nested-log:N:MS: the same N callers held, then an event whose pluginCallback makes a log
 *       call: whether that call returned while all N were still inside;
 *   <li>session-hook: opens a QuarndexSession, sends a command and adds a shutdown hook that
 *       asks for the version and closes the session;
 *   <li>hold: reports "hold=waiting" and waits until standard input ends (or a signal ends the
 *       JVM).
 * </ul>
 */
public final class DifferentialDriver {
    /** Arrays up to this length are written whole, longer ones by their digest and head. */
    private static final int WHOLE_ARRAY = 1024;
    private static final int LONG_HEAD = 128;
    private static final int EVENT_LENGTH = 40;
    /** A command the simulator knows nothing of: it writes nothing and answers 0 or as told. */
    private static final int HELD_CMD_TYPE = 9;
    private static final int HELD_CMD = 9;

    private static final QuarndexPlugin plugin = new QuarndexPlugin();
    private static final SimulatorControl simulator = new SimulatorControl(plugin);
    private static Path transcript;

    private DifferentialDriver() {}

    public static void main(String[] args) throws Exception {
        transcript = Paths.get(args[0].substring("--transcript=".length()));
        for (int i = 1; i < args.length; i++) {
            String step = args[i];
            String[] words = step.split(":");
            switch (words[0]) {
                case "ordinary" -> ordinary();
                case "init" -> say(step, plugin.quarndexInit());
                case "version" -> say(step, plugin.getVersion());
                case "exit" -> say(step, plugin.quarndexExit());
                case "log" -> {
                    plugin.systemLogWin(event(7, 1), "a log call", 1);
                    say(step, "returned");
                }
                case "command" -> say(step, command(NativeCommandBuffer.command(3, 0, 16).setTargetId(2)));
                case "stdout-gone" -> say(step, SurroundingsProbe.awaitStdoutGone("driver: standard output still read"));
                case "burst" -> burst(Integer.parseInt(words[1]), Integer.parseInt(words[2]));
                case "callers" -> callers(Integer.parseInt(words[1]), Integer.parseInt(words[2]), false);
                case "nested-log" -> callers(Integer.parseInt(words[1]), Integer.parseInt(words[2]), true);
                case "session-hook" -> sessionHook();
                case "hold" -> {
                    say(step, "waiting");
                    while (System.in.read() != -1) {
                        // until the input ends
                    }
                }
                default -> throw new IllegalArgumentException("unknown step " + step);
            }
        }
    }

    static synchronized void say(String step, Object answer) {
        try {
            Files.writeString(transcript, step + "=" + answer + "\n", StandardCharsets.UTF_8,
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * An array as its length and hex. A long one (a large direct command) by its first 128 bytes,
     * which hold every field the plug-in writes, and the SHA-256 of the rest: enough to see a
     * difference, and the addresses stay where the comparison can mask them.
     */
    static String hex(byte[] array) {
        if (array == null) {
            return "null";
        }
        if (array.length <= WHOLE_ARRAY) {
            return array.length + ":" + HexFormat.of().formatHex(array);
        }
        try {
            MessageDigest digest = MessageDigest.getInstance("SHA-256");
            digest.update(array, LONG_HEAD, array.length - LONG_HEAD);
            return array.length + ":" + HexFormat.of().formatHex(array, 0, LONG_HEAD) + ":rest-sha256="
                    + HexFormat.of().formatHex(digest.digest());
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    /** processNativeCommand's answer and the array after it. */
    private static String command(NativeCommandBuffer command) {
        return send(command.array());
    }

    private static String send(byte[] array) {
        boolean answer = plugin.processNativeCommand(array);
        return answer + " " + hex(array);
    }

    /** An event record of the simulator's layout, as a delivery would bring it. */
    private static byte[] event(int eventId, int categoryBits) {
        return SimulatorControl.Event.expected(0, 0, 0, eventId, categoryBits, EVENT_LENGTH);
    }

    // ---- the ordinary run ----------------------------------------------------------------------

    /**
     * The surface in one order whose outcome is fixed: calls before init, init, versions,
     * commands, host information, snapshots, direct commands, events from several library
     * threads, a stop, log calls, exit and calls after it. Lines are named "NN name" so that the
     * two transcripts are compared step by step.
     */
    private static void ordinary() throws Exception {
        // Before init: no library is bound; the log methods need none.
        say("01 version before init", plugin.getVersion());
        say("02 command before init", command(NativeCommandBuffer.command(3, 0, 8)));
        say("03 exit before init", plugin.quarndexExit());
        plugin.systemLogWin(event(0x101, 4), "before init", 0);
        say("04 log before init", "returned");

        say("05 init", plugin.quarndexInit());
        say("06 init again", plugin.quarndexInit());
        say("07 version", plugin.getVersion());

        // Ordinary commands: a drive, a missing drive, an unknown controller, an injected code,
        // and the refusals of arrays too short for what they say.
        say("08 ld info 3", command(NativeCommandBuffer.command(3, 0, 16).setTargetId(3)));
        say("09 ld info 9", command(NativeCommandBuffer.command(3, 0, 16).setTargetId(9)));
        say("10 ld info ctrl 5", command(NativeCommandBuffer.command(3, 0, 16).setCtrlId(5)));
        simulator.configure("result.5.5=0x1234\n");
        say("11 injected result", command(NativeCommandBuffer.command(5, 5, 4).setDataI32(0, 0x55AA55AA)));
        say("12 data past the array", command(NativeCommandBuffer.command(5, 5, 64).withLength(60)));
        say("13 shorter than the header", send(new byte[20]));
        say("14 empty array", send(new byte[0]));
        say("15 null array", plugin.processNativeCommand(null));
        say("16 result word only", send(new byte[] {1, 2, 3, 4}));

        // Host information, answered without the library, and its refusal.
        say("17 host information", command(NativeCommandBuffer.hostInformation()));
        say("18 host information short", command(NativeCommandBuffer.command(1, 60, 0).withLength(300)));

        // Snapshot requests: created, a missing drive, too short to read.
        say("19 snapshot 1 2", command(NativeCommandBuffer.snapshotRequest(0, 1, 2)));
        say("20 snapshots kept", simulator.snapshots());
        say("21 snapshot 9", command(NativeCommandBuffer.snapshotRequest(0, 9)));
        say("22 snapshot count 70", command(NativeCommandBuffer.snapshotRequest(0, (short) 70, 1)));
        say("23 snapshot short", send(Arrays.copyOf(new byte[] {77}, 40)));
        simulator.configure("result.snapshot=3\n");
        say("24 snapshot not enabled", command(NativeCommandBuffer.snapshotRequest(0, 4)));
        simulator.configure("");

        // Direct commands: the clock, a pattern, one in parts in the hosted form, a refusal.
        say("25 dcmd clock", command(NativeCommandBuffer.directCommand(NativeCommandBuffer.OPCODE_CTRL_TIME, 8)));
        say("26 dcmd pattern", command(NativeCommandBuffer.directCommand(0x4000ABCD, 100)));
        say("27 dcmd 200000", command(NativeCommandBuffer.directCommand(0x42000000, 200_000)));
        say("28 dcmd short", command(NativeCommandBuffer.directCommand(0x43000000, 64).withLength(100)));
        say("29 recorded", simulator.recordCount());
        for (SimulatorControl.Record record : simulator.records()) {
            if (record.cmdType() == 5) {
                say("30 record of the injected command", record + " " + hex(record.data()));
            }
        }

        // Events: a registration outside its array, one inside, then three library threads.
        say("31 registration outside", command(NativeCommandBuffer.eventRegistration(40).withLength(600)));
        say("32 registration", command(NativeCommandBuffer.eventRegistration(40)));
        events();

        // Log calls of each kind, with odd inputs: lone surrogates, controls, null parts.
        logCalls("41");

        say("50 exit", plugin.quarndexExit());
        say("51 exit again", plugin.quarndexExit());
        // After exit: no library is bound; host information and the log methods still answer.
        say("52 version after exit", plugin.getVersion());
        say("53 command after exit", command(NativeCommandBuffer.command(3, 0, 16).setTargetId(3)));
        say("54 snapshot after exit", command(NativeCommandBuffer.snapshotRequest(0, 1)));
        say("55 host information after exit", command(NativeCommandBuffer.hostInformation()));
        plugin.systemLogWin(event(0x202, 2), "after exit", 2);
        say("56 log after exit", "returned");
        Thread late = new Thread(() -> plugin.startCallbackThread(new byte[EVENT_LENGTH]), "late-delivery");
        late.start();
        late.join(TimeUnit.SECONDS.toMillis(30));
        say("57 delivery after exit and stop returns", !late.isAlive());
        // The loop closed the named objects when it ended on the stop: a new init binds again,
        // and the stop still holds.
        say("58 init after exit", plugin.quarndexInit());
        simulator.configure("result.version=-1\nresult.shutdown=1\n");
        say("59 version failing", plugin.getVersion());
        say("60 exit refused", plugin.quarndexExit());
        say("61 command after the refused exit", command(NativeCommandBuffer.command(3, 0, 16).setTargetId(3)));
    }

    /**
     * Events of three library threads into the lent loop, one with no data, then events whose
     * pluginCallback throws once and makes nested calls; a stop and a loop lent after it.
     * Across threads the order is not fixed, so the events are written sorted by thread and
     * sequence, with whether each thread's came in its own order.
     */
    private static void events() throws Exception {
        List<String> delivered = new ArrayList<>();
        List<Integer> threadOrder = new ArrayList<>();
        AtomicInteger phase = new AtomicInteger();
        plugin.setEventListener(event -> {
            switch (phase.get()) {
                case 0 -> {
                    int thread = SimulatorControl.Event.threadIndex(event);
                    int sequence = SimulatorControl.Event.sequence(event);
                    int serial = SimulatorControl.Event.serial(event);
                    byte[] expected = SimulatorControl.Event.expected(thread, sequence, serial, 1001, 4, event.length);
                    synchronized (delivered) {
                        delivered.add(String.format("thread %d #%d id %d category 0x%04X %s", thread, sequence,
                                SimulatorControl.Event.eventId(event), SimulatorControl.Event.categoryBits(event),
                                Arrays.equals(expected, event) ? "bytes as raised" : "bytes " + hex(event)));
                        threadOrder.add(thread * 1000 + sequence);
                    }
                }
                case 1 -> {
                    phase.set(2);
                    throw new IllegalStateException("pluginCallback fails on purpose");
                }
                default -> {
                    // Calls back into the plug-in from the lent thread.
                    plugin.systemLogWin(event.clone(), "nested in pluginCallback", 1);
                    say("37 nested version", plugin.getVersion());
                    plugin.startCallbackThread(new byte[4]);
                    say("38 nested second loop", "returned");
                }
            }
        });
        Thread delivery = new Thread(() -> plugin.startCallbackThread(new byte[EVENT_LENGTH]), "delivery");
        delivery.start();
        simulator.raiseEvents(RaiseEvents.threads(3).eventsPerThread(4).eventLength(64).eventId(1001).categoryBits(4));
        say("33 events waited", simulator.waitEvents(Duration.ofSeconds(30)));
        List<String> sorted;
        boolean inOrder = true;
        synchronized (delivered) {
            sorted = new ArrayList<>(delivered);
            for (int thread = 0; thread < 3; thread++) {
                final int t = thread;
                List<Integer> own = threadOrder.stream().filter(key -> key / 1000 == t).toList();
                inOrder &= own.equals(own.stream().sorted().toList());
            }
        }
        sorted.sort(null);
        say("34 events", sorted);
        say("34 each thread's events in its order", inOrder);

        // No data for a buffer that wants some: dropped with a line, the thread let go.
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).withNoData());
        say("35 no-data event waited", simulator.waitEvents(Duration.ofSeconds(30)));

        // A line left in the C runtime's buffer right before the plug-in's own line about the
        // throw: the console must keep the two in the order they were written.
        say("36 refused before the throw", command(NativeCommandBuffer.command(3, 0, 64).withLength(50)));
        phase.set(1);
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(2).eventLength(EVENT_LENGTH).eventId(9));
        say("36 throwing and nested events waited", simulator.waitEvents(Duration.ofSeconds(30)));
        say("39 event status", simulator.eventStatus());

        plugin.stopCallbackThread();
        delivery.join(TimeUnit.SECONDS.toMillis(30));
        say("40 loop returned after the stop", !delivery.isAlive());
        Thread again = new Thread(() -> plugin.startCallbackThread(new byte[EVENT_LENGTH]), "delivery-again");
        again.start();
        again.join(TimeUnit.SECONDS.toMillis(30));
        say("40 loop lent after the stop returns", !again.isAlive());
    }

    /** The three log methods over a table of odd inputs; each answers nothing. */
    private static void logCalls(String number) {
        byte[] record = event(0x80000BAD, 0x0004);
        String longText = "L".repeat(40_000);
        Object[][] win = {
            {record, "plain alert", 0},
            {record, "warning", 1},
            {record, "error", 2},
            {record, "severity 4", 4},
            {record, "severity 5", 5},
            {record, "severity -1", -1},
            {record, null, 2},
            {null, "no record", 2},
            {null, null, 0},
            {new byte[10], "short record", 1},
            {new byte[0], "empty record", 1},
            {record, "", 1},
            {record, "   ", 1},
            {record, "lone high \uD800 and low \uDC00 surrogates", 2},
            {record, "a pair \uD83D\uDE00 and \u00E9\u4E2D", 0},
            {record, "controls a\nb\tc\u007F nul \u0000 c1 \u0085 \u009B end", 1},
            {record, longText, 0},
        };
        for (Object[] call : win) {
            plugin.systemLogWin((byte[]) call[0], (String) call[1], (Integer) call[2]);
        }
        plugin.systemLogLin(record, "linux", 3);
        plugin.systemLogLin(null, null, -7);
        plugin.systemLogLin(record, "\uDBFF lone", Integer.MIN_VALUE);
        plugin.systemLogSolaris(record, "solaris", 42L);
        plugin.systemLogSolaris(null, null, Long.MIN_VALUE);
        say(number + " log calls", win.length + 6 + " returned");
    }

    // ---- the surroundings ------------------------------------------------------------------------

    private static void burst(int count, int xferLength) throws Exception {
        String step = "burst:" + count + ":" + xferLength;
        long before = HostMemory.present() ? HostMemory.residentKb() : -1;
        // One opcode for all: the console line each prints is then the same whichever comes first.
        List<String> answers = atOnce(count, i -> {
            NativeCommandBuffer command = NativeCommandBuffer.directCommand(0x50000000, xferLength);
            boolean answer = plugin.processNativeCommand(command.array());
            byte[] array = command.array();
            for (int j = 0; j < xferLength; j++) {
                if (array[NativeCommandBuffer.XFER_DATA + j] != (byte) (command.opcode() + j)) {
                    return answer + " result " + command.resultWord() + ", transfer byte " + j + " wrong";
                }
            }
            return answer + " result " + command.resultWord() + ", the pattern whole";
        });
        say(step, answers);
        if (before >= 0) {
            // The host's memory after the burst: back near its steady size, as the JVM's own is
            // in-process, where nothing of the plug-in's outlives its call. Only the hosted run
            // has a host to measure.
            say("form-only " + step + " host kB before", before);
            say("form-only " + step + " host kB above before, after", HostMemory.settledAbove(before, 16 << 10));
        }
    }

    private interface Call {
        String run(int index) throws Exception;
    }

    /** The calls on threads of their own, let go together; their answers in index order. */
    private static List<String> atOnce(int count, Call call) throws Exception {
        CountDownLatch ready = new CountDownLatch(count);
        String[] answers = new String[count];
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            final int index = i;
            Thread thread = new Thread(() -> {
                ready.countDown();
                try {
                    ready.await();
                    answers[index] = call.run(index);
                } catch (Exception e) {
                    answers[index] = e.toString();
                }
            }, "caller-" + i);
            threads.add(thread);
            thread.start();
        }
        for (Thread thread : threads) {
            thread.join(TimeUnit.SECONDS.toMillis(60));
        }
        return Arrays.stream(answers).map(answer -> answer == null ? "still running" : answer).toList();
    }

    /**
     * N callers in a command that the simulator holds: how many it counted arriving (its record
     * of arrivals) while none had yet come back, at the most. N in both forms means every caller
     * was inside the library at one moment, as in-process. With nested, an event is raised once
     * all are inside (or the count stops growing), and its pluginCallback makes a log call: it
     * must return while the callers are still held.
     */
    private static void callers(int count, int holdMs, boolean nested) throws Exception {
        String step = (nested ? "nested-log:" : "callers:") + count;
        simulator.configure("delay." + HELD_CMD_TYPE + "." + HELD_CMD + "=" + holdMs + "\n");
        AtomicInteger returned = new AtomicInteger();
        AtomicInteger most = new AtomicInteger();
        Thread delivery = null;
        CountDownLatch logged = new CountDownLatch(1);
        int[] returnedBeforeLog = {-1};
        if (nested) {
            say(step + " registration", plugin.processNativeCommand(NativeCommandBuffer.eventRegistration(40).array()));
            plugin.setEventListener(event -> {
                plugin.systemLogWin(event.clone(), "nested while callers wait", 1);
                returnedBeforeLog[0] = returned.get();
                logged.countDown();
            });
            delivery = new Thread(() -> plugin.startCallbackThread(new byte[EVENT_LENGTH]), "delivery");
            delivery.start();
        }
        simulator.clearRecord();
        Thread counter = new Thread(() -> {
            // Counts until every caller is back; a count that stops growing is the most there is.
            int settled = 0;
            while (returned.get() < count) {
                int inside = simulator.recordCount() - returned.get();
                if (inside > most.get()) {
                    most.set(inside);
                    settled = 0;
                } else if (++settled == 50 || inside >= count) {
                    break;
                }
                sleep(10);
            }
        }, "counter");
        counter.start();
        Thread[] callers = new Thread[count];
        for (int i = 0; i < count; i++) {
            callers[i] = new Thread(() -> {
                plugin.processNativeCommand(NativeCommandBuffer.command(HELD_CMD_TYPE, HELD_CMD, 4).array());
                returned.incrementAndGet();
            }, "held-" + i);
            callers[i].start();
        }
        counter.join();
        say(step + " most inside at once", most.get());
        if (nested) {
            simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(EVENT_LENGTH).eventId(77));
            boolean done = logged.await(30, TimeUnit.SECONDS);
            say(step + " nested log returned while every caller was held", done && returnedBeforeLog[0] == 0);
        }
        for (Thread caller : callers) {
            caller.join(TimeUnit.SECONDS.toMillis(60));
        }
        say(step + " returned", returned.get());
        if (delivery != null) {
            simulator.waitEvents(Duration.ofSeconds(30));
            plugin.stopCallbackThread();
            delivery.join(TimeUnit.SECONDS.toMillis(30));
            say(step + " loop returned", !delivery.isAlive());
        }
    }

    private static void sleep(long ms) {
        try {
            TimeUnit.MILLISECONDS.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /**
     * A session as a service holds it: open, a command, and a shutdown hook that asks for the
     * version and closes the session when the JVM is told to stop.
     */
    private static void sessionHook() throws Exception {
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, event -> {});
        say("session open", "true");
        say("session command", session.send(NativeCommandBuffer.command(3, 0, 16).setTargetId(4)));
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            say("hook version", session.version());
            try {
                session.close();
                say("hook close", "returned");
            } catch (Exception e) {
                say("hook close", e);
            }
            say("hook exit after close", plugin.quarndexExit());
        }, "session-close-hook"));
        say("session hook", "added");
    }
}
