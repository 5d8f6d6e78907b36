package plugins.support;

/**
 * A {@link QuarndexSession} could not be opened, or its close found something that did not end
 * or did not work.
 *
 * <p>Checked, because both are conditions of the installation and of the application's own
 * listener that a caller must decide about: the plug-in or the storage library missing, a
 * listener still running when the session was closed, a listener that threw. One class serves
 * {@code open} and {@code close}, so that a {@code try}-with-resources statement needs one
 * {@code catch}.
 */
public final class QuarndexSessionException extends Exception {
    private static final long serialVersionUID = 1L;

    /**
     * An exception with its message alone.
     *
     * @param message what failed and what to look at
     */
    QuarndexSessionException(String message) {
        super(message);
    }

    /**
     * An exception with its message and the throwable that caused it.
     *
     * @param message what failed and what to look at
     * @param cause the throwable behind it
     */
    QuarndexSessionException(String message, Throwable cause) {
        super(message, cause);
    }
}
