package jvmtests;

import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * A child JVM's run whose console order is looked at: a direct command, whose opcode line the core
 * prints with formatted printing (left in the C runtime's buffer), then an event whose
 * pluginCallback throws, which the plug-in reports in a line of its own.
 */
public final class OrderProbe {
    private OrderProbe() {}

    public static void main(String[] arguments) throws InterruptedException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        SimulatorControl simulator = new SimulatorControl(plugin);
        if (!plugin.quarndexInit()) {
            System.exit(2);
        }
        plugin.processNativeCommand(NativeCommandBuffer.eventRegistration(40).array());
        plugin.processNativeCommand(NativeCommandBuffer.directCommand(0x4000ABCD, 16).array());
        plugin.setEventListener(event -> {
            throw new IllegalStateException("pluginCallback fails on purpose");
        });
        Thread delivery = new Thread(() -> plugin.startCallbackThread(new byte[40]), "delivery");
        delivery.start();
        simulator.raiseEvents(RaiseEvents.threads(1).eventsPerThread(1).eventLength(40).eventId(9));
        simulator.waitEvents(java.time.Duration.ofSeconds(30));
        plugin.stopCallbackThread();
        delivery.join();
        plugin.quarndexExit();
    }
}
