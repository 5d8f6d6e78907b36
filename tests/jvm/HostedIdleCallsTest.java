package jvmtests;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;

// form: hosted
/**
 * Calls that have nothing to do without a host start none: quarndexExit answers false, as a
 * fresh host would, and a stop is kept for the next host, which makes it before it serves, so a
 * loop lent later returns at once, as in-process after a stop before the loop.
 */
class HostedIdleCallsTest {
    private final QuarndexPlugin plugin = new QuarndexPlugin();

    @Test
    void exitAndStopWithoutAHostStartNoneAndTheStopHoldsForTheNext() {
        assertFalse(plugin.quarndexExit());
        plugin.stopCallbackThread();
        assertTrue(JvmTestSupport.hostOf(ProcessHandle.current()).isEmpty(), "no host was started");

        JvmTestSupport.assertInitialised(plugin.quarndexInit());
        Thread delivery = JvmTestSupport.startDelivery(plugin, new byte[40]);
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after a stop made before the host");
        assertTrue(plugin.quarndexExit());
    }
}
