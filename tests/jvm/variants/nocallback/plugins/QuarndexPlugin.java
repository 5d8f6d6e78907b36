package plugins;

/**
 * A build of the application's class that lacks {@code pluginCallback}. The plug-in's natives
 * are found by their JNI names, which depend only on the class name, so this class binds them
 * as the real one does; a test loads it through a class loader of its own.
 */
public class QuarndexPlugin {
    static {
        System.loadLibrary("quarndexjni");
    }

    public native boolean quarndexInit();

    public native boolean quarndexExit();

    public native String getVersion();

    public native boolean processNativeCommand(byte[] command);

    public native void startCallbackThread(byte[] eventBuffer);

    public native void stopCallbackThread();
}
