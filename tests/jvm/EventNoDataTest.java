package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * Events that the library raises with a null pointer, with an event buffer that expects bytes:
 * each is dropped with a console line instead of being copied from nowhere, its library thread
 * answers 1 at once, and the events after it and the stop go on as ever.
 */
class EventNoDataTest {
    private static final int BUFFER_LENGTH = 32;
    private static final String DROPPED =
            "startCallbackThread: the storage library raised an event with no data; event dropped\n";

    @Test
    void aNullEventIsDroppedWithALineAndNothingWaitsBehindIt() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventRecorder recorder = new EventRecorder();
        EventChecks.initialise(plugin, recorder);
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        int outputBefore = JvmTestSupport.readOwnOutput().length();

        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(3).withNoData());
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(6, 6, 6, 0), simulator.eventStatus());
        assertEquals(0, recorder.count(), "pluginCallback is not called with the previous event's bytes");
        String output = JvmTestSupport.readOwnOutput().substring(outputBefore);
        assertEquals(6, output.split(DROPPED, -1).length - 1, output);

        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(4)
                .eventLength(SimulatorControl.MIN_EVENT_LENGTH + 6).eventId(77).categoryBits(0x10));
        EventChecks.awaitEventsDone(simulator);
        EventChecks.assertDeliveredOnceEach(recorder.events(), 1, 4, 77, 0x10, BUFFER_LENGTH);

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertTrue(plugin.quarndexExit());
    }
}
