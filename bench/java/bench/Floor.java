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

    /** Armed library's {calls, bytes}, then this thread's {calls, bytes}, then the whole process's. */
    static native long[] allocCounts();

    /** Pins every thread of a process (0: the calling thread alone) to one processor; cpu -1 unpins. */
    static native boolean pin(long pid, int cpu);

    /** CPU time in ns that a process (0: this one) has used on all its threads; -1 when unknown. */
    static native long cpuNanos(long pid);

    // The hosted form's floors (pair_floor.cpp, in the 64-bit library only).

    /** Starts channel 0 or 1 and its 32-bit peer with a slot for each of pairs threads; the peer's pid, or -1. */
    static native long channelPeerStart(int channel, String peerPath, int pairs);

    /** perPair bare request-replies of length bytes over the channel on each of pairs threads at once. */
    static native boolean channelRoundTrips(int channel, int pairs, int perPair, int length);

    /** One request-reply of the array's bytes over the channel's first slot, as a JNI method. */
    static native boolean channelCommand(int channel, byte[] array);

    /** Starts the socket floor's peer on a SOCK_SEQPACKET socket pair; its pid, or -1. */
    static native long socketPeerStart(String peerPath);

    /** count request-replies of length bytes over the socket pair. */
    static native boolean socketRoundTrips(int count, int length);

    /** The empty Java method the hand-off floor calls for each event. */
    public int pluginCallback(byte[] event) {
        return 0;
    }
}
