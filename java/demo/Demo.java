package demo;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import plugins.QuarndexPlugin;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * Walks the plug-in through its life against the storage-library simulator: initialise, register
 * for events, lend a thread to the event delivery, let the simulator raise events from several
 * threads of its own, query the version, send an ordinary command, ask for the host
 * information, send a direct command, request snapshots of several logical drives, stop the
 * delivery and shut down.
 *
 * <p>Each step is a method of its own; to show a further command, add a method and call it from
 * {@link #run()}.
 *
 * <p>The plug-in writes its console text to the process's standard output through its C runtime,
 * not through {@code System.out}, and much of it stays in the runtime's buffer until a flushed
 * line pushes it out. So that a reader can tell it from the narration, the demo runs its steps in
 * a child JVM whose narration goes to standard error, reads the child's standard output through a
 * pipe and prints each line of it after "plug-in> ", with control bytes (the raw severity byte of
 * the log methods) shown as {@code \xNN}. Buffered text arrives late there, as it would in an
 * application whose output is a pipe or a log file.
 */
public final class Demo {
    /** The child JVM's argument: run the steps, narration on standard error. */
    private static final String STEPS = "--steps";
    private static final String PLUGIN_LABEL = "  plug-in> ";

    private static final int EVENT_THREADS = 3;
    private static final int EVENTS_PER_THREAD = 4;
    private static final int EVENT_LENGTH = 32;
    private static final int EVENT_ID = 1001;
    private static final int EVENT_CATEGORY = 0x0004;
    private static final long WAIT_SECONDS = 20;

    private final QuarndexPlugin plugin = new QuarndexPlugin();
    private final SimulatorControl simulator = new SimulatorControl(plugin);
    private final AtomicInteger eventsDelivered = new AtomicInteger();
    private Thread deliveryThread;
    private boolean failed;

    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals(STEPS)) {
            // Standard output is the plug-in's own from here on.
            System.setOut(new PrintStream(new FileOutputStream(FileDescriptor.err), true,
                    StandardCharsets.UTF_8));
            System.exit(new Demo().run());
        }
        System.exit(runStepsInChild());
    }

    /**
     * Starts this demo's steps in a child JVM with this JVM's options and class path, prints its
     * narration as it comes and the plug-in's console text labelled, and answers its exit code.
     */
    private static int runStepsInChild() {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        command.addAll(List.of("-cp", System.getProperty("java.class.path"), Demo.class.getName(), STEPS));
        try {
            Process child =
                    new ProcessBuilder(command).redirectInput(ProcessBuilder.Redirect.INHERIT).start();
            Thread narration = copyLines(child.getErrorStream(), "");
            Thread console = copyLines(child.getInputStream(), PLUGIN_LABEL);
            int status = child.waitFor();
            narration.join();
            console.join();
            return status;
        } catch (IOException e) {
            System.out.println("demo: the child JVM could not be started: " + e);
            return 1;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return 1;
        }
    }

    /** Copies the stream's lines to System.out, each after the label, on a thread of its own. */
    private static Thread copyLines(InputStream stream, String label) {
        Thread copier = new Thread(() -> {
            ByteArrayOutputStream line = new ByteArrayOutputStream();
            try (InputStream in = stream) {
                for (int b = in.read(); b >= 0; b = in.read()) {
                    if (b != '\n') {
                        line.write(b);
                        continue;
                    }
                    printLine(label, line.toByteArray());
                    line.reset();
                }
            } catch (IOException e) {
                printLine(label, ("(the pipe failed: " + e + ")").getBytes(StandardCharsets.UTF_8));
            }
            if (line.size() > 0) {
                printLine(label, line.toByteArray());
            }
        }, "demo-output" + label.strip());
        copier.start();
        return copier;
    }

    private static synchronized void printLine(String label, byte[] bytes) {
        System.out.println(label.isEmpty() ? new String(bytes, StandardCharsets.UTF_8) : label + readable(bytes));
    }

    /**
     * The bytes as UTF-8 text, with each control byte and each byte that is no part of a UTF-8
     * character shown as \xNN: the plug-in writes a severity as one raw byte ("Severity U8 -> "
     * and then 0x00 for severity 0, 0xC8 for 200).
     */
    static String readable(byte[] bytes) {
        StringBuilder text = new StringBuilder();
        int i = 0;
        while (i < bytes.length) {
            int b = bytes[i] & 0xFF;
            int length = b < 0x80 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                    : 0;  // a continuation byte or one that starts no character
            boolean whole = length > 0 && i + length <= bytes.length;
            for (int k = 1; whole && k < length; k++) {
                whole = (bytes[i + k] & 0xC0) == 0x80;
            }
            String character = whole ? new String(bytes, i, length, StandardCharsets.UTF_8) : "";
            if (!whole || (length == 1 && (b < 0x20 && b != '\t' || b == 0x7F))
                    || (length == 2 && character.charAt(0) <= '\u009F')) {
                text.append(String.format("\\x%02X", b));
                i++;
            } else {
                text.append(character);
                i += length;
            }
        }
        return text.toString();
    }

    /** Runs every step in order and answers the process status: 0 when all of them worked. */
    int run() {
        if (!initialise()) {
            return 1;
        }
        try {
            registerForEvents();
            startEventDelivery();
            raiseEvents();
            showVersion();
            sendOrdinaryCommand();
            showHostInformation();
            sendDirectCommand();
            requestSnapshots();
            logAlerts();
        } catch (RuntimeException e) {
            fail("stopped by " + e);
        } finally {
            stopEventDelivery();
            shutDown();
        }
        step(failed ? "the demo found a fault" : "done");
        return failed ? 1 : 0;
    }

    private boolean initialise() {
        step("quarndexInit");
        boolean ready = plugin.quarndexInit();
        System.out.println("  quarndexInit returned " + ready);
        if (!ready) {
            fail("the plug-in did not initialise; see quarndexjnidebug.txt");
            plugin.quarndexExit();
        }
        return ready;
    }

    private void registerForEvents() {
        step("event registration (command 0/1), its block at packet byte 40");
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        plugin.processNativeCommand(registration.array());
        System.out.printf("  result %s, block at 0x%08X, callback at 0x%08X%n",
                NativeCommandBuffer.resultText(registration.resultWord()), registration.aenRegistration(),
                registration.aenCallback());
        expect(registration.resultWord() == NativeCommandBuffer.RESULT_SUCCESS, "the registration failed");
    }

    private void startEventDelivery() {
        step("lending a thread to startCallbackThread, event buffer of " + EVENT_LENGTH + " bytes");
        plugin.setEventListener(event -> {
            int number = eventsDelivered.incrementAndGet();
            System.out.printf("  pluginCallback #%d: %s%n", number, SimulatorControl.Event.describe(event));
        });
        deliveryThread = new Thread(() -> plugin.startCallbackThread(new byte[EVENT_LENGTH]), "event-delivery");
        deliveryThread.setDaemon(true);
        deliveryThread.start();
    }

    private void raiseEvents() {
        int expected = EVENT_THREADS * EVENTS_PER_THREAD;
        step("the simulator raises " + expected + " events from " + EVENT_THREADS + " threads of its own");
        simulator.raiseEvents(RaiseEvents.threads(EVENT_THREADS).eventsPerThread(EVENTS_PER_THREAD)
                .eventLength(EVENT_LENGTH).eventId(EVENT_ID).categoryBits(EVENT_CATEGORY));
        expect(simulator.waitEvents(Duration.ofSeconds(WAIT_SECONDS)),
                "the simulator's threads did not finish within " + WAIT_SECONDS + " s");
        SimulatorControl.EventStatus status = simulator.eventStatus();
        System.out.printf("  raised %d, callbacks returned %d (returned 1: %d), delivered to Java %d%n",
                status.raised(), status.returned(), status.returnedOne(), eventsDelivered.get());
        expect(eventsDelivered.get() == expected, "not every event reached pluginCallback");
    }

    private void showVersion() {
        step("getVersion");
        System.out.println("  \"" + plugin.getVersion() + "\"");
    }

    private void sendOrdinaryCommand() {
        step("an ordinary command: logical-drive information (3/0) for controller 0, target 3");
        NativeCommandBuffer ldInfo = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, 384).setCtrlId(0).setTargetId(3);
        plugin.processNativeCommand(ldInfo.array());
        System.out.printf("  result %s, pData 0x%08X, target %d, sequence number %d%n",
                NativeCommandBuffer.resultText(ldInfo.resultWord()), ldInfo.pData(), ldInfo.dataByte(0),
                ldInfo.dataU16(2));
        expect(ldInfo.resultWord() == NativeCommandBuffer.RESULT_SUCCESS, "the command failed");
    }

    private void showHostInformation() {
        step("host information (command 1/60), answered by the plug-in without the library");
        NativeCommandBuffer info = NativeCommandBuffer.hostInformation();
        plugin.processNativeCommand(info.array());
        // Each text is 20 blanks, the facts and a newline, as the Java side shows them.
        System.out.print(info.osText());
        System.out.print(info.processorText());
        System.out.print(info.memoryText());
        expect(info.resultWord() == NativeCommandBuffer.RESULT_SUCCESS, "the result word was written");
    }

    private void sendDirectCommand() {
        int opcode = 0x02010000;
        int xferLength = 8;
        step(String.format("a direct command (6/3), opcode 0x%08X, %d transfer bytes behind its frame", opcode,
                xferLength));
        NativeCommandBuffer direct = NativeCommandBuffer.directCommand(opcode, xferLength);
        plugin.processNativeCommand(direct.array());
        System.out.printf("  result %s, dataSize %d, pXferData 0x%08X (array byte 76), answer %s%n",
                NativeCommandBuffer.resultText(direct.resultWord()), direct.dataSize(), direct.pXferData(),
                LittleEndian.hex(direct.array(), NativeCommandBuffer.XFER_DATA, xferLength));
        expect(direct.resultWord() == NativeCommandBuffer.RESULT_SUCCESS, "the direct command failed");
        expect(direct.pXferData() == direct.addressOfArrayByte(NativeCommandBuffer.XFER_DATA),
                "pXferData does not point behind the frame");
    }

    private void requestSnapshots() {
        int[] targets = {1, 2, 5};
        step("a snapshot request for logical drives " + Arrays.toString(targets) + " on controller 0");
        NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(0, targets);
        byte[] before = request.array().clone();
        plugin.processNativeCommand(request.array());
        expect(Arrays.equals(before, request.array()), "the snapshot request's array changed");
        List<SimulatorControl.Snapshot> created = simulator.snapshots();
        System.out.println("  the controller created " + created.size() + " snapshots:");
        for (SimulatorControl.Snapshot snapshot : created) {
            System.out.printf("    controller %d, target %d, sequence number %d: %s%n", snapshot.ctrlId(),
                    snapshot.targetId(), snapshot.sequenceNumber(), snapshot.name());
        }
        expect(created.size() == targets.length, "not every drive got its snapshot");
    }

    /** An alert of the demo: the event the simulator raises for it, its text and severity. */
    private record Alert(int severity, String eventType, int eventId, int categoryBits, String text) {}

    // One alert per row of the writer's severity table: 0, 1, 2 to 4, 5 to 255.
    private static final Alert[] ALERTS = {
        new Alert(0, "information", 2001, 0x0001, "controller 0: battery charged"),
        new Alert(1, "warning", 2002, 0x0040, "controller 0: logical drive 3 degraded"),
        new Alert(3, "error", 0x80000BAD, 0x0008, "controller 0: logical drive 3 offline"),
        new Alert(200, "warning", 2004, 0x00F0, "controller 0: fan speed out of range"),
    };

    /**
     * Raises one event per alert on the simulator, keeps a copy of each as it is delivered, and
     * hands it to systemLogWin: the writer reads the event id at bytes 20-23 and the category bits
     * at 24-25 of the simulator's event record.
     */
    private void logAlerts() {
        step("alerts into the system log: one per severity class, each from an event the simulator raised");
        List<byte[]> delivered = Collections.synchronizedList(new ArrayList<>());
        plugin.setEventListener(event -> delivered.add(event.clone()));
        for (Alert alert : ALERTS) {
            simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1)
                    .eventLength(EVENT_LENGTH).eventId(alert.eventId()).categoryBits(alert.categoryBits()));
            expect(simulator.waitEvents(Duration.ofSeconds(WAIT_SECONDS)),
                    "the simulator's thread did not finish within " + WAIT_SECONDS + " s");
        }
        if (delivered.size() != ALERTS.length) {
            fail("only " + delivered.size() + " of " + ALERTS.length + " events were delivered");
            return;
        }
        for (int i = 0; i < ALERTS.length; i++) {
            Alert alert = ALERTS[i];
            byte[] event = delivered.get(i);
            System.out.printf("  systemLogWin severity %d (%s): event id 0x%08X, category bits 0x%04X, \"%s\"%n",
                    alert.severity(), alert.eventType(), SimulatorControl.Event.eventId(event),
                    SimulatorControl.Event.categoryBits(event), alert.text());
            plugin.systemLogWin(event, alert.text(), alert.severity());
        }
        showWhereTheAlertsLanded();
    }

    /**
     * Prints what reached the system log. scripts/demo.sh binds a datagram socket of its own,
     * points QUARNDEX_SYSLOG_SOCKET at it and names the file where its messages arrive, one per
     * line after a "ready" line; run otherwise, the alerts went to the host's system log.
     */
    private void showWhereTheAlertsLanded() {
        String file = System.getProperty("quarndex.demo.syslog");
        String socket = System.getenv().getOrDefault("QUARNDEX_SYSLOG_SOCKET", "/dev/log");
        if (file == null) {
            System.out.println("  sent to the system log at " + socket + ": look for the tag VQ_MONITOR there");
            return;
        }
        System.out.println("  arrived on " + socket + ":");
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        List<String> messages = List.of();
        while (messages.size() < ALERTS.length && System.nanoTime() - deadline < 0) {
            try {
                messages = Files.readAllLines(Path.of(file), StandardCharsets.UTF_8).stream()
                        .skip(1)  // "ready"
                        .toList();
                if (messages.size() < ALERTS.length) {
                    TimeUnit.MILLISECONDS.sleep(50);
                }
            } catch (IOException e) {
                fail("cannot read " + file + ": " + e);
                return;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            }
        }
        messages.forEach(message -> System.out.println("    " + message));
        expect(messages.size() == ALERTS.length,
                messages.size() + " of " + ALERTS.length + " alerts arrived within " + WAIT_SECONDS + " s");
    }

    private void stopEventDelivery() {
        if (deliveryThread == null) {
            return;
        }
        step("stopCallbackThread");
        plugin.stopCallbackThread();
        try {
            deliveryThread.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        System.out.println("  the delivery thread "
                + (deliveryThread.isAlive() ? "is still inside the plug-in" : "returned"));
        expect(!deliveryThread.isAlive(), "startCallbackThread did not return after the stop");
    }

    private void shutDown() {
        step("quarndexExit");
        boolean accepted = plugin.quarndexExit();
        System.out.println("  quarndexExit returned " + accepted);
        expect(accepted, "the library refused the shutdown");
    }

    private static void step(String what) {
        System.out.println();
        System.out.println("== " + what);
    }

    private void expect(boolean condition, String fault) {
        if (!condition) {
            fail(fault);
        }
    }

    private void fail(String fault) {
        failed = true;
        System.out.println("  FAULT: " + fault);
    }
}
