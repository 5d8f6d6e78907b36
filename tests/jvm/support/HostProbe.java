package jvmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import plugins.QuarndexPlugin;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;

/**
 * The program a child JVM runs against a hosted installation whose host may misbehave: each
 * argument a step, reported as a line "probe STEP=RESULT" once it has returned. A step that has
 * not returned within {@link JvmTestSupport#PATIENCE} is reported "hung" and the JVM halts with
 * exit code 4. With "--variant=JAR" first, the plug-in is the build of plugins.QuarndexPlugin
 * without pluginCallback in that jar (as EventMissingCallbackTest loads it). Steps:
 *
 * <ul>
 *   <li>init, exit, version: the call's answer;
 *   <li>pid: this JVM's process id, as it sees it;
 *   <li>command:N: a command array of N bytes, (9, 7) with a patterned data area and result word
 *       0x11111111, which the simulator answers 0 without writing: "ANSWER RESULT kept" when
 *       nothing but the result word changed, "... kept but pData" when the core also wrote its
 *       address of the data area into pData, as it does for every command it passes on, else
 *       "... changed";
 *   <li>loop: startCallbackThread with a 40-byte buffer, on a thread of its own: "returned";
 *   <li>sleep:MS;
 *   <li>real-host: puts the real host (QUARNDEX_TEST_REAL_HOST) in place of the one in this JVM's
 *       installation, for the next start;
 *   <li>K*STEP: the step K times; its distinct answers, in order, joined by " / ";
 *   <li>K|STEP: the step on K threads at once; its distinct answers, sorted, joined by " / ".
 * </ul>
 *
 * <p>Last comes "probe peak-kb=N", the JVM's VmHWM.
 */
public final class HostProbe {
    static final int HUNG_EXIT_CODE = 4;
    private static final int LOOP_BUFFER_LENGTH = 40;
    private static final int UNTOUCHED_RESULT = 0x11111111;

    /** The plug-in's methods, however its class was loaded. */
    interface Plugin {
        boolean init();

        boolean exit();

        String version();

        boolean command(byte[] array);

        void loop(byte[] eventBuffer);
    }

    /** The application's class, on the class path. */
    static final class Direct implements Plugin {
        private final QuarndexPlugin plugin;

        Direct(QuarndexPlugin plugin) {
            this.plugin = plugin;
        }

        @Override
        public boolean init() {
            return plugin.quarndexInit();
        }

        @Override
        public boolean exit() {
            return plugin.quarndexExit();
        }

        @Override
        public String version() {
            return plugin.getVersion();
        }

        @Override
        public boolean command(byte[] array) {
            return plugin.processNativeCommand(array);
        }

        @Override
        public void loop(byte[] eventBuffer) {
            plugin.startCallbackThread(eventBuffer);
        }
    }

    /** The build without pluginCallback, through a class loader of its own. */
    static final class Variant implements Plugin {
        private final Class<?> type;
        private final Object instance;

        Variant(String jarFile) throws ReflectiveOperationException, IOException {
            URL jar = Paths.get(jarFile).toUri().toURL();
            type = Class.forName("plugins.QuarndexPlugin", true,
                    new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader()));
            instance = type.getConstructor().newInstance();
        }

        private Object call(String name, Object... arguments) {
            try {
                Class<?>[] parameters = Arrays.stream(arguments).map(Object::getClass).toArray(Class<?>[]::new);
                return type.getMethod(name, parameters).invoke(instance, arguments);
            } catch (InvocationTargetException e) {
                throw new IllegalStateException(name + " threw", e.getCause());
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException(name, e);
            }
        }

        @Override
        public boolean init() {
            return (Boolean) call("quarndexInit");
        }

        @Override
        public boolean exit() {
            return (Boolean) call("quarndexExit");
        }

        @Override
        public String version() {
            return (String) call("getVersion");
        }

        @Override
        public boolean command(byte[] array) {
            return (Boolean) call("processNativeCommand", (Object) array);
        }

        @Override
        public void loop(byte[] eventBuffer) {
            call("startCallbackThread", (Object) eventBuffer);
        }
    }

    private HostProbe() {}

    public static void main(String[] args) throws Exception {
        boolean variant = args.length > 0 && args[0].startsWith("--variant=");
        Plugin plugin = variant ? new Variant(args[0].substring("--variant=".length())) : direct();
        for (String step : Arrays.copyOfRange(args, variant ? 1 : 0, args.length)) {
            report(step, bounded(step, () -> run(plugin, step)));
        }
        report("peak-kb", peakKilobytes());
    }

    /** The application's class, whose events are dropped. */
    private static Plugin direct() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        plugin.setEventListener(event -> {});
        return new Direct(plugin);
    }

    private static String run(Plugin plugin, String step) throws Exception {
        int threads = step.indexOf('|');
        if (threads > 0) {
            String each = step.substring(threads + 1);
            List<FutureTask<String>> tasks = new ArrayList<>();
            for (int i = Integer.parseInt(step.substring(0, threads)); i > 0; i--) {
                FutureTask<String> task = new FutureTask<>(() -> run(plugin, each));
                tasks.add(task);
                new Thread(task, each + " #" + i).start();
            }
            Set<String> answers = new TreeSet<>();
            for (FutureTask<String> task : tasks) {
                answers.add(task.get());
            }
            return String.join(" / ", answers);
        }
        int times = step.indexOf('*');
        if (times > 0) {
            Set<String> answers = new LinkedHashSet<>();
            for (int i = Integer.parseInt(step.substring(0, times)); i > 0; i--) {
                answers.add(run(plugin, step.substring(times + 1)));
            }
            return String.join(" / ", answers);
        }
        String[] words = step.split(":", 2);
        return switch (words[0]) {
            case "init" -> Boolean.toString(plugin.init());
            case "exit" -> Boolean.toString(plugin.exit());
            case "version" -> String.valueOf(plugin.version());
            case "pid" -> Long.toString(ProcessHandle.current().pid());
            case "command" -> command(plugin, Integer.parseInt(words[1]));
            case "loop" -> {
                plugin.loop(new byte[LOOP_BUFFER_LENGTH]);
                yield "returned";
            }
            case "sleep" -> {
                TimeUnit.MILLISECONDS.sleep(Long.parseLong(words[1]));
                yield "done";
            }
            case "real-host" -> {
                Path host = Paths.get(System.getProperty("java.library.path"), "quarndexhost");
                Path fresh = host.resolveSibling("quarndexhost.new");
                Files.copy(Paths.get(System.getenv("QUARNDEX_TEST_REAL_HOST")), fresh,
                        StandardCopyOption.REPLACE_EXISTING);
                Files.setAttribute(fresh, "unix:mode", 0755);
                Files.move(fresh, host, StandardCopyOption.ATOMIC_MOVE);
                yield "installed";
            }
            default -> throw new IllegalArgumentException("unknown step " + step);
        };
    }

    /** The answer of a command of length bytes, as "ANSWER RESULT kept|changed". */
    static String command(Plugin plugin, int length) {
        NativeCommandBuffer command = NativeCommandBuffer.command(9, 7, length - NativeCommandBuffer.DATA);
        byte[] array = command.array();
        for (int i = NativeCommandBuffer.DATA; i < array.length; i++) {
            array[i] = (byte) (i * 7);
        }
        command.setResultWord(UNTOUCHED_RESULT);
        byte[] before = array.clone();
        boolean answer = plugin.command(array);
        int data = NativeCommandBuffer.P_DATA + 4;
        boolean kept = Arrays.equals(before, 4, NativeCommandBuffer.P_DATA, array, 4, NativeCommandBuffer.P_DATA)
                && Arrays.equals(before, data, before.length, array, data, array.length);
        boolean pDataKept = Arrays.equals(before, NativeCommandBuffer.P_DATA, data, array, NativeCommandBuffer.P_DATA, data);
        return answer + " " + String.format("0x%08X", LittleEndian.i32(array, 0))
                + (!kept ? " changed" : pDataKept ? " kept" : " kept but pData");
    }

    /** What the call answers, or "hung" reported and the JVM halted after the patience. */
    static <T> T bounded(String step, Callable<T> call) throws Exception {
        FutureTask<T> task = new FutureTask<>(call);
        Thread thread = new Thread(task, "step " + step);
        thread.setDaemon(true);
        thread.start();
        try {
            return task.get(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            report(step, "hung");
            Runtime.getRuntime().halt(HUNG_EXIT_CODE);
            throw e;
        } catch (ExecutionException e) {
            throw e.getCause() instanceof Exception cause ? cause : e;
        }
    }

    /** The most memory this JVM has had resident (VmHWM), in kB. */
    static long peakKilobytes() {
        try {
            Path status = Paths.get("/proc/self/status");
            return Files.readAllLines(status).stream()
                    .filter(line -> line.startsWith("VmHWM:"))
                    .mapToLong(line -> Long.parseLong(line.replaceAll("[^0-9]", "")))
                    .findFirst()
                    .orElseThrow();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * The report on a line of its own: the host's console text, which shares the output, may
     * have left a line unfinished.
     */
    static void report(String step, Object result) {
        System.out.println("\nprobe " + step + "=" + result);
    }
}
