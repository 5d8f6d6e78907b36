package jvmtests;

import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * The plug-in's own console line comes after what the core printed before it, whichever form
 * runs: in-process both go through one C runtime, in the hosted form the plug-in has the host
 * write out its buffered text first.
 */
class ConsoleOrderTest {
    private static final String BUFFERED = "The dcmd opcode is " + 0x4000ABCD;
    private static final String OWN_LINE = "startCallbackThread: pluginCallback threw; the exception was cleared";

    @Test
    void aLineOfThePluginsOwnComesAfterTheTextPrintedBeforeIt() {
        ChildJvm.Result child = ChildJvm.named("order").program(OrderProbe.class.getName()).run().assertClean();
        String output = child.output();
        int buffered = output.indexOf(BUFFERED);
        int own = output.indexOf(OWN_LINE);
        assertTrue(buffered >= 0 && own >= 0, output);
        assertTrue(buffered < own, () -> "the plug-in's line came first:\n" + output);
    }
}
