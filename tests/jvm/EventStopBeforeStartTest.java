package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/** A stop before any loop: no loop will run in this process, so no event may be kept waiting. */
class EventStopBeforeStartTest {
    private static final int BUFFER_LENGTH = 32;

    @Test
    void aStopBeforeTheLoopLetsWaitingAndLaterEventsGoAndTheLoopReturnsAtOnce() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventRecorder recorder = new EventRecorder();
        EventChecks.initialise(plugin, recorder);

        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(BUFFER_LENGTH).eventId(61));
        JvmTestSupport.awaitCondition(() -> simulator.eventStatus().raised() == 1,
                () -> "the event never entered the callback: " + simulator.eventStatus());

        plugin.stopCallbackThread();
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(1, 1, 1, 0), simulator.eventStatus(), "the waiting event was let go");

        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after an earlier stop");

        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(20).eventLength(BUFFER_LENGTH).eventId(62));
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(41, 41, 41, 0), simulator.eventStatus());
        assertEquals(0, recorder.count(), "nothing is delivered");

        assertTrue(plugin.quarndexExit());
    }
}
