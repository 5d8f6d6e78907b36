package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.params.provider.Arguments;
import plugins.doctor.Doctor;

/**
 * One run of the installation doctor, as administrators run it, in a JVM of its own that starts
 * its own child JVM to initialise the plug-in: its exit code and everything it printed. With the
 * helpers that build the installations the doctor classes run it on.
 */
record DoctorRun(int exitCode, String output) {
    /** The verdict line of check {@code number}, from its number to its end. */
    String verdictLine(int number) {
        return output.lines().filter(l -> l.startsWith(number + ". ")).findFirst().orElse("(no line " + number + ")");
    }

    /** The verdict of check {@code number} with its cause, next step and details. */
    String verdict(int number) {
        int start = output.indexOf("\n" + number + ". ");
        int end = output.indexOf("\n" + (number + 1) + ". ", start + 1);
        for (String after : List.of("\nForm: ", "\nWhat the plug-in wrote")) {
            if (end < 0) {
                end = output.indexOf(after, start + 1);
            }
        }
        return start < 0 ? "" : output.substring(start + 1, end < 0 ? output.length() : end + 1);
    }

    /** The report's line on the form the application gets. */
    String formLine() {
        return output.lines().filter(l -> l.startsWith("Form: ")).findFirst().orElse("(no form line)");
    }

    /** Runs the doctor with --verbose and these options on the installation the builder is given. */
    static DoctorRun of(String name, UnaryOperator<ChildJvm.Builder> installation, String... options) {
        List<String> arguments = new ArrayList<>(List.of("--verbose"));
        arguments.addAll(List.of(options));
        ChildJvm.Result result = installation.apply(ChildJvm.named(name)
                .program(Doctor.class.getName(), arguments.toArray(String[]::new))).run();
        return new DoctorRun(result.exitCode(), result.output());
    }

    /**
     * The doctor runs of a table of faulty installations (name, installation, ...), all at once:
     * none of them may get as far as creating the named objects.
     */
    static Map<String, DoctorRun> runAll(Stream<Arguments> installations) throws InterruptedException {
        return runAll(installations, Set.of());
    }

    /**
     * The same, but the installations named in {@code initialising}, whose faults lie past the
     * initialisation, run one after another once the others are done: their doctors initialise
     * the plug-in, and its named objects, held while their child JVM lives, would have any doctor
     * beside them find the names held.
     */
    static Map<String, DoctorRun> runAll(Stream<Arguments> installations, Set<String> initialising)
            throws InterruptedException {
        Map<String, Future<DoctorRun>> runs = new LinkedHashMap<>();
        Map<String, UnaryOperator<ChildJvm.Builder>> alone = new LinkedHashMap<>();
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            installations.forEach(arguments -> {
                String name = (String) arguments.get()[0];
                @SuppressWarnings("unchecked")
                UnaryOperator<ChildJvm.Builder> installation = (UnaryOperator<ChildJvm.Builder>) arguments.get()[1];
                if (initialising.contains(name)) {
                    alone.put(name, installation);
                } else {
                    runs.put(name, pool.submit(() -> of(name, installation)));
                }
            });
            Map<String, DoctorRun> done = new LinkedHashMap<>();
            for (Map.Entry<String, Future<DoctorRun>> run : runs.entrySet()) {
                done.put(run.getKey(), run.getValue().get());
            }
            // One that initialised held the names while others looked: it belongs among those alone.
            for (Map.Entry<String, DoctorRun> run : done.entrySet()) {
                assertFalse(run.getValue().verdictLine(4).startsWith("4. Initialising the plug-in: ok"),
                        () -> run.getKey() + " initialised the plug-in beside the other doctors:\n"
                                + run.getValue().output());
            }
            alone.forEach((name, installation) -> done.put(name, of(name, installation)));
            return done;
        } catch (ExecutionException e) {
            throw new IllegalStateException(e.getCause());
        } finally {
            pool.shutdownNow();
        }
    }

    /** The doctor found the fault: exit code 1, check {@code check}'s line, every piece of advice. */
    void assertFound(int check, String verdictLine, List<String> advice) {
        assertEquals(1, exitCode, output);
        assertEquals(verdictLine, verdictLine(check), output);
        for (String words : advice) {
            assertTrue(output.contains(words), () -> "no \"" + words + "\" in:\n" + output);
        }
    }

    /** A folder of this class's work dir, with a storage library of these bytes unless null. */
    static Path folder(String name, byte[] library) {
        try {
            Path dir = Files.createDirectories(JvmTestSupport.workDir().resolve("folders").resolve(name));
            if (library != null) {
                Files.write(dir.resolve(library.length == 0 ? "empty" : "quarndex.dll"), library);
            }
            return dir;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The plug-in's jar, as the test class path names it. */
    static String pluginJar() {
        return Stream.of(JvmTestSupport.property("quarndex.test.classpath").split(":"))
                .filter(entry -> entry.endsWith("quarndexplugin.jar")).findFirst().orElseThrow();
    }

    static UnaryOperator<ChildJvm.Builder> libraryPath(String path) {
        return builder -> builder.libraryPath(path);
    }

    static UnaryOperator<ChildJvm.Builder> both(UnaryOperator<ChildJvm.Builder> first,
            UnaryOperator<ChildJvm.Builder> second) {
        return builder -> second.apply(first.apply(builder));
    }
}
