package bench;

/** The floors the plug-in is measured against, and the bench's native helpers (floor.cpp). */
public final class Floor {
    static {
        System.loadLibrary("quarndexbenchfloor");
    }

    /** Loads the empty library and the storage library that commandToLibrary calls. */
    static native boolean bind(String emptyLibrary, String storageLibrary);

    /** Get elements, an empty call through a pointer into another library, release with copy-back. */
    static native boolean command(byte[] array);

    /** As {@link #command}, into the storage library's ProcessLibCommand with pData set. */
    static native boolean commandToLibrary(byte[] array);

    /** The Java side of the bare hand-off: parks here delivering events until handoffStop. */
    native void handoffLoop(byte[] buffer);

    /** Raises the events on native threads; returns when they have all been delivered. */
    static native boolean handoffRaise(int threads, int eventsPerThread, int length);

    static native void handoffStop();

    /** What the JVM does with a command's elements, on native threads sharing nothing: the machine's own scaling. */
    static native boolean machineLoop(int threads, int iterationsPerThread);

    /** setenv, or unsetenv for a null value, in this process. */
    static native void setEnvironment(String name, String value);

    /** Arms the preloaded allocation counter on the library whose path holds the fragment. */
    static native boolean allocArm(String fragment);

    /** Armed library's {calls, bytes}, then this thread's {calls, bytes}. */
    static native long[] allocCounts();

    /** The empty Java method the hand-off floor calls for each event. */
    public int pluginCallback(byte[] event) {
        return 0;
    }
}
