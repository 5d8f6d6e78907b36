package plugins.support;

import java.lang.System.Logger;
import java.lang.System.Logger.Level;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.ReentrantReadWriteLock;
import plugins.QuarndexPlugin;

/**
 * The plug-in's life in one object: {@link #open} initialises it and lends it a thread of the
 * session's own for the event delivery, {@link #send} passes commands, {@link #close} stops the
 * delivery, waits for that thread and shuts the plug-in down.
 *
 * <pre>{@code
 * try (QuarndexSession session = QuarndexSession.open(48, event -> handle(event))) {
 *     session.send(NativeCommandBuffer.eventRegistration(40));
 *     ...
 * } catch (QuarndexSessionException e) {
 *     ...
 * }
 * }</pre>
 *
 * <h2>Events</h2>
 *
 * <p>The session starts one thread, named {@value #EVENT_THREAD_NAME}, and lends it to {@code
 * startCallbackThread}: the plug-in delivers each event the storage library raises by calling
 * {@code pluginCallback} on that thread, and the session hands it to the {@link Listener}. Events
 * come one at a time, in the same array every time (the event buffer, as long as {@code open}
 * was told): a listener that keeps an event copies it. While the listener runs, no further event
 * is taken, and the storage library's threads that raise events wait; a listener that blocks
 * holds up the events, not the commands.
 *
 * <p>A listener that throws does not end the delivery: the session catches what it throws (an
 * {@link Error} too, which the plug-in would otherwise clear with a console line of its own),
 * logs the first throw with its stack trace through {@link System#getLogger}, counts the rest,
 * and delivers the next event. {@link #close} then reports the count, with the first throwable
 * as the cause.
 *
 * <h2>Closing</h2>
 *
 * <p>{@code close} from any thread but the event thread calls {@code stopCallbackThread}, waits
 * for the event thread to return from {@code startCallbackThread} (at most the close timeout
 * given to {@code open}; the stop takes effect once the listener has returned from the event it
 * is handling), and calls {@code quarndexExit} after every {@code send} still under way has
 * returned. When the thread does not return in time, {@code close} throws ({@link
 * QuarndexSessionException.Reason#CLOSE_UNFINISHED}) and leaves the plug-in initialised: a later
 * {@code close} waits again and finishes the work.
 *
 * <p>Any number of threads may close the session at once, a shutdown hook among them (the main
 * thread's {@code finally} and the hook, say): one close does the work while the others wait for
 * it, and every close after that work answers its outcome, returning when it succeeded and
 * throwing the same report when it failed. A close from a shutdown hook is what ends a session on
 * Ctrl-C, {@code kill} or a service's stop (the JVM runs its hooks and halts once they have
 * returned); the Java developer's guide shows one.
 *
 * <p>A {@code quarndexExit} that answers false (the storage library refused its shutdown
 * command) makes {@code close} throw with {@link QuarndexSessionException.Reason#EXIT_REFUSED}
 * once the library is released: the session is closed all the same, and the caller learns that
 * the library may not have shut down cleanly. A listener that threw while events were delivered
 * makes it throw with {@link QuarndexSessionException.Reason#LISTENER_THREW} (with both, the
 * listener's throwable is suppressed by the exit's report).
 *
 * <p>{@code close} from the listener, on the event thread itself, cannot wait for that thread:
 * it calls {@code stopCallbackThread} and returns at once. Once the listener has returned, the
 * delivery loop ends (after the storage library's threads have left the plug-in's event
 * callback) and the event thread itself calls {@code quarndexExit} before it ends, so the
 * library is never shut down under a thread that is still raising into it. A failure found there
 * can reach no caller and is only logged, unless another thread closes the session too: that
 * {@code close} waits for the event thread and reports it.
 *
 * <p>A {@code send} after the plug-in has been shut down throws {@link IllegalStateException}.
 *
 * <h2>Alerts</h2>
 *
 * <p>{@link #alert(AlertSeverity, AlertCategory, int, String)} and {@link #alert(AlertSeverity,
 * byte[], String)} write an alert through {@code systemLogWin}, the plug-in's log method that
 * writes on every system: into the Windows event log, and on Linux into the system log under the
 * tag {@code VQ_MONITOR}. ({@code systemLogLin} and {@code systemLogSolaris} only print, or print
 * nothing.) Alerts never touch the storage library: they may be written while commands run, and
 * before or after the session's life. The plug-in answers nothing: whether the record was
 * written shows only on the console ("systemLogWin: the alert was not logged: ...") and in the
 * log itself.
 *
 * <h2>One session with events per process</h2>
 *
 * <p>A stop of the event delivery lasts for the life of the process (in the hosted form, of the
 * host process the plug-in runs its core in, which lives as long as the JVM unless it crashes).
 * A second session opened in the same process after the first was closed initialises and sends
 * commands as the first did, but gets no events: its {@code startCallbackThread} returns at once,
 * its listener is never called (a warning is logged when its event thread finds this), and the
 * storage library's event callbacks answer at once without a delivery. Its {@code quarndexInit}
 * created the plug-in's named event objects again, and with no delivery loop to close them they
 * stay open, so a third {@code open} in the process fails: {@code quarndexInit} finds them taken
 * ("Some instance of quarndexjni already running...exiting" on the console). A second {@code
 * open} while a session is open fails the same way.
 *
 * <p>{@code getVersion} is {@link #version}, {@code systemLogWin} is {@link #alert}; the Linux and
 * Solaris log methods, which write no record, are not offered.
 */
public final class QuarndexSession implements AutoCloseable {
    /** The name of the thread the session lends to the event delivery. */
    public static final String EVENT_THREAD_NAME = "quarndex-events";

    /**
     * How long {@link #close} waits for the event thread by default: beyond the 5 s for which the
     * plug-in waits for the storage library's threads at the loop's end, room for a listener
     * that is finishing an event.
     */
    public static final Duration DEFAULT_CLOSE_TIMEOUT = Duration.ofSeconds(30);

    private static final Logger LOG = System.getLogger(QuarndexSession.class.getName());

    /** Receives each event the storage library raises, on the session's event thread. */
    @FunctionalInterface
    public interface Listener {
        /**
         * Handles one event.
         *
         * @param event the event buffer, filled with the event's first bytes; the same array
         *     comes with every event, so copy what is kept
         * @throws Exception anything; delivery goes on, and {@link QuarndexSession#close} reports
         *     it
         */
        void onEvent(byte[] event) throws Exception;
    }

    private final QuarndexPlugin plugin;
    private final Listener listener;
    private final Duration closeTimeout;
    private final byte[] eventBuffer;
    private final Thread eventThread;

    // Commands hold it shared, quarndexExit exclusively: the library is never shut down and
    // released under a command still inside it.
    private final ReentrantReadWriteLock libraryLock = new ReentrantReadWriteLock();
    private boolean exited;  // guarded by libraryLock
    private boolean exitAnswer;  // guarded by libraryLock: what quarndexExit answered, once exited

    private final AtomicBoolean stopRequested = new AtomicBoolean();
    // Set by a close from the listener: the event thread calls quarndexExit once its loop ended.
    private volatile boolean exitOnEventThread;

    private final AtomicLong listenerFailures = new AtomicLong();
    private volatile Throwable firstListenerFailure;

    // Serialises closes from threads other than the event thread: one does the work, the others
    // wait on the lock and then answer its outcome. Only a close that shut the plug-in down
    // settles the outcome; one that gave up waiting leaves the next close to try again.
    private final Object closeLock = new Object();
    private boolean closed;  // guarded by closeLock
    private QuarndexSessionException closeFailure;  // guarded by closeLock; null when the close succeeded

    private QuarndexSession(QuarndexPlugin plugin, int eventLength, Listener listener, Duration closeTimeout) {
        this.plugin = plugin;
        this.listener = listener;
        this.closeTimeout = closeTimeout;
        this.eventBuffer = new byte[eventLength];
        plugin.setEventListener(this::deliver);
        eventThread = new Thread(this::runDelivery, EVENT_THREAD_NAME);
        // A session the application never closes must not hold the JVM open with a thread that
        // stays inside the plug-in.
        eventThread.setDaemon(true);
    }

    /**
     * Opens a session with the {@linkplain #DEFAULT_CLOSE_TIMEOUT default close timeout}.
     *
     * @param eventLength the length of the event buffer: the number of bytes of each event that
     *     is delivered, which must not exceed the storage library's event record
     * @param listener receives the events
     * @return the open session, its event thread started
     * @throws QuarndexSessionException if the plug-in cannot be loaded or {@code quarndexInit}
     *     answers false
     * @see #open(int, Listener, Duration)
     */
    public static QuarndexSession open(int eventLength, Listener listener) throws QuarndexSessionException {
        return open(eventLength, listener, DEFAULT_CLOSE_TIMEOUT);
    }

    /**
     * Initialises the plug-in and lends it the session's event thread.
     *
     * <p>When {@code quarndexInit} answers false, the session calls {@code quarndexExit} (the
     * storage library may be bound all the same) and throws; the plug-in's own account of why is
     * in its trace file and on the console.
     *
     * @param eventLength the length of the event buffer: the number of bytes of each event that
     *     is delivered, which must not exceed the storage library's event record
     * @param listener receives the events
     * @param closeTimeout how long {@link #close} waits for the event thread, more than zero
     * @return the open session, its event thread started
     * @throws QuarndexSessionException if the plug-in cannot be loaded (not found, or in a JVM
     *     that denies it native access) or {@code quarndexInit} answers false
     * @throws IllegalArgumentException if {@code eventLength} is negative or {@code closeTimeout}
     *     is not positive
     */
    public static QuarndexSession open(int eventLength, Listener listener, Duration closeTimeout)
            throws QuarndexSessionException {
        if (eventLength < 0) {
            throw new IllegalArgumentException("event length " + eventLength + " is negative");
        }
        Objects.requireNonNull(listener, "listener");
        if (closeTimeout.isNegative() || closeTimeout.isZero()) {
            throw new IllegalArgumentException("close timeout " + closeTimeout + " is not positive");
        }
        QuarndexPlugin plugin;
        try {
            plugin = new QuarndexPlugin();
        } catch (LinkageError e) {
            if (deniedNativeAccess(e)) {
                // A JVM that denies native access (--illegal-native-access=deny, since JDK 24)
                // refuses System.loadLibrary in the class's initialiser to code not granted it.
                throw new QuarndexSessionException(QuarndexSessionException.Reason.OPEN_FAILED,
                        "this JVM refused to load the plug-in quarndexjni, as it denies native access to code "
                        + "not granted it: start it with --enable-native-access=ALL-UNNAMED (quarndexplugin.jar on "
                        + "the class path) or --enable-native-access with the jar's module name (on the module "
                        + "path)", e);
            }
            throw new QuarndexSessionException(QuarndexSessionException.Reason.OPEN_FAILED,
                    "the plug-in quarndexjni could not be loaded from java.library.path "
                    + System.getProperty("java.library.path") + ": " + e.getMessage(), e);
        }
        if (!plugin.quarndexInit()) {
            plugin.quarndexExit();
            // The plug-in traces a missing library and a failed initialise command, but says that
            // another instance holds the event objects only on the console (in a line it may keep
            // buffered until the JVM ends): the message names both places.
            throw new QuarndexSessionException(QuarndexSessionException.Reason.OPEN_FAILED,
                    "quarndexInit answered false: the plug-in did not initialise. A storage library that could "
                    + "not be bound (the registry value QXLOCATION) or found no controllers is told in its trace "
                    + "file " + Path.of("quarndexjnidebug.txt").toAbsolutePath() + "; another instance holding "
                    + "the event objects (another process, or in this one a session opened before) only on the "
                    + "console: \"Some instance of quarndexjni already running...exiting\". "
                    + "java -jar quarndexplugin.jar checks the installation.");
        }
        QuarndexSession session = new QuarndexSession(plugin, eventLength, listener, closeTimeout);
        session.eventThread.start();
        return session;
    }

    // The class's initialiser threw IllegalCallerException (wrapped in ExceptionInInitializerError
    // the first time, in NoClassDefFoundError's cause after it).
    private static boolean deniedNativeAccess(Throwable failure) {
        for (Throwable t = failure; t != null; t = t.getCause()) {
            if (t instanceof IllegalCallerException) {
                return true;
            }
        }
        return false;
    }

    /**
     * Sends an ordinary command through {@code processNativeCommand} and answers the result word
     * the plug-in wrote into its array: the storage library's result code, or one of the plug-in's
     * own refusals ({@code NativeCommandBuffer.RESULT_*}). The library's answer is in the array.
     *
     * @param command the command; its array is handed to the plug-in as it is
     * @return the result word after the call
     * @throws IllegalArgumentException if the array is a snapshot request or shorter than the
     *     4-byte result word, neither of which has a result word to answer
     * @throws IllegalStateException if the session has shut the plug-in down
     */
    public int send(NativeCommandBuffer command) {
        if (command.isSnapshotRequest()) {
            throw new IllegalArgumentException(
                    "a snapshot request has no result word: send it with sendSnapshotRequest");
        }
        if (command.length() < NativeCommandBuffer.PACKET) {
            throw new IllegalArgumentException("a command array of " + command.length() + " bytes has no result word");
        }
        withLibrary(() -> plugin.processNativeCommand(command.array()));
        return command.resultWord();
    }

    /**
     * Sends a snapshot request through {@code processNativeCommand}. It has no result word; the
     * plug-in reports on the console, and the snapshots the controller made can be asked for.
     *
     * @param request the request, as {@link NativeCommandBuffer#snapshotRequest} builds it
     * @throws IllegalArgumentException if the array is not a snapshot request
     * @throws IllegalStateException if the session has shut the plug-in down
     */
    public void sendSnapshotRequest(NativeCommandBuffer request) {
        if (!request.isSnapshotRequest()) {
            throw new IllegalArgumentException("not a snapshot request: byte 0 is not 77");
        }
        withLibrary(() -> plugin.processNativeCommand(request.array()));
    }

    /**
     * The plug-in's and the storage library's versions, from {@code getVersion}.
     *
     * @return the version text
     * @throws IllegalStateException if the session has shut the plug-in down
     */
    public String version() {
        String[] version = new String[1];
        withLibrary(() -> version[0] = plugin.getVersion());
        return version[0];
    }

    private void withLibrary(Runnable call) {
        libraryLock.readLock().lock();
        try {
            if (exited) {
                throw new IllegalStateException("the session is closed: quarndexExit has been called");
            }
            call.run();
        } finally {
            libraryLock.readLock().unlock();
        }
    }

    /**
     * Stops the event delivery, waits for the event thread and shuts the plug-in down; from any
     * thread, any number at once, a shutdown hook too. See the class description for a close
     * from the listener and for closes that meet.
     *
     * @throws QuarndexSessionException if {@code quarndexExit} answered false ({@link
     *     QuarndexSessionException.Reason#EXIT_REFUSED}; the session is closed), if the listener
     *     threw while events were delivered ({@link QuarndexSessionException.Reason#LISTENER_THREW};
     *     closed likewise), or if the event thread did not return from {@code startCallbackThread}
     *     within the close timeout or the wait was interrupted ({@link
     *     QuarndexSessionException.Reason#CLOSE_UNFINISHED}: the plug-in stays initialised; close
     *     again). Every close after the session was closed reports the same outcome.
     */
    @Override
    public void close() throws QuarndexSessionException {
        if (Thread.currentThread() == eventThread) {
            // The thread cannot wait for itself: it finishes the close once its loop has ended.
            exitOnEventThread = true;
            requestStop();
            return;
        }
        synchronized (closeLock) {
            if (!closed) {
                closeFailure = shutDown();
                closed = true;
                if (closeFailure != null) {
                    throw closeFailure;
                }
                return;
            }
            if (closeFailure != null) {
                throw closeFailure.again();
            }
        }
    }

    /**
     * The work of the close that settles the outcome: answers what to report (null when nothing
     * went wrong), or throws when the plug-in could not be shut down yet.
     */
    private QuarndexSessionException shutDown() throws QuarndexSessionException {
        requestStop();
        try {
            eventThread.join(Math.max(1, closeTimeout.toMillis()));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new QuarndexSessionException(QuarndexSessionException.Reason.CLOSE_UNFINISHED,
                    "interrupted while waiting for the event thread " + EVENT_THREAD_NAME + " to return from "
                    + "startCallbackThread; quarndexExit was not called, close again", e);
        }
        if (eventThread.isAlive()) {
            throw new QuarndexSessionException(QuarndexSessionException.Reason.CLOSE_UNFINISHED,
                    "the event thread " + EVENT_THREAD_NAME + " did not return from startCallbackThread within "
                    + closeTimeout.toMillis() + " ms of the stop (its listener may still be handling an event); "
                    + "quarndexExit was not called, close again once it has returned");
        }
        boolean accepted = exitLibrary();
        QuarndexSessionException listenerFailure = null;
        long failures = listenerFailures.get();
        if (failures > 0) {
            listenerFailure = new QuarndexSessionException(QuarndexSessionException.Reason.LISTENER_THREW,
                    "the event listener threw " + failures + (failures == 1 ? " time" : " times")
                    + " while events were delivered; the first is the cause", firstListenerFailure);
        }
        if (accepted) {
            return listenerFailure;
        }
        // A refused shutdown is thrown, not answered: close is what try-with-resources calls,
        // where a result would reach no one, and it declares this exception already.
        QuarndexSessionException refused = new QuarndexSessionException(QuarndexSessionException.Reason.EXIT_REFUSED,
                "quarndexExit answered false: the storage library did not accept its shutdown command (in the "
                + "hosted form: or no host ran to take it); the library was released all the same and the "
                + "session is closed");
        if (listenerFailure != null) {
            refused.addSuppressed(listenerFailure);
        }
        return refused;
    }

    private void requestStop() {
        if (stopRequested.compareAndSet(false, true)) {
            plugin.stopCallbackThread();
        }
    }

    private void runDelivery() {
        try {
            plugin.startCallbackThread(eventBuffer);
            if (!stopRequested.get()) {
                LOG.log(Level.WARNING, "startCallbackThread returned before the session was closed: no events are "
                        + "delivered in this process, since a stop of the event delivery lasts for the life of the "
                        + "process");
            }
        } finally {
            if (exitOnEventThread) {
                exitLibrary();
            }
        }
    }

    /** Calls quarndexExit once; answers what it answered, whichever thread called it. */
    private boolean exitLibrary() {
        libraryLock.writeLock().lock();
        try {
            if (!exited) {
                exited = true;
                exitAnswer = plugin.quarndexExit();
                if (!exitAnswer) {
                    LOG.log(Level.WARNING, "quarndexExit answered false: the storage library did not accept the "
                            + "shutdown; it was released all the same");
                }
            }
            return exitAnswer;
        } finally {
            libraryLock.writeLock().unlock();
        }
    }

    /**
     * Writes an alert through {@code systemLogWin} with an event record of the session's own
     * making: 26 bytes, the event id at bytes 20-23 and the category's bits at 24-25. On Linux
     * the system log receives, for example,
     * {@code <11>Dec 22 17:33:00 VQ_MONITOR[28275]: event_id=0x80000BAD category=4 text=...}.
     *
     * @param severity the record's type
     * @param category the record's category
     * @param eventId the record's event id, all 32 bits (0x80000BAD is written as it is)
     * @param text the alert's text; an empty text writes no record (the plug-in says so on the
     *     console)
     * @throws NullPointerException if an argument is null
     */
    public void alert(AlertSeverity severity, AlertCategory category, int eventId, String text) {
        Objects.requireNonNull(category, "category");
        byte[] record = new byte[NativeCommandBuffer.EVENT_RECORD_LOGGED_SIZE];
        LittleEndian.putI32(record, NativeCommandBuffer.EVENT_RECORD_EVENT_ID, eventId);
        LittleEndian.putU16(record, NativeCommandBuffer.EVENT_RECORD_CATEGORY_BITS, category.bits());
        alert(severity, record, text);
    }

    /**
     * Writes an alert through {@code systemLogWin} for an event record of the storage library's,
     * as the listener received it: the plug-in reads its event id at bytes 20-23 and maps its
     * {@code categoryBits} at 24-25 ({@link AlertCategory#ofBits}).
     *
     * @param severity the record's type
     * @param event the event record, at least 26 bytes; only those two fields are read
     * @param text the alert's text; an empty text writes no record
     * @throws IllegalArgumentException if the record is shorter than 26 bytes, of which the
     *     plug-in would write nothing
     * @throws NullPointerException if an argument is null
     */
    public void alert(AlertSeverity severity, byte[] event, String text) {
        Objects.requireNonNull(severity, "severity");
        Objects.requireNonNull(text, "text");
        if (event.length < NativeCommandBuffer.EVENT_RECORD_LOGGED_SIZE) {
            throw new IllegalArgumentException("an event record of " + event.length + " bytes has no event id and "
                    + "category bits: " + NativeCommandBuffer.EVENT_RECORD_LOGGED_SIZE + " bytes are read");
        }
        plugin.systemLogWin(event, text, severity.code());
    }

    // Everything a listener throws is caught here: let through, it would reach the plug-in,
    // which clears it with a console line and goes on, and nothing would tell the caller.
    private void deliver(byte[] event) {
        try {
            listener.onEvent(event);
        } catch (Throwable t) {
            if (listenerFailures.getAndIncrement() == 0) {
                firstListenerFailure = t;
                LOG.log(Level.WARNING, "the event listener threw; the next events are delivered all the same, and "
                        + "close reports how often it threw", t);
            }
        }
    }
}
