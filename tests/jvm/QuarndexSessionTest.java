package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * A QuarndexSession's life, each case in a child JVM of its own (SessionProbe), since a stop of
 * the event delivery lasts for the process: open, commands, events on the session's named thread,
 * close from outside and from the listener, a listener that throws or blocks, the sessions that
 * follow a stop, an open with no storage library, a library that refuses its shutdown, and closes
 * from many threads and a shutdown hook at once. This JVM never initialises the plug-in.
 */
class QuarndexSessionTest {
    private static final String STATUS_20 = "EventStatus[raised=20, returned=20, returnedOne=20, activeThreads=0]";
    private static final String CLOSED = "IllegalStateException: the session is closed: quarndexExit has been called";

    private static ChildJvm.Result run(String scenario) {
        return run(ChildJvm.named(scenario), scenario);
    }

    private static ChildJvm.Result run(ChildJvm.Builder child, String scenario) {
        return child.program(SessionProbe.class.getName(), scenario).run().assertClean();
    }

    @Test
    void aSessionSendsReceivesEventsOnItsNamedThreadAndClosesOnce() {
        ChildJvm.Result child = run("lifecycle");
        assertEquals(List.of(
                "event-thread=true",
                "register=0",
                "ld-info=0 target 3 sequence 103",
                "raised=true " + STATUS_20,
                "delivered=20 on [quarndex-events], event ids [5]",
                "close=ok",
                "event-thread-after-close=false",
                "send-after-close=" + CLOSED,
                "close-again=ok"), child.reports(), child.output());
    }

    /**
     * The session catches what its listener throws, so the plug-in never sees it; every event is
     * delivered, the first throw is logged, and close reports them all, a later close again.
     */
    @Test
    void aThrowingListenerLosesNoEventAndCloseReportsIt() {
        ChildJvm.Result child = run("throwing-listener");
        assertEquals(List.of(
                "register=0",
                "raised=true EventStatus[raised=6, returned=6, returnedOne=6, activeThreads=0]",
                "delivered=6, event ids [7, 666]",
                "close=the event listener threw 3 times while events were delivered; the first is the cause",
                "close-cause=java.lang.IllegalStateException: the listener fails on purpose, serial 0",
                "send-after-close=" + CLOSED,
                "close-again=QuarndexSessionException LISTENER_THREW: the event listener threw 3 times while events "
                        + "were delivered; the first is the cause"), child.reports(), child.output());
        assertFalse(child.output().contains("pluginCallback threw"), child.output());
        assertEquals(1, child.output().split("the event listener threw; the next events are delivered", -1).length - 1,
                child.output());
    }

    /**
     * A close from the listener returns at once; the event thread ends its loop and shuts the
     * plug-in down itself; a later close from outside does nothing more.
     */
    @Test
    void aCloseFromTheListenerReturnsAndTheEventThreadFinishesIt() {
        ChildJvm.Result child = run("close-in-listener");
        assertEquals(List.of(
                "register=0",
                "close-in-listener=returned on quarndex-events",
                "listener-closed=true",
                "event-thread-ended=true",
                "delivered=1",
                "send-after-close=" + CLOSED,
                "close-again=ok"), child.reports(), child.output());
    }

    /**
     * A listener still running when the close's time is up: close says which thread did not end
     * and leaves the plug-in working; once the listener returns, a second close finishes.
     */
    @Test
    void aCloseThatTimesOutNamesTheThreadAndCanBeRepeated() {
        ChildJvm.Result child = run("close-timeout");
        assertEquals(List.of(
                "register=0",
                "entered=true",
                "close=the event thread quarndex-events did not return from startCallbackThread within 300 ms of "
                        + "the stop (its listener may still be handling an event); quarndexExit was not called, "
                        + "close again once it has returned",
                "send-while-closing=0",
                "close-again=ok",
                "event-thread-after-close=false",
                "send-after-close=" + CLOSED), child.reports(), child.output());
    }

    /**
     * After a session's stop, a second one in the process works but gets no events; a third cannot
     * open, since the second's event objects were never closed.
     */
    @Test
    void theSessionsAfterAStopGetNoEventsAndTheThirdCannotOpen() {
        ChildJvm.Result child = run("sessions-after-a-stop");
        assertEquals(List.of(
                "register=0",
                "first-delivered=3",
                "second-open=ok",
                "second-event-thread-ended=true",
                "register=0",
                "second-raised=done, returned 1: 3",
                "second-delivered=0",
                "second-close=ok",
                "third-open=QuarndexSessionException OPEN_FAILED: " + initFailed("sessions-after-a-stop")),
                child.reports(), child.output());
        assertTrue(child.output().contains("startCallbackThread returned before the session was closed"),
                child.output());
        assertTrue(child.output().contains("Some instance of quarndexjni already running...exiting\n"),
                child.output());
    }

    @Test
    void anOpenWithNoStorageLibrarySaysWhatToLookAt() {
        String missing = JvmTestSupport.workDir().resolve("no-library-here").toString();
        ChildJvm.Result child = run(ChildJvm.named("no-library").registryLocation(missing), "no-library");
        assertEquals(List.of("open=QuarndexSessionException OPEN_FAILED: " + initFailed("no-library"),
                "event-thread=false"),
                child.reports(), child.output());
        assertTrue(child.trace().contains("Load library function returned false.\n"), child.trace());
    }

    /**
     * A JVM that denies native access (JDK 24 and later) refuses the plug-in's class: open says
     * which option grants it instead of a bare initialiser error.
     */
    @Test
    void anOpenInAJvmThatDeniesNativeAccessNamesTheOption() {
        Assumptions.assumeTrue(Runtime.version().feature() >= 24, "--illegal-native-access came with JDK 24");
        ChildJvm.Result child = run(ChildJvm.named("denied").jvmOptions("--illegal-native-access=deny"), "no-library");
        assertEquals(List.of("open=QuarndexSessionException OPEN_FAILED: this JVM refused to load the plug-in "
                + "quarndexjni, as it denies native access to code not granted it: start it with "
                + "--enable-native-access=ALL-UNNAMED (quarndexplugin.jar on the class path) or "
                + "--enable-native-access with the jar's module name (on the module path)", "event-thread=false"),
                child.reports(), child.output());
    }

    /**
     * A storage library that refuses its shutdown: close reports it (the caller cannot otherwise
     * tell), yet the session is closed, and a later close reports the same.
     */
    @Test
    void anExitTheLibraryRefusesIsReportedAndTheSessionIsClosed() {
        ChildJvm.Result child = run(ChildJvm.named("exit-refused").scenario("result.shutdown=1\n"), "exit-refused");
        assertEquals(List.of(
                "register=0",
                "close=EXIT_REFUSED closed=true: " + EXIT_REFUSED,
                "send-after-close=" + CLOSED,
                "close-again=QuarndexSessionException EXIT_REFUSED: " + EXIT_REFUSED), child.reports(), child.output());
    }

    /**
     * Eight threads and a shutdown hook close at once while the JVM ends: every close waits for
     * the one that does the work and answers its outcome, and the hook ends after it, so the JVM
     * never halts in the middle of a close. With a library that refuses its shutdown every close
     * reports the refusal, which shows that each saw the outcome of the one quarndexExit.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource({"accepted, ''", "refused, result.shutdown=1"})
    void closesFromManyThreadsAndAShutdownHookAtOnceShareOneOutcome(String name, String scenario) {
        ChildJvm.Builder builder = ChildJvm.named("closes-at-once-" + name);
        if (!scenario.isEmpty()) {
            builder.scenario(scenario + "\n");
        }
        ChildJvm.Result child = run(builder, "closes-at-once");
        String outcome = scenario.isEmpty() ? "ok" : "QuarndexSessionException EXIT_REFUSED: " + EXIT_REFUSED;
        assertEquals(List.of(
                "register=0",
                "raised=true delivered 10",
                "hook=" + outcome,
                "closers=8 [" + outcome + "]",
                "event-thread-after-close=false",
                "send-after-close=" + CLOSED), child.reports(), child.output());
    }

    private static final String EXIT_REFUSED = "quarndexExit answered false: the storage library did not accept its "
            + "shutdown command (in the hosted form: or no host ran to take it); the library was released all the "
            + "same and the session is closed";

    /** The refusal's text, naming the trace file in the child's working directory. */
    private static String initFailed(String child) {
        return "quarndexInit answered false: the plug-in did not initialise. A storage library that could not be "
                + "bound (the registry value QXLOCATION) or found no controllers is told in its trace file "
                + JvmTestSupport.workDir().resolve("children").resolve(child).resolve("quarndexjnidebug.txt")
                + "; another instance holding the event objects (another process, or in this one a session opened "
                + "before) only on the console: \"Some instance of quarndexjni already running...exiting\". "
                + "java -jar quarndexplugin.jar checks the installation.";
    }
}
