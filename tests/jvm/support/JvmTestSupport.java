package jvmtests;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import plugins.QuarndexPlugin;

/**
 * What run_jvm_test.sh hands a test class, and bounded waits. Public for the doctor's verdict test,
 * which lives in the doctor's package.
 */
public final class JvmTestSupport {
    /** The bound for every wait on the plug-in or the simulator; a test never waits longer. */
    static final Duration PATIENCE = Duration.ofSeconds(30);

    private static final String REGISTRY_KEY = "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX";
    private static final String REGISTRY_VALUE = "QXLOCATION";

    private JvmTestSupport() {}

    static String property(String name) {
        String value = System.getProperty(name);
        if (value == null) {
            fail("system property " + name + " is not set: run the class through run_jvm_test.sh");
        }
        return value;
    }

    /** True when the classes run in a 64-bit JVM against the hosted form (bridge and host). */
    static boolean hosted() {
        return "hosted".equals(System.getenv("QUARNDEX_TEST_FORM"));
    }

    /**
     * The process the plug-in's core runs in: this JVM in-process; in the hosted form its host,
     * the one child process of this JVM named quarndexhost.
     */
    static long coreProcessId() {
        if (!hosted()) {
            return ProcessHandle.current().pid();
        }
        return hostOf(ProcessHandle.current())
                .orElseThrow(() -> new AssertionError("no quarndexhost child process"))
                .pid();
    }

    /** The host the hosted form's bridge in that JVM has started and that still runs, if any. */
    static Optional<ProcessHandle> hostOf(ProcessHandle jvm) {
        return jvm.children()
                .filter(child -> child.info().command().orElse("").endsWith("quarndexhost")
                        || child.info().commandLine().orElse("").startsWith("quarndexhost"))
                .filter(JvmTestSupport::running)
                .findFirst();
    }

    /**
     * Whether the process runs: a zombie has ended, though ProcessHandle counts it alive until
     * its parent reaps it (an orphan's reaper may be slow, or not reap at all).
     */
    static boolean running(ProcessHandle process) {
        try {
            String stat = Files.readString(Paths.get("/proc", Long.toString(process.pid()), "stat"));
            char state = stat.charAt(stat.lastIndexOf(')') + 2);
            return state != 'Z' && state != 'X';
        } catch (IOException e) {
            return false;  // gone
        }
    }

    public static Path workDir() {
        return Paths.get(property("quarndex.test.workdir"));
    }

    static Path simulatorDir() {
        return Paths.get(property("quarndex.test.simulatorDir"));
    }

    /** Fails with the trace so far when quarndexInit answered false. */
    static void assertInitialised(boolean initialised) {
        assertTrue(initialised, () -> "quarndexInit failed; trace:\n" + readTrace());
    }

    /** This JVM's trace file, as it is now ("" while it does not exist). */
    static String readTrace() {
        return readIfPresent(Paths.get(property("quarndex.test.trace")));
    }

    /** This JVM's console output so far, as far as it has been flushed. */
    static String readOwnOutput() {
        return readIfPresent(Paths.get(property("quarndex.test.stdout")));
    }

    static String readIfPresent(Path file) {
        try {
            return Files.exists(file) ? Files.readString(file, StandardCharsets.ISO_8859_1) : "";
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The folder of QXLOCATION's key under a registry stand-in rooted at {@code root}. */
    public static Path registryKey(Path root) {
        return root.resolve(REGISTRY_KEY);
    }

    /** Writes QXLOCATION under a registry stand-in rooted at {@code root}. */
    public static void writeRegistryLocation(Path root, String location) {
        try {
            Path key = registryKey(root);
            Files.createDirectories(key);
            Files.writeString(key.resolve(REGISTRY_VALUE), location, StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * Lends a new daemon thread to startCallbackThread; it ends when the loop returns. A daemon,
     * so that a loop that never returns fails its test without holding the JVM.
     */
    static Thread startDelivery(QuarndexPlugin plugin, byte[] eventBuffer) {
        return startDelivery(() -> plugin.startCallbackThread(eventBuffer));
    }

    static Thread startDelivery(Runnable loop) {
        Thread thread = new Thread(loop, "event-delivery");
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    static void joinOrFail(Thread thread, String what) {
        try {
            thread.join(PATIENCE.toMillis());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            fail("interrupted while waiting: " + what);
        }
        assertFalse(thread.isAlive(), what + ": still running after " + PATIENCE.toSeconds() + " s");
    }

    /** Polls until the condition holds, failing with the message after {@link #PATIENCE}. */
    static void awaitCondition(BooleanSupplier condition, Supplier<String> message) {
        awaitCondition(condition, PATIENCE, message);
    }

    /** Polls until the condition holds, failing with the message after the bound. */
    static void awaitCondition(BooleanSupplier condition, Duration bound, Supplier<String> message) {
        long deadline = System.nanoTime() + bound.toNanos();
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() - deadline > 0) {
                fail(message.get() + " (waited " + bound.toMillis() + " ms)");
            }
            try {
                TimeUnit.MILLISECONDS.sleep(10);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                fail("interrupted while waiting: " + message.get());
            }
        }
    }

    /**
     * The 64 bytes of an ELF header of this class (1: 32-bit, 2: 64-bit) and machine (3: i386,
     * 62: x86-64), a shared object: all the loader reads before it refuses the class.
     */
    public static byte[] elfHeader(int elfClass, int machine) {
        byte[] header = new byte[64];
        byte[] ident = {0x7F, 'E', 'L', 'F', (byte) elfClass, 1, 1};
        System.arraycopy(ident, 0, header, 0, ident.length);
        header[16] = 3;  // ET_DYN
        header[18] = (byte) machine;
        header[20] = 1;
        return header;
    }
}
