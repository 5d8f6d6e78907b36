package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * A stop while pluginCallback runs: that delivery completes and its library thread is let go;
 * an event that was waiting its turn is let go undelivered; then the loop ends.
 */
class EventStopDuringCallbackTest {
    private static final int BUFFER_LENGTH = SimulatorControl.MIN_EVENT_LENGTH;

    @Test
    void theDeliveryUnderWayCompletesAndTheLoopThenEnds() throws InterruptedException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        EventRecorder recorder = new EventRecorder();
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        AtomicBoolean releasedInTime = new AtomicBoolean();
        EventChecks.initialise(plugin, event -> {
            recorder.onEvent(event);
            entered.countDown();
            try {
                releasedInTime.set(release.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);

        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(BUFFER_LENGTH).eventId(51));
        assertTrue(entered.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS),
                "pluginCallback was called");
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(BUFFER_LENGTH).eventId(52));
        JvmTestSupport.awaitCondition(() -> simulator.eventStatus().raised() == 2,
                () -> "the second event never entered the callback: " + simulator.eventStatus());

        plugin.stopCallbackThread();
        assertTrue(delivery.isAlive(), "the loop is still inside pluginCallback");
        release.countDown();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the delivery under way");

        EventChecks.awaitEventsDone(simulator);
        assertTrue(releasedInTime.get(), "pluginCallback was released by the test");
        assertEquals(new EventStatus(2, 2, 2, 0), simulator.eventStatus(), "both library threads got 1");
        EventChecks.assertDeliveredOnceEach(recorder.events(), 1, 1, 51, 0, BUFFER_LENGTH);

        assertTrue(plugin.quarndexExit());
    }
}
