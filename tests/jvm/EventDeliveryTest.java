package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.QuarndexPlugin;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * Events raised on the simulator's own threads reach pluginCallback on the thread lent to the
 * plug-in, while the loop runs. One loop serves the whole class; it is stopped at the end.
 */
class EventDeliveryTest {
    private static final int BUFFER_LENGTH = 48;
    private static final int THROWING_EVENT_ID = 666;

    private static final QuarndexPlugin plugin = new QuarndexPlugin();
    private static final SimulatorControl simulator = new SimulatorControl(plugin);
    private static final EventRecorder recorder = new EventRecorder();
    private static Thread delivery;

    @BeforeAll
    static void startLoop() {
        EventChecks.initialise(plugin, event -> {
            recorder.onEvent(event);
            if (Event.eventId(event) == THROWING_EVENT_ID) {
                throw new IllegalStateException("pluginCallback fails on purpose");
            }
        });
        delivery = JvmTestSupport.startDelivery(plugin, new byte[BUFFER_LENGTH]);
    }

    @AfterAll
    static void stopLoop() {
        int delivered = recorder.count();
        plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertEquals(delivered, recorder.count(), "the stop is no event");
        assertTrue(plugin.quarndexExit());
    }

    @BeforeEach
    void forgetEarlierEvents() {
        recorder.clear();
    }

    static Stream<Arguments> raisings() {
        return Stream.of(
                Arguments.of("one thread", 1, 50, BUFFER_LENGTH),
                Arguments.of("two threads at once", 2, 200, BUFFER_LENGTH),
                Arguments.of("four threads, events longer than the buffer", 4, 25, 200));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("raisings")
    void everyEventArrivesOnceWithItsOwnBytes(String name, int threads, int perThread, int eventLength) {
        SimulatorControl.EventStatus before = simulator.eventStatus();
        int eventId = 100 + threads;
        simulator.raiseEvents(RaiseEvents.threads(threads).eventsPerThread(perThread)
                .eventLength(eventLength).eventId(eventId).categoryBits(0x0012));
        EventChecks.awaitEventsDone(simulator);

        SimulatorControl.EventStatus raised = EventChecks.since(before, simulator.eventStatus());
        assertEquals(new SimulatorControl.EventStatus(threads * perThread, threads * perThread, threads * perThread, 0),
                raised, "each callback returned 1");
        EventChecks.assertDeliveredOnceEach(recorder.events(), threads, perThread, eventId, 0x0012, BUFFER_LENGTH);
    }

    /** A Java exception from pluginCallback is cleared; the loop goes on with the next event. */
    @Test
    void theLoopOutlivesAThrowingPluginCallback() {
        SimulatorControl.EventStatus before = simulator.eventStatus();
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(3)
                .eventLength(BUFFER_LENGTH).eventId(THROWING_EVENT_ID));
        EventChecks.awaitEventsDone(simulator);
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(3).eventLength(BUFFER_LENGTH).eventId(7));
        EventChecks.awaitEventsDone(simulator);

        assertEquals(new SimulatorControl.EventStatus(6, 6, 6, 0), EventChecks.since(before, simulator.eventStatus()));
        List<byte[]> delivered = recorder.events();
        EventChecks.assertDeliveredOnceEach(delivered.subList(0, 3), 1, 3, THROWING_EVENT_ID, 0, BUFFER_LENGTH);
        EventChecks.assertDeliveredOnceEach(delivered.subList(3, 6), 1, 3, 7, 0, BUFFER_LENGTH);
    }
}
