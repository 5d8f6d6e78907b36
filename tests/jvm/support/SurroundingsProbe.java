package jvmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;

/**
 * The program a child JVM runs to show what the host gets of the JVM's surroundings. Its first
 * argument, "--report=FILE", names where each step's answer goes, as a line "STEP=RESULT": its
 * standard output may be a pipe that nobody reads. Steps, in order:
 *
 * <ul>
 *   <li>init, exit, version: the call's answer;
 *   <li>log: systemLogWin with no array, whose first console line is flushed at once;
 *   <li>stdout-gone: writes to standard output until a write fails (its reader has gone);
 *   <li>command:N: a direct command with N transfer bytes: "ok" when the simulator's pattern came
 *       back whole;
 *   <li>burst:K:N: K such commands at once, on threads of their own: "ok" when every one did;
 *   <li>host-rss: the host's VmRSS in kB, kept as the baseline of rss-back;
 *   <li>rss-back:KB: waits (at most 10 s) until the host's VmRSS is within KB of the baseline;
 *       the kB above the baseline then;
 *   <li>hook: a shutdown hook that reports "hook-version" and "hook-exit" as the JVM ends;
 *   <li>hold: reports "waiting", then waits until standard input closes.
 * </ul>
 */
public final class SurroundingsProbe {
    private static final int OPCODE_BASE = 0x41000000;
    private static final QuarndexPlugin plugin = new QuarndexPlugin();
    private static Path report;
    private static int commands;
    private static long baselineKb = -1;

    private SurroundingsProbe() {}

    public static void main(String[] args) throws Exception {
        report = Paths.get(args[0].substring("--report=".length()));
        for (int i = 1; i < args.length; i++) {
            String[] words = args[i].split(":");
            String step = args[i];
            switch (words[0]) {
                case "init" -> report(step, plugin.quarndexInit());
                case "exit" -> report(step, plugin.quarndexExit());
                case "version" -> report(step, plugin.getVersion());
                case "log" -> {
                    plugin.systemLogWin(null, null, 0);
                    report(step, "returned");
                }
                case "stdout-gone" -> report(step, awaitStdoutGone("probe stdout-gone=not yet"));
                case "command" -> report(step, directCommand(Integer.parseInt(words[1])));
                case "burst" -> report(step, burst(Integer.parseInt(words[1]), Integer.parseInt(words[2])));
                case "host-rss" -> {
                    baselineKb = HostMemory.residentKb();
                    report(step, baselineKb);
                }
                case "rss-back" -> report(step, HostMemory.settledAbove(baselineKb, Long.parseLong(words[1])));
                case "hook" -> {
                    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                        report("hook-version", plugin.getVersion());
                        report("hook-exit", plugin.quarndexExit());
                    }, "quarndex-exit-hook"));
                    report(step, "added");
                }
                case "hold" -> {
                    report(step, "waiting");
                    while (System.in.read() != -1) {
                        // until the parent closes the pipe
                    }
                }
                default -> throw new IllegalArgumentException("unknown step " + step);
            }
        }
    }

    private static synchronized void report(String step, Object result) {
        try {
            Files.writeString(report, step + "=" + result + "\n", StandardCharsets.UTF_8,
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * Writes line to standard output until a write fails (its reader has gone), for at most the
     * patience; whether one failed.
     */
    static boolean awaitStdoutGone(String line) throws InterruptedException {
        long deadline = System.nanoTime() + JvmTestSupport.PATIENCE.toNanos();
        while (System.nanoTime() - deadline < 0) {
            System.out.println(line);
            if (System.out.checkError()) {
                return true;
            }
            TimeUnit.MILLISECONDS.sleep(10);
        }
        return false;
    }

    /** "ok", or what came back wrong. */
    private static String directCommand(int xferLength) {
        int opcode;
        synchronized (SurroundingsProbe.class) {
            opcode = OPCODE_BASE + (commands++ << 8);
        }
        NativeCommandBuffer command = NativeCommandBuffer.directCommand(opcode, xferLength);
        if (!plugin.processNativeCommand(command.array())) {
            return "processNativeCommand answered false";
        }
        if (command.resultWord() != 0) {
            return "result " + NativeCommandBuffer.resultText(command.resultWord());
        }
        byte[] array = command.array();
        for (int j = 0; j < xferLength; j++) {
            if (array[NativeCommandBuffer.XFER_DATA + j] != (byte) (opcode + j)) {
                return "transfer byte " + j + " of " + xferLength + " is " + array[NativeCommandBuffer.XFER_DATA + j];
            }
        }
        return "ok";
    }

    private static String burst(int count, int xferLength) throws Exception {
        ExecutorService threads = Executors.newFixedThreadPool(count);
        try {
            CountDownLatch start = new CountDownLatch(count);
            List<Future<String>> answers = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                answers.add(threads.submit(() -> {
                    start.countDown();
                    start.await();
                    return directCommand(xferLength);
                }));
            }
            for (Future<String> answer : answers) {
                String got = answer.get(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS);
                if (!got.equals("ok")) {
                    return got;
                }
            }
            return "ok";
        } finally {
            threads.shutdownNow();
        }
    }
}
