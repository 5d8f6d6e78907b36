package jvmtests;

/**
 * A native method of the hosted tier's test library forking_call (its file named by the property
 * quarndex.test.forkingCall): it forks this JVM's process and calls the bridge's quarndexExit in
 * the copy, which then ends at once.
 */
final class ForkingCall {
    static {
        System.load(JvmTestSupport.property("quarndex.test.forkingCall"));
    }

    private ForkingCall() {}

    /**
     * What quarndexExit answered in the copy, 1 or 0; negative when it could not be asked (-1 the
     * bridge file is not loaded, -2 no fork, -3 no answer within 30 s).
     *
     * @param bridgeFile the bridge's file as this JVM loaded it
     */
    static native int exitInForkedChild(String bridgeFile);
}
