package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.HashSet;
import java.util.List;
import java.util.Set;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;

/** The opening and the checks the event tests share. */
final class EventChecks {
    private EventChecks() {}

    /** Initialises the plug-in, registers for events and hands the events to the listener. */
    static void initialise(QuarndexPlugin plugin, QuarndexPlugin.EventListener listener) {
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        register(plugin);
        plugin.setEventListener(listener);
    }

    private static void register(QuarndexPlugin plugin) {
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        assertTrue(plugin.processNativeCommand(registration.array()));
        assertEquals(0, registration.resultWord(), "the simulator accepts the registration");
    }

    /** The difference of two event counters. */
    static SimulatorControl.EventStatus since(SimulatorControl.EventStatus before, SimulatorControl.EventStatus now) {
        return new SimulatorControl.EventStatus(now.raised() - before.raised(), now.returned() - before.returned(),
                now.returnedOne() - before.returnedOne(), now.activeThreads());
    }

    static void awaitEventsDone(SimulatorControl simulator) {
        assertTrue(simulator.waitEvents(JvmTestSupport.PATIENCE),
                () -> "the simulator's raising threads did not finish: " + simulator.eventStatus());
    }

    /**
     * Every one of {@code threads} x {@code perThread} events arrived once, in its thread's order,
     * as the first {@code bufferLength} bytes of what the simulator raised.
     */
    static void assertDeliveredOnceEach(List<byte[]> delivered, int threads, int perThread, int eventId,
            int categoryBits, int bufferLength) {
        assertEquals(threads * perThread, delivered.size(), "events delivered");
        int[] nextSequence = new int[threads];
        Set<Integer> serials = new HashSet<>();
        for (byte[] event : delivered) {
            assertEquals(bufferLength, event.length);
            int thread = Event.threadIndex(event);
            assertTrue(thread >= 0 && thread < threads, () -> "thread index of " + Event.describe(event));
            assertEquals(nextSequence[thread]++, Event.sequence(event), () -> "order of " + Event.describe(event));
            assertTrue(serials.add(Event.serial(event)), () -> "delivered twice: " + Event.describe(event));
            byte[] expected = Event.expected(thread, Event.sequence(event), Event.serial(event), eventId,
                    categoryBits, bufferLength);
            assertArrayEquals(expected, event, () -> "bytes of " + Event.describe(event));
        }
    }
}
