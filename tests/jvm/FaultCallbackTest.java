package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * Faults around the delivery loop and the library calls beside it: a library call that takes a
 * second while other threads' commands and events go on, and a pluginCallback that blocks,
 * sleeps, calls back into the plug-in, throws, or stops the loop from inside. One loop serves the
 * class; its last test stops it from inside pluginCallback. No wait is unbounded, so a deadlock
 * fails its test instead of hanging the run.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class FaultCallbackTest {
    private static final int BUFFER_LENGTH = 40;
    private static final int DELAY_MS = 1000;
    private static final String VERSION = "1.14 Quarndex Version QXSIM-2.5.0.112";
    private static final String CLEARED = "startCallbackThread: pluginCallback threw; the exception was cleared\n";

    @RegisterExtension
    static final CommandSession session = new CommandSession();

    private static final EventRecorder recorder = new EventRecorder();
    // What pluginCallback does with each event beyond recording it; set by each test.
    private static volatile Consumer<byte[]> behaviour = event -> {};
    private static Thread delivery;

    @BeforeAll
    static void startLoop() {
        NativeCommandBuffer registration = session.send(NativeCommandBuffer.eventRegistration(40));
        assertEquals(0, registration.resultWord(), "the simulator accepts the registration");
        session.plugin.setEventListener(event -> {
            recorder.onEvent(event);
            behaviour.accept(event);
        });
        delivery = JvmTestSupport.startDelivery(session.plugin, new byte[BUFFER_LENGTH]);
    }

    @AfterAll
    static void loopHasEnded() {
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
    }

    @BeforeEach
    void plainDelivery() {
        behaviour = event -> {};
        recorder.clear();
    }

    private static NativeCommandBuffer fastCommand() {
        return NativeCommandBuffer.command(9, 8, 4);
    }

    private static Thread started(String name, Runnable body) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    /** Raises events and waits until every raising thread is done; answers what they saw. */
    private static EventStatus raiseAndAwait(int threads, int perThread, int eventId) {
        EventStatus before = session.simulator.eventStatus();
        session.simulator.raiseEvents(RaiseEvents.threads(threads).eventsPerThread(perThread)
                .eventLength(BUFFER_LENGTH).eventId(eventId));
        EventChecks.awaitEventsDone(session.simulator);
        return EventChecks.since(before, session.simulator.eventStatus());
    }

    static Stream<Arguments> slowCalls() {
        return Stream.of(
                Arguments.of("ordinary command", "delay.9.7", (Runnable) () ->
                        assertEquals(0, session.send(NativeCommandBuffer.command(9, 7, 4)).resultWord())),
                Arguments.of("version query", "delay.0.4",
                        (Runnable) () -> assertEquals(VERSION, session.plugin.getVersion())),
                Arguments.of("snapshot request", "delay.3.0",
                        (Runnable) () -> session.send(NativeCommandBuffer.snapshotRequest(0, 1))));
    }

    /**
     * Nothing serialises the library calls: while one call is held inside the library for a
     * second, 40 commands on four other threads and 20 events all complete. Shown by counts taken
     * when the slow call comes back.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("slowCalls")
    void aSlowLibraryCallHoldsUpNoOtherCall(String name, String delayKey, Runnable slowCall) {
        session.simulator.configure(delayKey + "=" + DELAY_MS + "\n");
        AtomicInteger fastDone = new AtomicInteger();
        int[] seenWhenSlowReturned = new int[2];
        AtomicReference<Throwable> slowFailure = new AtomicReference<>();
        Thread slow = started("slow-call", () -> {
            try {
                slowCall.run();
            } catch (Throwable t) {
                slowFailure.set(t);
            }
            seenWhenSlowReturned[0] = fastDone.get();
            seenWhenSlowReturned[1] = recorder.count();
        });
        JvmTestSupport.awaitCondition(() -> session.simulator.recordCount() >= 1,
                () -> "the slow call never reached the library");

        List<Thread> fast = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            fast.add(started("fast-" + t, () -> {
                for (int i = 0; i < 10; i++) {
                    if (session.send(fastCommand()).resultWord() == 0) {
                        fastDone.incrementAndGet();
                    }
                }
            }));
        }
        fast.forEach(thread -> JvmTestSupport.joinOrFail(thread, thread.getName()));
        assertEquals(new EventStatus(20, 20, 20, 0), raiseAndAwait(2, 10, 31));

        JvmTestSupport.joinOrFail(slow, "the slow call");
        assertNull(slowFailure.get(), () -> "the slow call failed: " + slowFailure.get());
        assertEquals(40, seenWhenSlowReturned[0], "fast commands done while the slow call was inside");
        assertEquals(20, seenWhenSlowReturned[1], "events delivered while the slow call was inside");
        EventChecks.assertDeliveredOnceEach(recorder.events(), 2, 10, 31, 0, BUFFER_LENGTH);
    }

    /**
     * While pluginCallback is held, the library's event threads wait, but commands and version
     * queries on other threads go on; released, the held event and the ones queued behind it
     * are delivered in turn.
     */
    @Test
    void aBlockedPluginCallbackHoldsUpEventsOnly() throws InterruptedException {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        behaviour = event -> {
            entered.countDown();
            try {
                release.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        };
        EventStatus before = session.simulator.eventStatus();
        session.simulator.raiseEvents(RaiseEvents.threads(3).eventsPerThread(2)
                .eventLength(BUFFER_LENGTH).eventId(32));
        assertTrue(entered.await(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS), "pluginCallback runs");

        for (int i = 0; i < 20; i++) {
            assertEquals(0, session.send(fastCommand()).resultWord());
            assertEquals(VERSION, session.plugin.getVersion());
        }
        EventStatus during = EventChecks.since(before, session.simulator.eventStatus());
        assertEquals(0, during.returned(), "no event thread left while pluginCallback was held");
        assertEquals(1, recorder.count());

        behaviour = event -> {};
        release.countDown();
        EventChecks.awaitEventsDone(session.simulator);
        assertEquals(new EventStatus(6, 6, 6, 0), EventChecks.since(before, session.simulator.eventStatus()));
        EventChecks.assertDeliveredOnceEach(recorder.events(), 3, 2, 32, 0, BUFFER_LENGTH);
    }

    @Test
    void aSleepingPluginCallbackStillGetsEveryEvent() {
        behaviour = event -> {
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        };
        assertEquals(new EventStatus(20, 20, 20, 0), raiseAndAwait(2, 10, 33));
        EventChecks.assertDeliveredOnceEach(recorder.events(), 2, 10, 33, 0, BUFFER_LENGTH);
    }

    /**
     * From inside pluginCallback: the version, an ordinary command, a control command, the event
     * handed to the log as it came, events raised anew (they queue behind the one being
     * delivered), and a second startCallbackThread, which returns at once as one loop is running.
     * Nothing deadlocks and every event arrives.
     */
    @Test
    void pluginCallbackMayCallBackIntoThePlugin() {
        List<String> answers = Collections.synchronizedList(new ArrayList<>());
        AtomicInteger first = new AtomicInteger();
        behaviour = event -> {
            if (Event.eventId(event) != 34) {
                return;  // the events raised from here
            }
            answers.add(session.plugin.getVersion());
            NativeCommandBuffer command = fastCommand();
            answers.add(session.plugin.processNativeCommand(command.array()) + " " + command.resultWord());
            answers.add("raising " + (session.simulator.eventStatus().activeThreads() > 0));
            byte[] before = event.clone();
            session.plugin.systemLogWin(event, "event from inside pluginCallback", 2);  // straight to the log
            answers.add(Arrays.equals(before, event) ? "event unchanged" : "event changed by the log");
            if (first.getAndIncrement() == 0) {
                session.simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(5)
                        .eventLength(BUFFER_LENGTH).eventId(35));
                session.plugin.startCallbackThread(new byte[8]);
                answers.add("nested loop returned");
            }
        };
        EventStatus before = session.simulator.eventStatus();
        session.simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(3)
                .eventLength(BUFFER_LENGTH).eventId(34));
        JvmTestSupport.awaitCondition(() -> recorder.count() == 8, () -> recorder.count() + " of 8 events delivered");
        EventChecks.awaitEventsDone(session.simulator);

        assertEquals(new EventStatus(8, 8, 8, 0), EventChecks.since(before, session.simulator.eventStatus()));
        List<String> once = List.of(VERSION, "true 0", "raising true", "event unchanged");
        List<String> expected = new ArrayList<>(once);
        expected.add("nested loop returned");
        expected.addAll(once);
        expected.addAll(once);
        assertEquals(expected, answers);
        List<byte[]> events = recorder.events();
        EventChecks.assertDeliveredOnceEach(events.stream().filter(e -> Event.eventId(e) == 34).toList(),
                1, 3, 34, 0, BUFFER_LENGTH);
        EventChecks.assertDeliveredOnceEach(events.stream().filter(e -> Event.eventId(e) == 35).toList(),
                1, 5, 35, 0, BUFFER_LENGTH);
        assertTrue(JvmTestSupport.readOwnOutput().contains("startCallbackThread: a delivery loop is already running\n"),
                JvmTestSupport.readOwnOutput());
    }

    static Stream<Arguments> throwingCallbacks() {
        return Stream.of(
                Arguments.of("runtime exception", (Runnable) () -> {
                    throw new IllegalStateException("pluginCallback fails on purpose");
                }),
                Arguments.of("error", (Runnable) () -> {
                    throw new AssertionError("pluginCallback fails on purpose");
                }),
                Arguments.of("out of memory", (Runnable) () -> {
                    byte[] tooLarge = new byte[Integer.MAX_VALUE];  // beyond the VM's limit: thrown at once
                    tooLarge[0] = 1;
                }),
                Arguments.of("stack overflow", (Runnable) FaultCallbackTest::recurseForever),
                Arguments.of("after calling into the plug-in", (Runnable) () -> {
                    session.plugin.getVersion();
                    session.send(fastCommand());
                    throw new IllegalStateException("pluginCallback fails after its calls");
                }));
    }

    private static int depth;

    private static void recurseForever() {
        depth++;
        recurseForever();
    }

    /** Whatever pluginCallback throws is cleared and said; the next events are delivered. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("throwingCallbacks")
    void aThrowingPluginCallbackLosesNoEvent(String name, Runnable thrower) {
        behaviour = event -> {
            if (Event.eventId(event) == 36) {
                thrower.run();
            }
        };
        int clearedBefore = occurrences(JvmTestSupport.readOwnOutput(), CLEARED);
        assertEquals(new EventStatus(3, 3, 3, 0), raiseAndAwait(1, 3, 36));
        assertEquals(new EventStatus(3, 3, 3, 0), raiseAndAwait(1, 3, 37));

        List<byte[]> events = recorder.events();
        EventChecks.assertDeliveredOnceEach(events.subList(0, 3), 1, 3, 36, 0, BUFFER_LENGTH);
        EventChecks.assertDeliveredOnceEach(events.subList(3, 6), 1, 3, 37, 0, BUFFER_LENGTH);
        assertEquals(3, occurrences(JvmTestSupport.readOwnOutput(), CLEARED) - clearedBefore);
    }

    private static int occurrences(String text, String part) {
        int count = 0;
        for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.length())) {
            count++;
        }
        return count;
    }

    /**
     * A stop from inside pluginCallback, on the delivery thread itself: that delivery completes,
     * the loop ends, and every later event is let go with 1 and delivered to no one.
     */
    @Test
    @Order(Integer.MAX_VALUE)
    void aStopFromInsidePluginCallbackEndsTheLoop() {
        behaviour = event -> session.plugin.stopCallbackThread();
        assertEquals(new EventStatus(1, 1, 1, 0), raiseAndAwait(1, 1, 38));
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after a stop from inside pluginCallback");

        assertEquals(new EventStatus(10, 10, 10, 0), raiseAndAwait(2, 5, 39));
        assertEquals(1, recorder.count(), "only the event under way was delivered");
        assertTrue(session.send(fastCommand()).resultWord() == 0, "commands go on after the stop");
    }
}
