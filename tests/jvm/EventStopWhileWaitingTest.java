package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/** An event raised before the loop waits for it; a stop while the loop waits ends it for good. */
class EventStopWhileWaitingTest {
    private static final int BUFFER_LENGTH = 32;

    @Test
    void anEarlyEventIsDeliveredWhenTheLoopStartsAndAStopWhileWaitingEndsTheLoop() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventRecorder recorder = new EventRecorder();
        EventChecks.initialise(plugin, recorder);

        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1)
                .eventLength(BUFFER_LENGTH).eventId(41).categoryBits(0x0001));
        JvmTestSupport.awaitCondition(() -> simulator.eventStatus().raised() == 1,
                () -> "the early event never entered the callback: " + simulator.eventStatus());
        assertEquals(0, simulator.eventStatus().returned(), "the library's thread waits until a loop takes the event");

        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(1, 1, 1, 0), simulator.eventStatus());
        EventChecks.assertDeliveredOnceEach(recorder.events(), 1, 1, 41, 0x0001, BUFFER_LENGTH);

        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after a stop while it waited");
        assertEquals(1, recorder.count(), "pluginCallback is not called for the stop");

        // Nobody delivers any more: the library's threads must not be kept waiting.
        EventStatus before = simulator.eventStatus();
        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(50).eventLength(BUFFER_LENGTH).eventId(42));
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(100, 100, 100, 0), EventChecks.since(before, simulator.eventStatus()));
        assertEquals(1, recorder.count(), "no event is delivered after the stop");

        assertTrue(plugin.quarndexExit());
    }
}
