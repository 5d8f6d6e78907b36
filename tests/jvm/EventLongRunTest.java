package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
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
 * A million events through one loop in a small heap: a delivery that leaked a local reference or
 * an array copy per event would exhaust it and end the JVM. The listener checks every event
 * without allocating.
 */
class EventLongRunTest {
    private static final int THREADS = 4;
    private static final int PER_THREAD = 250_000;
    private static final int BUFFER_LENGTH = 32;
    private static final int EVENT_ID = 91;
    private static final Duration RUN_LIMIT = Duration.ofSeconds(400);

    /** Checks each event as it comes; keeps the first fault. */
    private static final class Checker {
        private final BitSet serials = new BitSet(THREADS * PER_THREAD);
        private final int[] nextSequence = new int[THREADS];
        private int count;
        private volatile String fault;

        void onEvent(byte[] event) {
            count++;
            if (fault != null) {
                return;
            }
            int thread = Event.threadIndex(event);
            int serial = Event.serial(event);
            if (event.length != BUFFER_LENGTH || thread < 0 || thread >= THREADS
                    || Event.sequence(event) != nextSequence[thread]++ || Event.eventId(event) != EVENT_ID
                    || serial < 0 || serials.get(serial)) {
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

    @Test
    @Timeout(value = 500, unit = TimeUnit.SECONDS)
    void aMillionEventsPassThroughASmallHeap() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        Checker checker = new Checker();
        EventChecks.initialise(plugin, checker::onEvent);  // called on the one delivery thread only
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);

        simulator.raiseEvents(RaiseEvents.threads(THREADS).eventsPerThread(PER_THREAD)
                .eventLength(BUFFER_LENGTH).eventId(EVENT_ID).categoryBits(0x0001));
        assertTrue(simulator.waitEvents(RUN_LIMIT),
                () -> "not done within " + RUN_LIMIT.toSeconds() + " s: " + simulator.eventStatus());
        int total = THREADS * PER_THREAD;
        assertEquals(new EventStatus(total, total, total, 0), simulator.eventStatus());

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertNull(checker.fault);
        assertEquals(total, checker.count);
        assertEquals(total, checker.serials.cardinality());
        assertTrue(plugin.quarndexExit());
    }
}
