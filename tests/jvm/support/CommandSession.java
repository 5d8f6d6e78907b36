package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.extension.AfterAllCallback;
import org.junit.jupiter.api.extension.BeforeAllCallback;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import plugins.QuarndexPlugin;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;

/**
 * One plug-in for a class of command tests, registered as a static {@code @RegisterExtension}
 * field: initialised before the first test, shut down after the last unless a test did it
 * through {@link #exit()}, and every test starts with the default scenario and an empty record.
 */
final class CommandSession implements BeforeAllCallback, AfterAllCallback, BeforeEachCallback {
    final QuarndexPlugin plugin = new QuarndexPlugin();
    final SimulatorControl simulator = new SimulatorControl(plugin);
    private boolean exited;

    @Override
    public void beforeAll(ExtensionContext context) {
        JvmTestSupport.assertInitialised(plugin.quarndexInit());
    }

    @Override
    public void afterAll(ExtensionContext context) {
        if (!exited) {
            plugin.quarndexExit();
        }
    }

    @Override
    public void beforeEach(ExtensionContext context) {
        simulator.configure("");
        simulator.clearRecord();
    }

    /** quarndexExit for the rest of the class; answers its result. */
    boolean exit() {
        exited = true;
        return plugin.quarndexExit();
    }

    NativeCommandBuffer send(NativeCommandBuffer command) {
        assertTrue(plugin.processNativeCommand(command.array()), "processNativeCommand answers true");
        return command;
    }

    /**
     * Sends a command the plug-in must refuse: the library is not called, the result word holds
     * {@code refusal} (null where the array has no result word), and nothing else in the array
     * changes.
     */
    void sendRefused(NativeCommandBuffer command, Integer refusal) {
        byte[] expected = command.array().clone();
        if (refusal != null) {
            LittleEndian.putI32(expected, NativeCommandBuffer.RESULT_WORD, refusal);
        }
        send(command);
        assertArrayEquals(expected, command.array(),
                LittleEndian.hex(command.array(), 0, Math.min(8, command.length())));
        assertEquals(0, simulator.recordCount(), "the library was not called");
    }
}
