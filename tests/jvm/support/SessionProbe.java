package jvmtests;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import plugins.support.NativeCommandBuffer;
import plugins.support.QuarndexSession;
import plugins.support.QuarndexSessionException;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * The program a child JVM runs for QuarndexSessionTest: one scenario of a QuarndexSession's life,
 * named by its argument, each step reported as a line "probe NAME=RESULT". A process of its own
 * for each, since the stop of the event delivery lasts for the process.
 */
public final class SessionProbe {
    private static final int EVENT_LENGTH = 48;
    private static final Duration PATIENCE = JvmTestSupport.PATIENCE;
    private static final int THROWING_EVENT_ID = 666;

    private SessionProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "lifecycle" -> lifecycle();
            case "throwing-listener" -> throwingListener();
            case "close-in-listener" -> closeInListener();
            case "close-timeout" -> closeTimeout();
            case "sessions-after-a-stop" -> sessionsAfterAStop();
            case "no-library" -> noLibrary();
            case "exit-refused" -> exitRefused();
            case "closes-at-once" -> closesAtOnce();
            default -> throw new IllegalArgumentException("unknown scenario " + args[0]);
        }
    }

    /** Open, a command against the simulator, events on the named thread, close, close again. */
    private static void lifecycle() throws QuarndexSessionException {
        EventThreads recorder = new EventThreads();
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, recorder);
        report("event-thread", eventThread().isPresent());
        register(session);
        NativeCommandBuffer ldInfo = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, 384).setCtrlId(0).setTargetId(3);
        report("ld-info", session.send(ldInfo) + " target " + ldInfo.dataByte(0) + " sequence " + ldInfo.dataU16(2));
        SimulatorControl simulator = new SimulatorControl(session);
        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(10).eventLength(EVENT_LENGTH).eventId(5));
        report("raised", simulator.waitEvents(PATIENCE) + " " + simulator.eventStatus());
        report("delivered", recorder.count() + " on " + recorder.threads() + ", event ids " + recorder.eventIds());
        session.close();
        report("close", "ok");
        report("event-thread-after-close", eventThread().isPresent());
        report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
        session.close();
        report("close-again", "ok");
    }

    /** A listener that throws for three events: delivery goes on, close reports it once. */
    private static void throwingListener() throws QuarndexSessionException {
        EventThreads recorder = new EventThreads();
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, event -> {
            recorder.onEvent(event);
            if (Event.eventId(event) == THROWING_EVENT_ID) {
                throw new IllegalStateException("the listener fails on purpose, serial " + Event.serial(event));
            }
        });
        register(session);
        SimulatorControl simulator = new SimulatorControl(session);
        RaiseEvents three = RaiseEvents.threads(1).eventsPerThread(3).eventLength(EVENT_LENGTH);
        simulator.raiseEvents(three.eventId(THROWING_EVENT_ID));
        simulator.waitEvents(PATIENCE);
        simulator.raiseEvents(three.eventId(7));
        report("raised", simulator.waitEvents(PATIENCE) + " " + simulator.eventStatus());
        report("delivered", recorder.count() + ", event ids " + recorder.eventIds());
        try {
            session.close();
            report("close", "ok");
        } catch (QuarndexSessionException e) {
            report("close", e.getMessage());
            report("close-cause", e.getCause());
        }
        report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
        report("close-again", attempt(session::close));
    }

    /** The listener closes its own session at the first event. */
    private static void closeInListener() throws QuarndexSessionException, InterruptedException {
        AtomicReference<QuarndexSession> self = new AtomicReference<>();
        CountDownLatch closed = new CountDownLatch(1);
        EventThreads recorder = new EventThreads();
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, event -> {
            recorder.onEvent(event);
            if (closed.getCount() > 0) {
                self.get().close();
                report("close-in-listener", "returned on " + Thread.currentThread().getName());
                closed.countDown();
            }
        });
        self.set(session);
        register(session);
        Thread eventThread = eventThread().orElseThrow();
        new SimulatorControl(session).raiseEvents(
                RaiseEvents.threads(1).eventsPerThread(5).eventLength(EVENT_LENGTH).eventId(9));
        report("listener-closed", closed.await(PATIENCE.toMillis(), TimeUnit.MILLISECONDS));
        eventThread.join(PATIENCE.toMillis());
        report("event-thread-ended", !eventThread.isAlive());
        report("delivered", recorder.count());
        report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
        session.close();
        report("close-again", "ok");
    }

    /** A listener still handling an event when the close's time runs out. */
    private static void closeTimeout() throws QuarndexSessionException, InterruptedException {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, event -> {
            entered.countDown();
            release.await(PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
        }, Duration.ofMillis(300));
        register(session);
        SimulatorControl simulator = new SimulatorControl(session);
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(EVENT_LENGTH));
        report("entered", entered.await(PATIENCE.toMillis(), TimeUnit.MILLISECONDS));
        try {
            session.close();
            report("close", "ok");
        } catch (QuarndexSessionException e) {
            report("close", e.getMessage());
        }
        report("send-while-closing", session.send(NativeCommandBuffer.command(9, 7, 4)));
        release.countDown();
        session.close();
        report("close-again", "ok");
        report("event-thread-after-close", eventThread().isPresent());
        report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
    }

    /** What the stop's permanence means for the sessions after the first. */
    private static void sessionsAfterAStop() throws QuarndexSessionException, InterruptedException {
        EventThreads first = new EventThreads();
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, first);
        register(session);
        raiseThree(session, 11);
        report("first-delivered", first.count());
        session.close();

        EventThreads second = new EventThreads();
        QuarndexSession again = QuarndexSession.open(EVENT_LENGTH, second);
        report("second-open", "ok");
        Optional<Thread> secondThread = eventThread();
        if (secondThread.isPresent()) {
            secondThread.get().join(PATIENCE.toMillis());
        }
        report("second-event-thread-ended", secondThread.map(thread -> !thread.isAlive()).orElse(true));
        register(again);
        report("second-raised", raiseThree(again, 12));
        report("second-delivered", second.count());
        again.close();
        report("second-close", "ok");

        report("third-open", attempt(() -> QuarndexSession.open(EVENT_LENGTH, event -> {}).close()));
    }

    /** Raises three events and answers what the simulator saw of them. */
    private static String raiseThree(QuarndexSession session, int eventId) {
        SimulatorControl simulator = new SimulatorControl(session);
        SimulatorControl.EventStatus before = simulator.eventStatus();
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(3).eventLength(EVENT_LENGTH).eventId(eventId));
        boolean done = simulator.waitEvents(PATIENCE);
        SimulatorControl.EventStatus now = simulator.eventStatus();
        return (done ? "done" : "not done") + ", returned 1: " + (now.returnedOne() - before.returnedOne());
    }

    /**
     * A storage library that refuses its shutdown (the scenario's result.shutdown): the close
     * says so, the session is closed all the same, and a later close reports the same.
     */
    private static void exitRefused() throws QuarndexSessionException {
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, event -> {});
        register(session);
        try {
            session.close();
            report("close", "ok");
        } catch (QuarndexSessionException e) {
            report("close", e.reason() + " closed=" + e.reason().sessionClosed() + ": " + e.getMessage());
        }
        report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
        report("close-again", attempt(session::close));
    }

    /**
     * Eight threads and a shutdown hook close the session at the same moment, while the JVM ends
     * (System.exit runs the hook): one close shuts the plug-in down, every other waits for it
     * and reports its outcome, and the hook returns only then. The hook reports for all.
     */
    private static void closesAtOnce() throws QuarndexSessionException, InterruptedException {
        EventThreads recorder = new EventThreads();
        QuarndexSession session = QuarndexSession.open(EVENT_LENGTH, recorder);
        register(session);
        SimulatorControl simulator = new SimulatorControl(session);
        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(5).eventLength(EVENT_LENGTH).eventId(5));
        report("raised", simulator.waitEvents(PATIENCE) + " delivered " + recorder.count());
        CountDownLatch start = new CountDownLatch(1);
        List<String> outcomes = Collections.synchronizedList(new ArrayList<>());
        List<Thread> closers = new ArrayList<>();
        for (int i = 0; i < 8; i++) {
            Thread closer = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                outcomes.add(attempt(session::close));
            }, "closer-" + i);
            closer.start();
            closers.add(closer);
        }
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            start.countDown();
            String own = attempt(session::close);
            for (Thread closer : closers) {
                try {
                    closer.join(PATIENCE.toMillis());
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            report("hook", own);
            report("closers", outcomes.size() + " " + new TreeSet<>(outcomes));
            report("event-thread-after-close", eventThread().isPresent());
            report("send-after-close", attempt(() -> session.send(NativeCommandBuffer.command(9, 7, 4))));
            System.out.flush();
        }, "closing-hook"));
        System.exit(0);
    }

    private static void noLibrary() {
        report("open", attempt(() -> QuarndexSession.open(EVENT_LENGTH, event -> {}).close()));
        report("event-thread", eventThread().isPresent());
    }

    private static void register(QuarndexSession session) {
        report("register", session.send(NativeCommandBuffer.eventRegistration(40)));
    }

    /** The session's event thread, while it runs. */
    private static Optional<Thread> eventThread() {
        return Thread.getAllStackTraces().keySet().stream()
                .filter(thread -> thread.getName().equals(QuarndexSession.EVENT_THREAD_NAME))
                .findFirst();
    }

    @FunctionalInterface
    private interface Attempt {
        void run() throws Exception;
    }

    /** "ok", or the class and message of what the attempt threw. */
    private static String attempt(Attempt attempt) {
        try {
            attempt.run();
            return "ok";
        } catch (QuarndexSessionException e) {
            return e.getClass().getSimpleName() + " " + e.reason() + ": " + e.getMessage();
        } catch (Exception e) {
            return e.getClass().getSimpleName() + ": " + e.getMessage();
        }
    }

    private static void report(String step, Object result) {
        System.out.println("probe " + step + "=" + result);
    }

    /** Counts the events and notes the threads they came on and their ids. */
    private static final class EventThreads implements QuarndexSession.Listener {
        private final TreeSet<String> threads = new TreeSet<>();
        private final TreeSet<Integer> eventIds = new TreeSet<>();
        private int count;

        @Override
        public synchronized void onEvent(byte[] event) {
            count++;
            threads.add(Thread.currentThread().getName());
            eventIds.add(Event.eventId(event));
        }

        synchronized int count() {
            return count;
        }

        synchronized List<String> threads() {
            return List.copyOf(threads);
        }

        synchronized List<Integer> eventIds() {
            return List.copyOf(eventIds);
        }
    }
}
