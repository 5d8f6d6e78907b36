package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.regex.Pattern;

/**
 * A second JVM that runs {@link Probe} (or another program of the class path) with the plug-in,
 * in a working directory and with a registry stand-in of its own, under -Xcheck:jni like this
 * one. What the plug-in prints with formatted output stays in the C runtime's buffer until the
 * process exits, so a child is the sure way to see all of a run's console output; and it is the
 * way to have a second process meet the named objects.
 *
 * <p>Its console output lands in children/NAME/output.txt under this class's working directory,
 * where run_jvm_test.sh looks for JNI check warnings too.
 */
final class ChildJvm {
    static final Pattern JNI_WARNING =
            Pattern.compile("WARNING in native method|WARNING: JNI|FATAL ERROR in native method");

    /** How a child ended: its exit code, console output, trace file and probe reports. */
    record Result(String name, int exitCode, String output, String trace, List<String> reports) {
        /** Fails unless the child exited with 0 and without any JNI check warning. */
        Result assertClean() {
            assertEquals(0, exitCode, name + " exited with " + exitCode + "; its output:\n" + output);
            assertFalse(JNI_WARNING.matcher(output).find(), name + " printed JNI check warnings:\n" + output);
            return this;
        }
    }

    static final class Builder {
        private final String name;
        private String registryLocation = JvmTestSupport.simulatorDir().toString();
        private boolean registryKeyOnly;
        private String scenario;
        private Path mountTable;
        private String mainClass = Probe.class.getName();
        private String jar;
        private List<String> actions = List.of();
        private Consumer<Path> registryChange = registry -> {};
        private String libraryPath = JvmTestSupport.property("java.library.path");
        private final Map<String, String> environment = new LinkedHashMap<>();
        private List<String> jvmOptions = List.of();
        private List<String> commandPrefix = List.of();
        private String classPath = JvmTestSupport.property("quarndex.test.classpath");

        private Builder(String name) {
            this.name = name;
        }

        /** QXLOCATION holds this text; null leaves the registry stand-in empty (no key). */
        Builder registryLocation(String location) {
            registryLocation = location;
            return this;
        }

        /** Changes the registry stand-in (given its root) once it is written, before the start. */
        Builder changeRegistry(Consumer<Path> change) {
            registryChange = change;
            return this;
        }

        /** The key of QXLOCATION exists, the value does not. */
        Builder registryKeyWithoutValue() {
            registryKeyOnly = true;
            return this;
        }

        /** The JVM's java.library.path, by default this JVM's (the plug-in's folder). */
        Builder libraryPath(String path) {
            libraryPath = path;
            return this;
        }

        /** The program's class path, by default the test classes' and the plug-in jar's. */
        Builder classPath(String path) {
            classPath = path;
            return this;
        }

        /** Further options for the child JVM, after -Xcheck:jni and the library path. */
        Builder jvmOptions(String... options) {
            jvmOptions = List.of(options);
            return this;
        }

        /** A command that runs the JVM (unshare with its options, say): its words before java's. */
        Builder commandPrefix(String... words) {
            commandPrefix = List.of(words);
            return this;
        }

        /** Runs java -jar JAR with these arguments instead of the probe (the jar as given). */
        Builder jar(String jarPath, String... arguments) {
            jar = jarPath;
            actions = List.of(arguments);
            return this;
        }

        /** Further arguments for the program, after those given so far. */
        Builder addArguments(String... arguments) {
            List<String> all = new ArrayList<>(actions);
            all.addAll(List.of(arguments));
            actions = List.copyOf(all);
            return this;
        }

        /** Runs this main class with these arguments instead of the probe. */
        Builder program(String className, String... arguments) {
            mainClass = className;
            actions = List.of(arguments);
            return this;
        }

        /** A scenario file for the simulator, named by QUARNDEX_SIMULATOR_SCENARIO. */
        Builder scenario(String text) {
            scenario = text;
            return this;
        }

        /** The plug-in's mount table, named by QUARNDEX_MOUNTINFO, instead of the JVM's own. */
        Builder mountTable(Path file) {
            mountTable = file;
            return this;
        }

        /** One more environment variable for the child (LC_ALL, say), set after all the others. */
        Builder environment(String name, String value) {
            environment.put(name, value);
            return this;
        }

        /** The probe actions, in order: init, exit, version, snapshot, hold, system-exit. */
        Builder actions(String... names) {
            actions = List.of(names);
            return this;
        }

        Running start() {
            Path dir = JvmTestSupport.workDir().resolve("children").resolve(name);
            try {
                Files.createDirectories(dir);
                Path registry = dir.resolve("registry");
                Files.createDirectories(registry);
                if (registryKeyOnly) {
                    Files.createDirectories(JvmTestSupport.registryKey(registry));
                } else if (registryLocation != null) {
                    JvmTestSupport.writeRegistryLocation(registry, registryLocation);
                }
                registryChange.accept(registry);
                List<String> command = new ArrayList<>(commandPrefix);
                command.addAll(List.of(
                        Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                        "-Xcheck:jni",
                        "-Djava.library.path=" + libraryPath));
                command.addAll(jvmOptions);
                command.addAll(jar != null ? List.of("-jar", jar)
                        : List.of("-cp", classPath, mainClass));
                command.addAll(actions);
                ProcessBuilder builder = new ProcessBuilder(command)
                        .directory(dir.toFile())
                        .redirectErrorStream(true)
                        .redirectOutput(dir.resolve("output.txt").toFile());
                Map<String, String> environment = builder.environment();
                environment.put("QUARNDEX_REGISTRY", registry.toString());
                environment.remove("QUARNDEX_SIMULATOR_SCENARIO");
                environment.remove("QUARNDEX_MOUNTINFO");
                if (mountTable != null) {
                    environment.put("QUARNDEX_MOUNTINFO", mountTable.toString());
                }
                if (scenario != null) {
                    Path file = dir.resolve("scenario.txt");
                    Files.writeString(file, scenario, StandardCharsets.US_ASCII);
                    environment.put("QUARNDEX_SIMULATOR_SCENARIO", file.toString());
                }
                environment.putAll(this.environment);
                return new Running(name, dir, builder.start());
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        Result run() {
            return start().finish();
        }
    }

    static final class Running {
        private final String name;
        private final Path dir;
        private final Process process;

        private Running(String name, Path dir, Process process) {
            this.name = name;
            this.dir = dir;
            this.process = process;
        }

        String output() {
            return JvmTestSupport.readIfPresent(dir.resolve("output.txt"));
        }

        /** Waits until the child has printed the text (Java's own lines arrive at once). */
        Running awaitOutput(String text) {
            JvmTestSupport.awaitCondition(() -> output().contains(text) || !process.isAlive(),
                    () -> name + " did not print \"" + text + "\"; so far:\n" + output());
            if (!output().contains(text)) {
                fail(name + " ended before printing \"" + text + "\"; its output:\n" + output());
            }
            return this;
        }

        /** Closes the child's standard input, which ends a "hold". */
        Running closeInput() {
            try {
                process.getOutputStream().close();
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            return this;
        }

        ProcessHandle handle() {
            return process.toHandle();
        }

        /** Ends the child with SIGKILL, as a crash would, and answers its exit code (137). */
        int kill() {
            process.destroyForcibly();  // SIGKILL on Linux
            return awaitEnd("SIGKILL");
        }

        /**
         * Sends the child the signal (a name of kill(1): TERM, SEGV, ...) and answers its exit
         * code once it has ended; its input stays open, so a "hold" does not end otherwise.
         */
        int signal(String signal) {
            try {
                Process kill = new ProcessBuilder("kill", "-s", signal, Long.toString(process.pid()))
                        .redirectErrorStream(true).start();
                String said = new String(kill.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
                assertEquals(0, kill.waitFor(), "kill -s " + signal + ": " + said);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                fail("interrupted while signalling " + name);
            }
            return awaitEnd("SIG" + signal);
        }

        private int awaitEnd(String what) {
            try {
                if (!process.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
                    fail(name + " survived " + what + " for " + JvmTestSupport.PATIENCE.toSeconds() + " s");
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                fail("interrupted while waiting for " + name);
            }
            return process.exitValue();
        }

        /** Waits for the child to end (its input closed), killing it after the patience. */
        Result finish() {
            closeInput();
            try {
                if (!process.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
                    process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
                    fail(name + " did not end within " + JvmTestSupport.PATIENCE.toSeconds()
                            + " s and was killed; its output:\n" + output());
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                process.destroyForcibly();
                fail("interrupted while waiting for " + name);
            }
            String output = output();
            List<String> reports = output.lines()
                    .filter(line -> line.startsWith("probe "))
                    .map(line -> line.substring("probe ".length()))
                    .toList();
            String trace = JvmTestSupport.readIfPresent(dir.resolve("quarndexjnidebug.txt"));
            return new Result(name, process.exitValue(), output, trace, reports);
        }
    }

    private ChildJvm() {}

    static Builder named(String name) {
        return new Builder(name);
    }
}
