package demo;

import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;

/** The plug-in's whole life in one method: docs/java.md shows this file as it is. */
public final class Sample {
    public static void main(String[] args) throws InterruptedException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        if (!plugin.quarndexInit()) {
            System.out.println("not ready: see quarndexjnidebug.txt in the working directory");
            plugin.quarndexExit();  // the library may be bound even after false
            System.exit(1);
        }
        // Events: register the plug-in's callback with the library, then lend it a thread.
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        plugin.processNativeCommand(registration.array());
        System.out.println("registration " + NativeCommandBuffer.resultText(registration.resultWord()));
        // The listener runs on the lent thread; the array is refilled for the next event.
        plugin.setEventListener(event -> System.out.println("event of " + event.length + " bytes"));
        Thread delivery = new Thread(() -> plugin.startCallbackThread(new byte[32]), "quarndex-events");
        delivery.start();
        try {
            NativeCommandBuffer ldInfo = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                    NativeCommandBuffer.CMD_LD_INFO, 384).setCtrlId(0).setTargetId(3);
            plugin.processNativeCommand(ldInfo.array());
            int result = ldInfo.resultWord();
            if ((result & 0xFFFFFF00) == 0xE0510000) {
                System.out.println("refused by the plug-in: " + NativeCommandBuffer.resultText(result));
            } else {
                System.out.println("drive 3: result " + NativeCommandBuffer.resultText(result)
                        + ", sequence number " + ldInfo.dataU16(2));
            }
            NativeCommandBuffer host = NativeCommandBuffer.hostInformation();
            plugin.processNativeCommand(host.array());
            System.out.println("host: " + host.osText().strip());
            System.out.println("version: " + plugin.getVersion());
        } finally {
            plugin.stopCallbackThread();  // returns before the loop has ended
            delivery.join();              // so wait for the lent thread
        }
        System.out.println("quarndexExit " + plugin.quarndexExit());
    }
}
