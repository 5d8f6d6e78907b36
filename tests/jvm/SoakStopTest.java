package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.BitSet;
import java.util.List;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.Event;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * The stop under load, in fresh JVMs one after another (a stop lasts for the life of the
 * process): in each, 4 simulator threads keep the delivery loop busy and stopCallbackThread lands
 * at a random moment. Each JVM checks that startCallbackThread returns, that every library
 * thread raising at the stop or afterwards gets 1 promptly, and that nothing was delivered
 * twice; this JVM runs them and never loads the plug-in itself.
 *
 * <p>QUARNDEX_SOAK_STOP_JVMS sets how many (20 by default; the recorded run used 100, see
 * docs/reliability.md) and QUARNDEX_SOAK_STOP_SEED the first seed.
 */
class SoakStopTest {
    private static final int JVMS = intFromEnvironment("QUARNDEX_SOAK_STOP_JVMS", 20);
    private static final long CHILD_LIMIT_MS = 60_000;
    private static final Pattern FIGURES = Pattern.compile(
            "stop: ok seed=\\S+ delayMs=(\\d+) deliveredBeforeStop=(\\d+) returnMs=(\\d+) drainMs=(\\d+)"
                    + " lateMs=(\\d+) delivered=(\\d+) raised=(\\d+)");

    private static int intFromEnvironment(String name, int otherwise) {
        String value = System.getenv(name);
        return value != null ? Integer.parseInt(value) : otherwise;
    }

    /** What one fresh JVM runs: the plug-in under load, stopped at a random moment. */
    public static final class Child {
        private static final int THREADS = 4;
        private static final int PER_THREAD = 200_000;  // far more than are delivered before the stop
        private static final int LATE_PER_THREAD = 100;
        private static final int BUFFER_LENGTH = 32;
        private static final int LIMIT_MS = 10_000;

        private Child() {}

        public static void main(String[] args) throws InterruptedException {
            long seed = Long.parseLong(args[0]);
            try {
                System.out.println(run(seed));
                System.exit(0);
            } catch (IllegalStateException e) {
                System.out.println("stop: FAULT seed=" + seed + ": " + e.getMessage());
                System.exit(1);
            }
        }

        private static void check(boolean condition, String what) {
            if (!condition) {
                throw new IllegalStateException(what);
            }
        }

        private static String run(long seed) throws InterruptedException {
            Random random = new Random(seed);
            QuarndexPlugin plugin = new QuarndexPlugin();
            SimulatorControl simulator = new SimulatorControl(plugin);
            check(plugin.quarndexInit(), "quarndexInit answered false");
            NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
            plugin.processNativeCommand(registration.array());
            check(registration.resultWord() == 0, "the event registration was refused");

            BitSet serials = new BitSet();
            AtomicInteger delivered = new AtomicInteger();
            AtomicInteger duplicates = new AtomicInteger();
            int slowEvery = 1 + random.nextInt(50);
            plugin.setEventListener(event -> {
                int serial = Event.serial(event);
                if (serial < 0 || serials.get(serial)) {
                    duplicates.incrementAndGet();
                }
                serials.set(Math.max(serial, 0));
                // Now and then a slow callback, so that stops also land inside pluginCallback.
                if (delivered.incrementAndGet() % slowEvery == 0) {
                    try {
                        Thread.sleep(1);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
            });
            Thread delivery = new Thread(() -> plugin.startCallbackThread(new byte[BUFFER_LENGTH]), "event-delivery");
            delivery.setDaemon(true);
            delivery.start();

            simulator.raiseEvents(RaiseEvents.threads(THREADS).eventsPerThread(PER_THREAD)
                    .eventLength(BUFFER_LENGTH).eventId(94));
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(LIMIT_MS);
            while (delivered.get() == 0) {
                check(System.nanoTime() < deadline, "no event was delivered within " + LIMIT_MS + " ms");
                Thread.sleep(1);
            }
            int delayMs = random.nextInt(200);
            Thread.sleep(delayMs);
            int deliveredBeforeStop = delivered.get();
            check(simulator.eventStatus().activeThreads() > 0, "the raising threads ended before the stop");

            long stopped = System.nanoTime();
            plugin.stopCallbackThread();
            delivery.join(LIMIT_MS);
            check(!delivery.isAlive(), "startCallbackThread did not return within " + LIMIT_MS + " ms");
            long returnMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - stopped);
            check(simulator.waitEvents(Duration.ofMillis(LIMIT_MS)),
                    "library threads still raising " + LIMIT_MS + " ms after the stop: " + simulator.eventStatus());
            long drainMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - stopped);
            int raised = THREADS * PER_THREAD;
            EventStatus status = simulator.eventStatus();
            check(status.equals(new EventStatus(raised, raised, raised, 0)), "after the stop: " + status);

            // Raised after the loop has ended: each one answers 1 at once.
            long late = System.nanoTime();
            simulator.raiseEvents(RaiseEvents.threads(THREADS).eventsPerThread(LATE_PER_THREAD)
                    .eventLength(BUFFER_LENGTH).eventId(95));
            check(simulator.waitEvents(Duration.ofMillis(LIMIT_MS)),
                    "late events still raising: " + simulator.eventStatus());
            long lateMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - late);
            int total = raised + THREADS * LATE_PER_THREAD;
            status = simulator.eventStatus();
            check(status.equals(new EventStatus(total, total, total, 0)), "after the late events: " + status);
            check(duplicates.get() == 0, duplicates.get() + " events delivered twice");
            check(delivered.get() >= deliveredBeforeStop && delivered.get() < raised, "delivered " + delivered.get());
            check(plugin.quarndexExit(), "quarndexExit answered false");
            return "stop: ok seed=" + seed + " delayMs=" + delayMs + " deliveredBeforeStop=" + deliveredBeforeStop
                    + " returnMs=" + returnMs + " drainMs=" + drainMs + " lateMs=" + lateMs + " delivered="
                    + delivered.get() + " raised=" + total;
        }
    }

    @Test
    @Timeout(value = 500, unit = TimeUnit.SECONDS)
    void everyFreshJvmStopsCleanlyUnderLoad() throws IOException, InterruptedException {
        String seedText = System.getenv("QUARNDEX_SOAK_STOP_SEED");
        long firstSeed = seedText != null ? Long.parseLong(seedText) : System.nanoTime();
        long maxReturn = 0;
        long maxDrain = 0;
        long maxLate = 0;
        long minDelivered = Long.MAX_VALUE;
        long maxDelivered = 0;
        List<String> lines = new ArrayList<>();
        for (int i = 0; i < JVMS; i++) {
            String name = "stop-" + i;
            long seed = firstSeed + i;
            long started = System.nanoTime();
            String output = runChild(name, seed);
            long childMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
            Matcher figures = FIGURES.matcher(output);
            assertTrue(figures.find(), () -> name + " (seed " + seed + ") failed:\n" + output);
            assertFalse(ChildJvm.JNI_WARNING.matcher(output).find(), () -> "JNI warnings in " + name + ":\n" + output);
            maxReturn = Math.max(maxReturn, Long.parseLong(figures.group(3)));
            maxDrain = Math.max(maxDrain, Long.parseLong(figures.group(4)));
            maxLate = Math.max(maxLate, Long.parseLong(figures.group(5)));
            long delivered = Long.parseLong(figures.group(6));
            minDelivered = Math.min(minDelivered, delivered);
            maxDelivered = Math.max(maxDelivered, delivered);
            lines.add(figures.group() + " jvmMs=" + childMs);
        }
        lines.forEach(System.out::println);
        System.out.printf("soak stop: %d fresh JVMs from seed %d, each returned from startCallbackThread;"
                + " events delivered before the end %d..%d; slowest return %d ms, slowest drain of the"
                + " raising threads %d ms, slowest 400 late events %d ms%n",
                JVMS, firstSeed, minDelivered, maxDelivered, maxReturn, maxDrain, maxLate);
        assertEquals(JVMS, lines.size());
    }

    /** Runs one fresh JVM with the plug-in, as run_jvm_test.sh runs this one; answers its output. */
    private static String runChild(String name, long seed) throws IOException, InterruptedException {
        Path dir = JvmTestSupport.workDir().resolve("children").resolve(name);
        Path registry = dir.resolve("registry");
        Files.createDirectories(registry);
        JvmTestSupport.writeRegistryLocation(registry, JvmTestSupport.simulatorDir().toString());
        Path outputFile = dir.resolve("output.txt");
        ProcessBuilder builder = new ProcessBuilder(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-Djava.library.path=" + JvmTestSupport.property("java.library.path"),
                "-cp", JvmTestSupport.property("quarndex.test.classpath"), Child.class.getName(),
                Long.toString(seed))
                .directory(dir.toFile())
                .redirectErrorStream(true)
                .redirectOutput(outputFile.toFile());
        builder.environment().put("QUARNDEX_REGISTRY", registry.toString());
        builder.environment().remove("QUARNDEX_SIMULATOR_SCENARIO");
        Process process = builder.start();
        if (!process.waitFor(CHILD_LIMIT_MS, TimeUnit.MILLISECONDS)) {
            process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
            fail(name + " (seed " + seed + ") hung and was killed; its output:\n"
                    + JvmTestSupport.readIfPresent(outputFile));
        }
        String output = JvmTestSupport.readIfPresent(outputFile);
        assertEquals(0, process.exitValue(), () -> name + " (seed " + seed + ") failed:\n" + output);
        return output;
    }
}
