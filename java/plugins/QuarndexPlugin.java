package plugins;

/**
 * The management application's view of the native plug-in {@code quarndexjni}.
 *
 * <p>Call {@link #quarndexInit()} first and {@link #quarndexExit()} last. Lend one thread to
 * {@link #startCallbackThread(byte[])}: it stays inside the plug-in delivering the storage
 * library's events to {@link #pluginCallback(byte[])} until another thread calls {@link
 * #stopCallbackThread()}. A stop lasts for the life of the process.
 */
public class QuarndexPlugin {
    static {
        System.loadLibrary("quarndexjni");
    }

    /** Receives each event the storage library raises, on the thread lent to the plug-in. */
    @FunctionalInterface
    public interface EventListener {
        void onEvent(byte[] event);
    }

    private volatile EventListener eventListener;

    public void setEventListener(EventListener listener) {
        eventListener = listener;
    }

    public native boolean quarndexInit();

    public native boolean quarndexExit();

    public native String getVersion();

    /** Sends a command array (result word, packet, data) or a snapshot request; always true. */
    public native boolean processNativeCommand(byte[] command);

    /** Delivers events into {@code eventBuffer} until {@link #stopCallbackThread()}. */
    public native void startCallbackThread(byte[] eventBuffer);

    public native void stopCallbackThread();

    public native void systemLogWin(byte[] event, String text, int severity);

    public native void systemLogLin(byte[] event, String text, int severity);

    /** The last argument stands for 8 bytes the plug-in never reads. */
    public native void systemLogSolaris(byte[] event, String text, long unused);

    /** Called by the plug-in with the event buffer after each event; the result is ignored. */
    public int pluginCallback(byte[] event) {
        EventListener listener = eventListener;
        if (listener != null) {
            listener.onEvent(event);
        }
        return 0;
    }
}
