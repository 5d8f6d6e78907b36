package jvmtests;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * The program a child JVM runs with the scribbling storage library (fault-libraries/scribbler):
 * Java threads keep the host busy with every kind of call (commands of every size, one in parts
 * beyond 64 KiB, the version, events raised into a waiting delivery loop) while the library
 * writes over the host's channel; then the load stops, the host is killed if it still runs, and
 * every call must return. A new host must then serve. Each step is reported as a line
 * "probe STEP=RESULT"; a call that does not return within {@link JvmTestSupport#PATIENCE} is
 * reported "hung" and the JVM halts. The argument is how long the library writes, in
 * milliseconds.
 */
public final class ScribbleProbe {
    private static final int EVENT_LENGTH = 48;
    private static final int LOAD_THREADS = 4;
    private static final int[] COMMAND_LENGTHS = {60, 4_096, 65_536, 65_537, 200_000};
    private static final int SCRIBBLE_CMD_TYPE = 250;
    private static final int SCRIBBLE_CMD = 1;

    private static volatile boolean stopping;

    private ScribbleProbe() {}

    public static void main(String[] args) throws Exception {
        long scribbleMillis = Long.parseLong(args[0]);
        QuarndexPlugin plugin = new QuarndexPlugin();
        plugin.setEventListener(event -> {});
        SimulatorControl simulator = new SimulatorControl(plugin);
        HostProbe.report("init", HostProbe.bounded("init", plugin::quarndexInit));
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        HostProbe.bounded("register", () -> plugin.processNativeCommand(registration.array()));
        HostProbe.report("register", registration.resultWord());
        ProcessHandle scribbled = JvmTestSupport.hostOf(ProcessHandle.current()).orElseThrow();

        List<Thread> load = new ArrayList<>();
        load.add(thread("delivery", () -> {
            plugin.startCallbackThread(new byte[EVENT_LENGTH]);
            pause();
        }));
        load.add(thread("raiser", () -> {
            try {
                simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(10).eventLength(EVENT_LENGTH));
            } catch (RuntimeException e) {
                // the library is gone or its answer was scribbled over: the next round tries again
            }
            pause();
        }));
        for (int i = 0; i < LOAD_THREADS; i++) {
            int first = i;
            int[] round = {0};
            load.add(thread("load-" + i, () -> {
                int which = (first + round[0]++) % (COMMAND_LENGTHS.length + 1);
                if (which == COMMAND_LENGTHS.length) {
                    plugin.getVersion();
                } else {
                    HostProbe.command(new HostProbe.Direct(plugin), COMMAND_LENGTHS[which]);
                }
            }));
        }
        TimeUnit.MILLISECONDS.sleep(300);
        NativeCommandBuffer scribble = NativeCommandBuffer.command(SCRIBBLE_CMD_TYPE, SCRIBBLE_CMD, 16);
        HostProbe.bounded("scribble", () -> plugin.processNativeCommand(scribble.array()));
        HostProbe.report("scribble", scribble.resultWord());
        TimeUnit.MILLISECONDS.sleep(scribbleMillis + 700);

        stopping = true;
        if (JvmTestSupport.running(scribbled)) {
            scribbled.destroyForcibly();
            HostProbe.report("old-host", "killed");
        } else {
            HostProbe.report("old-host", "ended");
        }
        long deadline = System.nanoTime() + JvmTestSupport.PATIENCE.toNanos();
        for (Thread thread : load) {
            thread.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
            if (thread.isAlive()) {
                HostProbe.report("load", "hung in " + thread.getName());
                Runtime.getRuntime().halt(HostProbe.HUNG_EXIT_CODE);
            }
        }
        HostProbe.report("load", "returned");

        HostProbe.report("init-again", HostProbe.bounded("init-again", plugin::quarndexInit));
        HostProbe.report("new-host", JvmTestSupport.hostOf(ProcessHandle.current())
                .map(host -> host.pid() != scribbled.pid()).orElse(false));
        NativeCommandBuffer drive = NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, 384).setTargetId(3);
        boolean answered = HostProbe.bounded("ld-info", () -> plugin.processNativeCommand(drive.array()));
        HostProbe.report("ld-info", answered + " " + drive.resultWord() + " " + drive.dataU16(2));
        HostProbe.report("version", HostProbe.bounded("version", plugin::getVersion));
        HostProbe.report("exit", HostProbe.bounded("exit", plugin::quarndexExit));
        HostProbe.report("peak-kb", HostProbe.peakKilobytes());
    }

    /** A daemon thread that makes the call over and over until the load stops. */
    private static Thread thread(String name, Runnable call) {
        Thread thread = new Thread(() -> {
            while (!stopping) {
                call.run();
            }
        }, name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    /** A short pause between rounds of a call that returns at once once its host has gone. */
    private static void pause() {
        try {
            TimeUnit.MILLISECONDS.sleep(20);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
