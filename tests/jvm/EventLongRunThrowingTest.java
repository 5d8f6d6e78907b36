package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.BitSet;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

// jvm-options: -Xmx32m -XX:+ExitOnOutOfMemoryError
/**
 * A million events through one loop whose pluginCallback throws every time, in a small heap: the
 * loop must clear each exception and let go of whatever the throw left behind (the exception
 * object, a local reference per event), or the heap runs out and the JVM ends. Every library
 * thread still gets 1, and every event still reaches Java once. Only the first throws are
 * reported with their stack traces, so the console does not take hundreds of megabytes.
 */
class EventLongRunThrowingTest {
    private static final int THREADS = 4;
    private static final int PER_THREAD = 250_000;
    private static final int BUFFER_LENGTH = 32;
    private static final Duration RUN_LIMIT = Duration.ofSeconds(400);
    private static final String CLEARED = "startCallbackThread: pluginCallback threw; the exception was cleared\n";
    private static final int FULL_REPORTS = 100;
    private static final int OUTPUT_LIMIT = 1 << 20;

    /** Counts each event once by its serial, then throws, as a faulty listener would. */
    private static final class ThrowingListener implements QuarndexPlugin.EventListener {
        private final BitSet serials = new BitSet(THREADS * PER_THREAD);
        private int count;
        private int duplicates;

        @Override
        public void onEvent(byte[] event) {
            count++;
            int serial = Event.serial(event);
            if (serial < 0 || serials.get(serial)) {
                duplicates++;
            } else {
                serials.set(serial);
            }
            throw new IllegalStateException("pluginCallback fails on purpose, event " + serial);
        }
    }

    @Test
    @Timeout(value = 500, unit = TimeUnit.SECONDS)
    void aMillionThrowingCallbacksPassThroughASmallHeap() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        ThrowingListener listener = new ThrowingListener();
        EventChecks.initialise(plugin, listener);  // called on the one delivery thread only
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);

        simulator.raiseEvents(RaiseEvents.threads(THREADS).eventsPerThread(PER_THREAD)
                .eventLength(BUFFER_LENGTH).eventId(92).categoryBits(0x0001));
        assertTrue(simulator.waitEvents(RUN_LIMIT),
                () -> "not done within " + RUN_LIMIT.toSeconds() + " s: " + simulator.eventStatus());
        int total = THREADS * PER_THREAD;
        assertEquals(new EventStatus(total, total, total, 0), simulator.eventStatus());

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertEquals(total, listener.count);
        assertEquals(0, listener.duplicates);
        assertEquals(total, listener.serials.cardinality());

        // Reported in full for the first throws only, then counted: the console stays small.
        String output = JvmTestSupport.readOwnOutput();
        assertEquals(FULL_REPORTS, occurrences(output, CLEARED), "throws reported in full");
        assertEquals(FULL_REPORTS, occurrences(output, "Exception in thread"), "stack traces printed");
        assertTrue(output.contains("pluginCallback has thrown " + total + " times\n"), "the count so far");
        assertTrue(output.length() < OUTPUT_LIMIT, () -> "console output of " + output.length() + " bytes");
        assertTrue(plugin.quarndexExit());
    }

    private static int occurrences(String text, String part) {
        int count = 0;
        for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.length())) {
            count++;
        }
        return count;
    }
}
