package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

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
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.Doctor;
import plugins.support.LinuxHost;

/**
 * The installation doctor run as administrators run it, each time on an installation with one
 * fault, in a JVM of its own that starts its own child JVM to initialise the plug-in. Each case
 * checks the verdict line of the check that must find the fault, and its advice.
 *
 * <p>None of the faulty installations gets as far as creating the named objects, so their
 * doctors all run at once, before the tests; the healthy installation and the one whose objects
 * another JVM holds run one after the other, in their tests.
 */
class DoctorTest {
    private static final String FALLBACK = "./ostrel_vq.conf\\quarndex.dll";
    private static final String SET_LOCATION = "next step: Set QXLOCATION to the folder that holds quarndex.dll, "
            + "at most 149 characters and without a trailing separator: echo <folder of quarndex.dll> > ";
    private static final String NOT_INITIALISED = "5. The library version: not checked - the plug-in did not "
            + "initialise (check 4)\n";

    /** One doctor run: its exit code and everything it printed. */
    record Run(int exitCode, String output) {
        /** The verdict line of check {@code number}, from its number to its end. */
        String verdictLine(int number) {
            return output.lines().filter(l -> l.startsWith(number + ". ")).findFirst().orElse("(no line " + number + ")");
        }

        /** The verdict of check {@code number} with its cause, next step and details. */
        String verdict(int number) {
            int start = output.indexOf("\n" + number + ". ");
            int end = output.indexOf("\n" + (number + 1) + ". ", start + 1);
            if (end < 0) {
                end = output.indexOf("\nWhat the plug-in wrote", start + 1);
            }
            return start < 0 ? "" : output.substring(start + 1, end < 0 ? output.length() : end + 1);
        }
    }

    private static final Map<String, Future<Run>> faulty = new LinkedHashMap<>();

    private static Run doctor(String name, UnaryOperator<ChildJvm.Builder> installation, String... options) {
        List<String> arguments = new ArrayList<>(List.of("--verbose"));
        arguments.addAll(List.of(options));
        ChildJvm.Result result = installation.apply(ChildJvm.named(name)
                .program(Doctor.class.getName(), arguments.toArray(String[]::new))).run();
        return new Run(result.exitCode(), result.output());
    }

    private static Path folder(String name, byte[] library) {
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

    // The 64 bytes of an x86-64 ELF header: all the loader reads before it refuses the class.
    private static byte[] elf64Header() {
        byte[] header = new byte[64];
        byte[] ident = {0x7F, 'E', 'L', 'F', 2, 1, 1};
        System.arraycopy(ident, 0, header, 0, ident.length);
        header[16] = 3;  // ET_DYN
        header[18] = 62;  // EM_X86_64
        header[20] = 1;
        return header;
    }

    static Stream<Arguments> faults() {
        String faultLibraries = System.getenv("QUARNDEX_TEST_FAULT_LIBRARIES");
        String noEntryPoint = Paths.get(faultLibraries, "no-entry-point").toString();
        String withoutLibrary = folder("without-library", null).toString();
        String textFile = folder("text-file", "not a shared object\n".getBytes(StandardCharsets.US_ASCII)).toString();
        String elf64 = folder("elf64", elf64Header()).toString();
        String tooLong = "/" + "x".repeat(149);
        String emptyLibraryPath = folder("no-plug-in", null).toString();
        String fakePlugin = folder("fake-plug-in", null).toString();
        try {
            Files.write(Path.of(fakePlugin, "libquarndexjni.so"), elf64Header());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        Path staleTrace = folder("stale-trace", null);
        try {
            Files.writeString(staleTrace.resolve("quarndexjnidebug.txt"), "Initialize library for VQ returned: 0.\n"
                    + "No VQ Controllers found in the system!\n", StandardCharsets.US_ASCII);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        String registry = "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION";
        return Stream.of(
                Arguments.of("value-missing", (UnaryOperator<ChildJvm.Builder>) ChildJvm.Builder::registryKeyWithoutValue,
                        4, "4. Initialising the plug-in: problem - QXLOCATION is not usable: the plug-in fell back to "
                                + FALLBACK,
                        List.of("cause: The registry value QXLOCATION is not set (", SET_LOCATION, registry)),
                Arguments.of("value-empty", location(""), 4,
                        "4. Initialising the plug-in: problem - QXLOCATION is empty: the plug-in looks for .\\quarndex.dll",
                        List.of("holds no folder, so the plug-in loads .\\quarndex.dll, and there is none.",
                                SET_LOCATION)),
                Arguments.of("value-150-characters", location(tooLong), 4,
                        "4. Initialising the plug-in: problem - QXLOCATION is not usable: the plug-in fell back to "
                                + FALLBACK,
                        List.of("cause: QXLOCATION holds 150 characters; the plug-in reads at most 149", SET_LOCATION)),
                Arguments.of("folder-without-library", location(withoutLibrary), 4,
                        "4. Initialising the plug-in: problem - there is no " + withoutLibrary + "\\quarndex.dll",
                        List.of("cause: QXLOCATION names \"" + withoutLibrary + "\", and the plug-in finds no "
                                + "quarndex.dll there (dllInstance value: 0).",
                                "next step: Put the storage library quarndex.dll into that folder, or set QXLOCATION")),
                Arguments.of("library-a-text-file", location(textFile), 4,
                        "4. Initialising the plug-in: problem - " + textFile + "\\quarndex.dll is not a library: a "
                                + "text file starting \"not a shared object\\n\"",
                        List.of("next step: Replace it with the storage library quarndex.dll of the installation.")),
                Arguments.of("library-64-bit", location(elf64), 4,
                        "4. Initialising the plug-in: problem - " + elf64 + "\\quarndex.dll is an ELF 64-bit amd64 "
                                + "library, not a 32-bit i386 library",
                        List.of("can load only a 32-bit (i386) storage library",
                                "next step: Install the 32-bit storage library quarndex.dll.")),
                Arguments.of("no-entry-point", location(noEntryPoint), 4,
                        "4. Initialising the plug-in: problem - " + noEntryPoint + "\\quarndex.dll has no entry point "
                                + "ProcessLibCommand",
                        List.of("exports no ProcessLibCommand (pfnProcessLibCommand value: 0)",
                                "next step: Replace it with the storage library quarndex.dll of the installation.")),
                // In a working directory whose trace file holds an earlier run: only the new lines count.
                Arguments.of("initialise-fails", both(scenario("result.init=5\n"), workDir(staleTrace)), 4,
                        "4. Initialising the plug-in: problem - the storage library's initialise command answered 5 (0x5)",
                        List.of("so the plug-in gives up (\"No VQ Controllers found in the system!\")",
                                "next step: The code is the storage library's own")),
                Arguments.of("no-controllers", scenario("controllers=0\n"), 4,
                        "4. Initialising the plug-in: problem - the storage library found no controllers",
                        List.of("next step: Check that the controllers are installed and powered")),
                Arguments.of("no-log-socket", UnaryOperator.<ChildJvm.Builder>identity(), 6,
                        "6. The event log: problem - no system log socket at " + SyslogSink.socketPath()
                                + " (from QUARNDEX_SYSLOG_SOCKET)",
                        List.of("next step: Start the system log (systemctl start rsyslog, or systemd-journald), or "
                                + "point QUARNDEX_SYSLOG_SOCKET at the datagram socket it reads")),
                Arguments.of("plug-in-not-on-library-path", libraryPath(emptyLibraryPath), 2,
                        "2. Finding the plug-in: problem - libquarndexjni.so is in none of the 1 folders of "
                                + "java.library.path",
                        List.of("3. Loading the plug-in: problem - the JVM did not find libquarndexjni.so",
                                "4. Initialising the plug-in: not checked - the plug-in does not load in this JVM",
                                "next step: Copy libquarndexjni.so into one of these folders, or start the JVM with "
                                        + "-Djava.library.path=<the folder that holds libquarndexjni.so>.")),
                Arguments.of("plug-in-64-bit", libraryPath(fakePlugin), 2,
                        "2. Finding the plug-in: problem - " + fakePlugin + "/libquarndexjni.so is an ELF 64-bit "
                                + "amd64 library",
                        List.of("3. Loading the plug-in: problem - libquarndexjni.so and this JVM are of different "
                                + "bitness", "wrong ELF class: ELFCLASS64")));
    }

    private static UnaryOperator<ChildJvm.Builder> location(String text) {
        return builder -> builder.registryLocation(text);
    }

    private static UnaryOperator<ChildJvm.Builder> scenario(String text) {
        return builder -> builder.scenario(text);
    }

    private static UnaryOperator<ChildJvm.Builder> both(UnaryOperator<ChildJvm.Builder> first,
            UnaryOperator<ChildJvm.Builder> second) {
        return builder -> second.apply(first.apply(builder));
    }

    private static UnaryOperator<ChildJvm.Builder> workDir(Path dir) {
        return builder -> builder.addArguments("--workdir", dir.toString());
    }

    private static UnaryOperator<ChildJvm.Builder> libraryPath(String path) {
        return builder -> builder.libraryPath(path);
    }

    /** All of them at once, and all done before any test runs: none of them may meet a holder. */
    @BeforeAll
    static void runTheFaultyInstallations() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            faults().forEach(arguments -> {
                String name = (String) arguments.get()[0];
                @SuppressWarnings("unchecked")
                UnaryOperator<ChildJvm.Builder> installation = (UnaryOperator<ChildJvm.Builder>) arguments.get()[1];
                faulty.put(name, pool.submit(() -> doctor(name, installation)));
            });
            for (Future<Run> run : faulty.values()) {
                run.get();
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("faults")
    void aFaultyInstallationGetsItsVerdictAndAdvice(String name, UnaryOperator<ChildJvm.Builder> installation,
            int check, String verdictLine, List<String> advice) throws Exception {
        Run run = faulty.get(name).get();
        assertEquals(1, run.exitCode(), run.output());
        assertEquals(verdictLine, run.verdictLine(check), run.output());
        for (String words : advice) {
            assertTrue(run.output().contains(words), () -> "no \"" + words + "\" in:\n" + run.output());
        }
        if (check == 4) {
            assertTrue(run.output().contains(NOT_INITIALISED), run.output());
        }
    }

    /**
     * Everything in place, the system log listening: exit code 0; the test alert arrives and the
     * fixed drives are flushed, both only because they were asked for. The short form, with the
     * jar and the plug-in's folder given relative to the working directory, as the install texts
     * show it.
     */
    @Test
    void aHealthyInstallationExitsWithZero() {
        Path dir = JvmTestSupport.workDir().resolve("children").resolve("healthy");
        String jar = Stream.of(JvmTestSupport.property("quarndex.test.classpath").split(":"))
                .filter(entry -> entry.endsWith("quarndexplugin.jar")).findFirst().orElseThrow();
        String pluginDir = JvmTestSupport.property("java.library.path");
        Run run;
        String message;
        try (SyslogSink sink = SyslogSink.bind()) {
            ChildJvm.Result result = ChildJvm.named("healthy").libraryPath(dir.relativize(Path.of(pluginDir)).toString())
                    .jar(dir.relativize(Path.of(jar)).toString(), "--verbose", "--alert", "--flush").run();
            run = new Run(result.exitCode(), result.output());
            assertEquals(0, run.exitCode(), run.output());
            message = sink.next();
        }
        assertTrue(run.output().endsWith("Result: nothing is wrong.\n"), run.output());
        assertTrue(run.verdictLine(4).startsWith("4. Initialising the plug-in: ok - quarndexInit answered true with "
                + JvmTestSupport.simulatorDir() + "\\quarndex.dll"), run.output());
        assertTrue(run.verdictLine(4).endsWith("quarndexExit answered true"), run.output());
        assertTrue(run.verdictLine(5).matches("5\\. The library version: ok - 1\\.14 Quarndex Version \\S+"),
                run.output());
        assertEquals("6. The event log: ok - the system log socket " + SyslogSink.socketPath()
                + " (from QUARNDEX_SYSLOG_SOCKET) takes datagrams", run.verdictLine(6), run.output());
        assertTrue(run.output().contains("a test alert was written"), run.output());
        assertTrue(message.contains("VQ_MONITOR[") && message.endsWith("text=quarndexjni doctor: test alert, "
                + "nothing is wrong"), message);
        assertTrue(run.verdictLine(7).startsWith("7. Flushing before snapshots: ok - "), run.output());
        assertTrue(run.verdictLine(7).endsWith("; all flushed"), run.output());
        // The child has ended and its quarndexExit ran: nothing of the plug-in's is left held.
        assertEquals(java.util.Set.of(), LinuxHost.heldObjectNames());
    }

    /** A running instance holds the names: the doctor says so and does not initialise. */
    @Test
    void objectsHeldByAnotherJvmStopTheDoctorBeforeItInitialises() {
        ChildJvm.Running holder = ChildJvm.named("holder").actions("init", "hold", "exit").start();
        holder.awaitOutput("probe hold=waiting");
        Run run = doctor("beside-holder", UnaryOperator.identity());
        ChildJvm.Result held = holder.finish().assertClean();

        assertEquals(1, run.exitCode(), run.output());
        assertEquals("4. Initialising the plug-in: problem - another process holds the plug-in's named objects: "
                + "Quarndex_Plugin_Wait_For_AEN_Semaphore, Quarndex_Plugin_Processed_AEN_Semaphore, "
                + "Quarndex_Plugin_AEN_MUTEX", run.verdictLine(4), run.output());
        assertTrue(run.verdict(4).contains("next step: If the application is running, this is expected: stop it and "
                + "run the doctor again to check the initialisation. If it is not, find the process that holds them "
                + "with: ss -xap | grep quarndex-object/"), run.output());
        assertTrue(run.output().contains(NOT_INITIALISED), run.output());
        assertTrue(run.output().contains("What the plug-in wrote: nothing, it was not run."), run.output());
        assertEquals(List.of("init=true", "hold=waiting", "exit=true"), held.reports(), held.output());
    }
}
