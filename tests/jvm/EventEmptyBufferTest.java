package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * With an event buffer of length 0, pluginCallback still gets a call, with the empty array, also
 * for an event that the library raised with a null pointer: there is nothing to copy either way.
 */
class EventEmptyBufferTest {
    @Test
    void everyEventCallsPluginCallbackWithTheEmptyArray() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventRecorder recorder = new EventRecorder();
        EventChecks.initialise(plugin, recorder);
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[0]);

        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(10)
                .eventLength(SimulatorControl.MIN_EVENT_LENGTH).eventId(71));
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(20, 20, 20, 0), simulator.eventStatus());
        assertEquals(20, recorder.count());
        recorder.events().forEach(event -> assertEquals(0, event.length));

        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(5).withNoData());
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(30, 30, 30, 0), simulator.eventStatus());
        assertEquals(30, recorder.count());
        recorder.events().forEach(event -> assertEquals(0, event.length));

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertTrue(plugin.quarndexExit());
    }
}
