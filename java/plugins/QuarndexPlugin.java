package plugins;

/**
 * The management application's view of the native plug-in {@code quarndexjni}.
 *
 * <p>Call {@link #quarndexInit()} first and {@link #quarndexExit()} last. Lend one thread to
 * {@link #startCallbackThread(byte[])}: it stays inside the plug-in delivering the storage
 * library's events to {@link #pluginCallback(byte[])} until another thread calls {@link
 * #stopCallbackThread()}. A stop lasts for the life of the process.
 *
 * <p>Loading the class loads the plug-in ({@code System.loadLibrary("quarndexjni")}), so
 * {@code java.library.path} must name its folder. Commands are byte arrays laid out by {@link
 * plugins.support.NativeCommandBuffer}. The plug-in starts no thread of its own; what each method
 * answers, which thread may call it and the plug-in's console text are in the Java developer's
 * guide, {@code docs/java.md}.
 */
public class QuarndexPlugin {
    static {
        System.loadLibrary("quarndexjni");
    }

    /** Receives each event the storage library raises, on the thread lent to the plug-in. */
    @FunctionalInterface
    public interface EventListener {
        /**
         * Called once per event, one event at a time, on the thread lent to {@link
         * #startCallbackThread(byte[])}; the storage library's thread waits until it returns.
         *
         * @param event the event buffer, holding the first bytes of the library's event record
         *     (as many as the buffer is long); the same array is refilled for the next event, so
         *     copy it to keep it
         */
        void onEvent(byte[] event);
    }


    private volatile EventListener eventListener;

    /**
     * Sets the listener that {@link #pluginCallback(byte[])} hands each event to.
     *
     * @param listener the listener, or null to drop events
     */
    public void setEventListener(EventListener listener) {
        eventListener = listener;
    }

    /**
     * Binds the storage library, initialises it, requires a controller and creates the event
     * hand-off's named objects; first, once per process. Why it failed is in the trace file
     * {@code quarndexjnidebug.txt} of the working directory.
     *
     * @return true when the plug-in is ready; after false call {@link #quarndexExit()} all the
     *     same, since the library may be bound
     */
    public native boolean quarndexInit();

    /**
     * Sends the storage library its shutdown command and unloads it; last, after every command
     * has returned and the lent thread has been joined.
     *
     * @return true when the library accepted the shutdown, false when it refused or none was
     *     bound; the library is unloaded either way
     */
    public native boolean quarndexExit();

    /**
     * Asks the storage library for its version; from any thread.
     *
     * @return "1.14 Quarndex Version " and the library's two version fields, or the failure text
     *     "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2."
     */
    public native String getVersion();

    /**
     * Sends a command array (result word, packet, data) or a snapshot request; from any thread,
     * several at once. The answer is written into the array: the library's result code (or one
     * of the plug-in's refusal codes {@code 0xE05100xx}) in the result word, its data in the
     * data area.
     *
     * @param command the array, laid out as {@link plugins.support.NativeCommandBuffer} says
     * @return true, also for a refused command; false only when the array's elements could not
     *     be obtained (a null array), when nothing was done
     */
    public native boolean processNativeCommand(byte[] command);

    /**
     * Delivers events into {@code eventBuffer} until {@link #stopCallbackThread()}: the calling
     * thread is lent to the plug-in and calls {@link #pluginCallback(byte[])} for each event.
     * Returns at once when a stop came before, when a loop runs already or when no true {@link
     * #quarndexInit()} created the hand-off objects.
     *
     * @param eventBuffer the array refilled for every event, as long as the library's event
     *     record
     */
    public native void startCallbackThread(byte[] eventBuffer);

    /**
     * Ends the event delivery, for the life of the process; from any thread but the lent one.
     * Returns before the delivery loop has ended: join the lent thread to know that it has.
     */
    public native void stopCallbackThread();

    /**
     * Writes an alert into the system's event log (source {@code VQ_MONITOR}; on Linux the
     * system log) and prints it on the console; at any time, from any thread.
     *
     * @param event an event record: its event id is read at bytes 20-23, its category bits at
     *     24-25; a shorter record logs nothing
     * @param text the alert's text
     * @param severity 0 information, 1 warning, 2 to 4 error, anything else warning
     */
    public native void systemLogWin(byte[] event, String text, int severity);

    /**
     * The Linux entry point of the shared interface: prints the severity, logs nothing. On Linux
     * too an alert is written by {@link #systemLogWin(byte[], String, int)}, into the system log.
     *
     * @param event an event record, not read
     * @param text the alert's text, not read
     * @param severity printed on the console
     */
    public native void systemLogLin(byte[] event, String text, int severity);

    /**
     * The Solaris entry point of the shared interface: logs and prints nothing of the alert. The
     * last argument stands for 8 bytes the plug-in never reads.
     *
     * @param event an event record, not read
     * @param text the alert's text, not read
     * @param unused not read
     */
    public native void systemLogSolaris(byte[] event, String text, long unused);

    /**
     * Called by the plug-in with the event buffer after each event; the result is ignored.
     *
     * @param event the event buffer given to {@link #startCallbackThread(byte[])}, refilled
     * @return 0; the plug-in ignores it
     */
    public int pluginCallback(byte[] event) {
        EventListener listener = eventListener;
        if (listener != null) {
            listener.onEvent(event);
        }
        return 0;
    }
}
