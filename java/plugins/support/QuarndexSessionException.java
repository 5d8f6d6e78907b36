package plugins.support;

/**
 * A {@link QuarndexSession} could not be opened, or its close found something that did not end
 * or did not work; {@link #reason()} says which.
 *
 * <p>Checked, because each is a condition of the installation, of the storage library or of the
 * application's own listener that a caller must decide about: the plug-in or the storage library
 * missing, a library that refused its shutdown, a listener still running when the session was
 * closed, a listener that threw. One class serves {@code open} and {@code close}, so that a
 * {@code try}-with-resources statement needs one {@code catch}.
 */
public final class QuarndexSessionException extends Exception {
    private static final long serialVersionUID = 1L;

    /** What went wrong, and whether the session is closed after it. */
    public enum Reason {
        /** {@code open} failed: the plug-in did not load, or {@code quarndexInit} answered false. */
        OPEN_FAILED(false),
        /**
         * {@code close} shut the plug-in down, but {@code quarndexExit} answered false: the storage
         * library refused its shutdown command (in the hosted form also: no host ran to take it).
         * The library was released all the same; the session is closed.
         */
        EXIT_REFUSED(true),
        /** {@code close} shut the plug-in down; the listener had thrown while events were delivered. */
        LISTENER_THREW(true),
        /**
         * {@code close} gave up waiting for the event thread (its listener still ran) or was
         * interrupted while it waited: the plug-in is still initialised, and a later {@code close}
         * finishes.
         */
        CLOSE_UNFINISHED(false);

        private final boolean closed;

        Reason(boolean closed) {
            this.closed = closed;
        }

        /**
         * Whether the session is closed after a failure of this kind.
         *
         * @return true when {@code quarndexExit} has been called and the library released
         */
        public boolean sessionClosed() {
            return closed;
        }
    }

    /** What went wrong. */
    private final Reason reason;

    /**
     * An exception with its message alone.
     *
     * @param reason what went wrong
     * @param message what failed and what to look at
     */
    QuarndexSessionException(Reason reason, String message) {
        super(message);
        this.reason = reason;
    }

    /**
     * An exception with its message and the throwable that caused it.
     *
     * @param reason what went wrong
     * @param message what failed and what to look at
     * @param cause the throwable behind it
     */
    QuarndexSessionException(Reason reason, String message, Throwable cause) {
        super(message, cause);
        this.reason = reason;
    }

    /**
     * What went wrong.
     *
     * @return the reason
     */
    public Reason reason() {
        return reason;
    }

    /**
     * The same report for another caller of {@code close}: its message, cause and suppressed
     * throwables, with that caller's own stack trace.
     */
    QuarndexSessionException again() {
        QuarndexSessionException copy = new QuarndexSessionException(reason, getMessage(), getCause());
        for (Throwable suppressed : getSuppressed()) {
            copy.addSuppressed(suppressed);
        }
        return copy;
    }
}
