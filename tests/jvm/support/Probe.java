package jvmtests;

import java.io.IOException;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;

/**
 * The program a child JVM runs: the plug-in calls named by its arguments, in order, each
 * reported as a line "probe NAME=RESULT". "hold" reports and then waits until its standard input
 * closes, keeping whatever the plug-in holds (the named objects) meanwhile; "system-exit" ends
 * the JVM there.
 */
public final class Probe {
    private Probe() {}

    public static void main(String[] args) throws IOException {
        QuarndexPlugin plugin = new QuarndexPlugin();
        for (String action : args) {
            switch (action) {
                case "init" -> report(action, plugin.quarndexInit());
                case "exit" -> report(action, plugin.quarndexExit());
                case "version" -> report(action, plugin.getVersion());
                // A snapshot of controller 0's logical drive 1, which flushes the fixed drives first.
                case "snapshot" -> report(action,
                        plugin.processNativeCommand(NativeCommandBuffer.snapshotRequest(0, 1).array()));
                // Ends the JVM at once, with the exit code 3, as an application may.
                case "system-exit" -> System.exit(3);
                case "hold" -> {
                    report(action, "waiting");
                    while (System.in.read() != -1) {
                        // until the parent closes the pipe
                    }
                }
                default -> throw new IllegalArgumentException("unknown probe action " + action);
            }
        }
    }

    private static void report(String action, Object result) {
        System.out.println("probe " + action + "=" + result);
    }
}
