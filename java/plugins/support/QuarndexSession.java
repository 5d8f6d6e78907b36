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
 * returned. When the thread does not return in time, {@code close} throws and leaves the plug-in
 * initialised: a later {@code close} waits again and finishes the work.
 *
 * <p>{@code close} from the listener, on the event thread itself, cannot wait for that thread:
 * it calls {@code stopCallbackThread} and returns at once. Once the listener has returned, the
 * delivery loop ends (after the storage library's threads have left the plug-in's event
 * callback) and the event thread itself calls {@code quarndexExit} before it ends, so the
 * library is never shut down under a thread that is still raising into it. A failure found there
 * (a {@code quarndexExit} that answers false, a listener that threw) can reach no caller and is
 * only logged, unless another thread closes the session too: that {@code close} waits for the
 * event thread and reports as usual.
 *
 * <p>A second {@code close}, from any thread, does nothing once the first has finished. A {@code
 * send} after the plug-in has been shut down throws {@link IllegalStateException}.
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
 * <p>Methods of the plug-in that this class does not offer: {@code getVersion} is {@link
 * #version}; the three system-log methods do not touch the storage library and may be called on
 * any {@link QuarndexPlugin} at any time.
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

    private final AtomicBoolean stopRequested = new AtomicBoolean();
    // Set by a close from the listener: the event thread calls quarndexExit once its loop ended.
    private volatile boolean exitOnEventThread;

    private final AtomicLong listenerFailures = new AtomicLong();
    private volatile Throwable firstListenerFailure;

    // Serialises closes from threads other than the event thread.
    private final Object closeLock = new Object();
    private boolean closed;  // guarded by closeLock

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
     * @throws QuarndexSessionException if the plug-in cannot be loaded or {@code quarndexInit}
     *     answers false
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
            throw new QuarndexSessionException("the plug-in quarndexjni could not be loaded from java.library.path "
                    + System.getProperty("java.library.path") + ": " + e.getMessage(), e);
        }
        if (!plugin.quarndexInit()) {
            plugin.quarndexExit();
            throw new QuarndexSessionException("quarndexInit answered false: the plug-in did not initialise. Its "
                    + "trace file " + Path.of("quarndexjnidebug.txt").toAbsolutePath() + " and its console lines say "
                    + "why: no storage library where the registry value QXLOCATION points, no controllers, or "
                    + "another instance holding the event objects (in this process, a session opened before). "
                    + "java -jar quarndexplugin.jar checks the installation.");
        }
        QuarndexSession session = new QuarndexSession(plugin, eventLength, listener, closeTimeout);
        session.eventThread.start();
        return session;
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
     * Stops the event delivery, waits for the event thread and shuts the plug-in down; see the
     * class description for a close from the listener and for a second close.
     *
     * @throws QuarndexSessionException if the event thread did not return from {@code
     *     startCallbackThread} within the close timeout (the plug-in stays initialised; close
     *     again), if the wait was interrupted (likewise), or if the listener threw while events
     *     were delivered (the session is closed all the same)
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
            if (closed) {
                return;
            }
            requestStop();
            try {
                eventThread.join(Math.max(1, closeTimeout.toMillis()));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new QuarndexSessionException("interrupted while waiting for the event thread "
                        + EVENT_THREAD_NAME + " to return from startCallbackThread; quarndexExit was not called, "
                        + "close again", e);
            }
            if (eventThread.isAlive()) {
                throw new QuarndexSessionException("the event thread " + EVENT_THREAD_NAME + " did not return from "
                        + "startCallbackThread within " + closeTimeout.toMillis() + " ms of the stop (its listener "
                        + "may still be handling an event); quarndexExit was not called, close again once it has "
                        + "returned");
            }
            exitLibrary();
            closed = true;
            long failures = listenerFailures.get();
            if (failures > 0) {
                throw new QuarndexSessionException("the event listener threw " + failures
                        + (failures == 1 ? " time" : " times") + " while events were delivered; the first is the cause",
                        firstListenerFailure);
            }
        }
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

    private void exitLibrary() {
        libraryLock.writeLock().lock();
        try {
            if (exited) {
                return;
            }
            exited = true;
            if (!plugin.quarndexExit()) {
                LOG.log(Level.WARNING, "quarndexExit answered false: the storage library did not accept the "
                        + "shutdown; it was released all the same");
            }
        } finally {
            libraryLock.writeLock().unlock();
        }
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
