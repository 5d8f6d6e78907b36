package jvmtests;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.io.UncheckedIOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;

/**
 * One run of {@link DifferentialDriver} in a child JVM of one form, in surroundings that the
 * case chooses (a prefix such as prlimit, standard output a closed pipe or a pseudo-terminal, a
 * trace file filled up to near a limit). The child gets a working directory, a registry stand-in
 * and a log sink of its own, and a network namespace of its own, whose named objects are its
 * own: the two forms of a case run at the same time without meeting.
 *
 * <p>Its standard error (the JVM's own output, -Xcheck:jni's warnings among it) lands in
 * children/NAME/output.txt, where run_jvm_test.sh looks for JNI warnings; standard output holds
 * the plug-in's console bytes alone.
 */
final class DifferentialRun {
    /** The two forms: the 32-bit JVM with the plug-in, a 64-bit JVM (this one) with the bridge. */
    enum Form {
        IN_PROCESS("in-process"),
        HOSTED("hosted");

        final String label;

        Form(String label) {
            this.label = label;
        }

        String java() {
            if (this == HOSTED) {
                return Paths.get(System.getProperty("java.home"), "bin", "java").toString();
            }
            String java = JvmTestSupport.property("quarndex.test.inProcessJava");
            assertTrue(Files.isExecutable(Paths.get(java)),
                    () -> "no 32-bit JVM at " + java + " (run scripts/setup.sh)");
            return java;
        }

        String libraryPath() {
            return this == IN_PROCESS ? JvmTestSupport.property("quarndex.test.inProcessPluginDir")
                    : JvmTestSupport.property("java.library.path");
        }

        /** The hosted JVM gets this JVM's --enable-native-access (JDK 24 and later warn without). */
        List<String> options() {
            if (this == IN_PROCESS) {
                return List.of();
            }
            return ManagementFactory.getRuntimeMXBean().getInputArguments().stream()
                    .filter(option -> option.startsWith("--enable-native-access")).toList();
        }
    }

    /** Where the child's standard output goes. */
    enum Console {
        /** A file: the plug-in's console bytes, in the order written. */
        FILE,
        /** A pipe that the test has closed before the child writes. */
        CLOSED_PIPE,
        /** A pseudo-terminal, made by script(1); its output is the terminal's, echo included. */
        TERMINAL
    }

    /**
     * What a run left: its exit code, answers, console bytes, the trace past its fill, the log
     * records and the JVM's standard error.
     */
    record Result(Form form, Path dir, int exitCode, List<String> answers, String console, String trace,
            long traceSize, List<String> log, String standardError) {}

    /** The default actions of the signals that cases send, whatever this JVM's parent ignored. */
    private static final String DEFAULT_SIGNALS = "--default-signal=HUP,INT,QUIT,TERM";
    private static final AtomicInteger SOCKETS = new AtomicInteger();

    private final String name;
    private final Form form;
    private final Path dir;
    // The log sink's socket: in the class's own folder under a short name, as long as the path
    // of the socket that run_jvm_test.sh makes there, since a socket's path has at most 107 bytes.
    private final Path socket;
    private final List<String> steps;
    private List<String> prefix = List.of();
    private Console console = Console.FILE;
    private long traceFill;
    private Process process;
    private Process sink;

    DifferentialRun(String caseName, Form form, String... steps) {
        this.name = caseName + "-" + form.label;
        this.form = form;
        this.dir = JvmTestSupport.workDir().resolve("children").resolve(name);
        this.socket = JvmTestSupport.workDir().resolve("s" + SOCKETS.incrementAndGet() + ".sock");
        this.steps = List.of(steps);
    }

    /** Words before the JVM's (prlimit with its options, setsid). */
    DifferentialRun prefix(String... words) {
        prefix = List.of(words);
        return this;
    }

    DifferentialRun console(Console where) {
        console = where;
        return this;
    }

    /** The trace file exists already with this many bytes, which the transcript leaves out. */
    DifferentialRun traceFilledTo(long bytes) {
        traceFill = bytes;
        return this;
    }

    DifferentialRun start() {
        try {
            Files.createDirectories(dir);  // run_jvm_test.sh gives the class a fresh working directory
            Path registry = dir.resolve("registry");
            JvmTestSupport.writeRegistryLocation(registry, JvmTestSupport.simulatorDir().toString());
            if (traceFill > 0) {
                Path trace = dir.resolve("quarndexjnidebug.txt");
                try (RandomAccessFile file = new RandomAccessFile(trace.toFile(), "rw")) {
                    file.setLength(traceFill);
                }
            }
            startSink();

            List<String> jvm = new ArrayList<>(List.of(form.java(), "-Xcheck:jni", "-XX:+DisplayVMOutputToStderr",
                    "-XX:-UsePerfData", "-Djava.library.path=" + form.libraryPath()));
            jvm.addAll(form.options());
            jvm.addAll(List.of("-cp", JvmTestSupport.property("quarndex.test.classpath"),
                    DifferentialDriver.class.getName(), "--transcript=" + dir.resolve("answers.txt")));
            jvm.addAll(steps);
            List<String> command = new ArrayList<>(List.of("unshare", "--net"));
            command.addAll(prefix);
            if (console == Console.TERMINAL) {
                // script runs the command as the leader of a new session on a new terminal, in its
                // foreground group; the JVM's standard error shares the terminal there.
                List<String> inner = new ArrayList<>(List.of("exec", "env", DEFAULT_SIGNALS));
                inner.addAll(jvm);
                command.addAll(List.of("script", "--quiet", "--flush", "--return", "--command",
                        String.join(" ", inner.stream().map(DifferentialRun::quoted).toList()), "/dev/null"));
            } else {
                command.addAll(List.of("env", DEFAULT_SIGNALS));
                command.addAll(jvm);
            }
            ProcessBuilder builder = new ProcessBuilder(command).directory(dir.toFile())
                    .redirectError(dir.resolve("output.txt").toFile());
            if (console != Console.CLOSED_PIPE) {
                builder.redirectOutput(dir.resolve("console.bin").toFile());
            }
            Map<String, String> environment = builder.environment();
            environment.put("QUARNDEX_REGISTRY", registry.toString());
            environment.put("QUARNDEX_SYSLOG_SOCKET", socket.toString());
            environment.remove("QUARNDEX_SIMULATOR_SCENARIO");
            environment.remove("QUARNDEX_MOUNTINFO");
            process = builder.start();
            if (console == Console.CLOSED_PIPE) {
                process.getInputStream().close();
            }
            return this;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String quoted(String word) {
        return "'" + word.replace("'", "'\\''") + "'";
    }

    /** The log sink on the child's own socket, its lines into log.txt. */
    private void startSink() throws IOException {
        Path log = dir.resolve("log.txt");
        sink = new ProcessBuilder(JvmTestSupport.property("quarndex.test.syslogSink"),
                socket.toString())
                .redirectOutput(log.toFile())
                .redirectError(dir.resolve("sink.err").toFile())
                .start();
        JvmTestSupport.awaitCondition(() -> JvmTestSupport.readIfPresent(log).startsWith("ready\n") || !sink.isAlive(),
                () -> "the log sink did not bind " + socket);
        assertTrue(sink.isAlive(),
                () -> "the log sink ended: " + JvmTestSupport.readIfPresent(dir.resolve("sink.err")));
    }

    ProcessHandle handle() {
        return process.toHandle();
    }

    List<String> answers() {
        return JvmTestSupport.readIfPresent(dir.resolve("answers.txt")).lines().toList();
    }

    /** Waits until the driver has written this answer line. */
    DifferentialRun awaitAnswer(String line) {
        JvmTestSupport.awaitCondition(() -> answers().contains(line) || !process.isAlive(),
                () -> name + " did not answer " + line + "; so far " + answers());
        assertTrue(answers().contains(line), () -> name + " ended before answering " + line + ": " + answers()
                + "\n" + JvmTestSupport.readIfPresent(dir.resolve("output.txt")));
        return this;
    }

    /** Writes to the child's standard input (the terminal's keyboard, under script). */
    DifferentialRun type(byte... bytes) {
        try {
            OutputStream input = process.getOutputStream();
            input.write(bytes);
            input.flush();
            return this;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The child's process group, field 5 of /proc/PID/stat. */
    long processGroup() {
        try {
            String stat = Files.readString(Paths.get("/proc", Long.toString(process.pid()), "stat"));
            return Long.parseLong(stat.substring(stat.lastIndexOf(')') + 2).split(" ")[2]);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * Waits for the child's end, its input closed first when closeInput (else a signal ends it);
     * then the log sink is ended and everything read.
     */
    Result finish(boolean closeInput) {
        try {
            if (closeInput) {
                process.getOutputStream().close();
            }
            if (!process.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
                process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
                fail(name + " did not end within " + JvmTestSupport.PATIENCE.toSeconds() + " s; its answers "
                        + answers() + "\n" + JvmTestSupport.readIfPresent(dir.resolve("output.txt")));
            }
            // The host ends with its JVM; wait for it to be gone so that its last log datagram and
            // console bytes are in (the host keeps no descriptor of the sink's).
            sink.getOutputStream().close();
            if (!sink.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
                sink.destroyForcibly();
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            process.destroyForcibly();
            fail("interrupted while waiting for " + name);
        }
        Path trace = dir.resolve("quarndexjnidebug.txt");
        String traceText = JvmTestSupport.readIfPresent(trace);
        long traceSize = traceText.length();
        List<String> log = JvmTestSupport.readIfPresent(dir.resolve("log.txt")).lines().skip(1).toList();
        return new Result(form, dir, process.exitValue(), answers(),
                JvmTestSupport.readIfPresent(dir.resolve("console.bin")),
                traceText.substring((int) Math.min(traceFill, traceSize)), traceSize, log,
                JvmTestSupport.readIfPresent(dir.resolve("output.txt")));
    }

    /** Kills the child if it still runs (a failed case); its host goes with it. */
    void destroy() {
        if (process != null) {
            process.destroyForcibly();
        }
        if (sink != null) {
            sink.destroyForcibly();
        }
    }

    /** Runs the case in both forms at once and hands each running child to the action. */
    static List<Result> both(String caseName, Consumer<DifferentialRun> setUp, Consumer<DifferentialRun> whileRunning,
            boolean closeInput, String... steps) {
        List<DifferentialRun> runs = new ArrayList<>();
        try {
            for (Form form : Form.values()) {
                DifferentialRun run = new DifferentialRun(caseName, form, steps);
                setUp.accept(run);
                runs.add(run.start());
            }
            runs.forEach(whileRunning);
            List<Result> results = new ArrayList<>();
            for (DifferentialRun run : runs) {
                results.add(run.finish(closeInput));
            }
            return results;
        } finally {
            runs.forEach(DifferentialRun::destroy);
        }
    }

    static void assertNoJniWarnings(Result result) {
        String output = JvmTestSupport.readIfPresent(result.dir().resolve("output.txt"));
        assertFalse(ChildJvm.JNI_WARNING.matcher(output + result.console()).find(),
                () -> result.form().label + " printed JNI check warnings:\n" + output + result.console());
    }
}
