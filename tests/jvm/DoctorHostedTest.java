package jvmtests;
// form: hosted

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.Map;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.doctor.DoctorFacts;

/**
 * The installation doctor in a 64-bit JVM, on installations of the hosted form: the 64-bit
 * plug-in and its 32-bit host, copied from the plug-in's folder into a folder of their own as an
 * administrator would copy them, each installation with one fault of the host or of the form.
 * The doctor checks the host as the plug-in does before it starts it, and its initialisation in
 * a child JVM starts the host as the application's JVM would, or reads why the plug-in did not.
 *
 * <p>None of the faulty installations starts a host, so their doctors all run at once, before
 * the tests.
 */
class DoctorHostedTest {
    private static final String PLUGIN = "libquarndexjni.so";
    private static final String HOST = "quarndexhost";

    private static Map<String, DoctorRun> faulty = Map.of();

    // The plug-in's folder as the tests got it: the hosted form's plug-in with its host.
    private static Path built(String file) {
        return Path.of(JvmTestSupport.property("java.library.path"), file);
    }

    // A folder with the hosted form's plug-in and, unless null, this file as its host (mode 755).
    private static Path installation(String name, Path host) {
        Path dir = DoctorRun.folder(name, null);
        try {
            Files.copy(built(PLUGIN), dir.resolve(PLUGIN), StandardCopyOption.REPLACE_EXISTING);
            if (host != null) {
                Files.copy(host, dir.resolve(HOST), StandardCopyOption.REPLACE_EXISTING);
                Files.setPosixFilePermissions(dir.resolve(HOST), PosixFilePermissions.fromString("rwxr-xr-x"));
            }
            return dir;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static void setPermissions(Path path, String permissions) {
        try {
            Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(permissions));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    // The host as the plug-in names it: beside the plug-in's real path.
    private static Path hostOf(Path dir) {
        try {
            return dir.toRealPath().resolve(HOST);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String notStarted(Path dir, String reason) {
        return "4. Initialising the plug-in: problem - the plug-in did not start its host: " + hostOf(dir) + " "
                + reason + "\n";
    }

    static Stream<Arguments> faults() {
        Path missing = installation("host-missing", null);
        Path notExecutable = installation("host-not-executable", built(HOST));
        setPermissions(notExecutable.resolve(HOST), "rw-r--r--");
        // The 64-bit plug-in copied in the host's place: an ELF file of the wrong machine.
        Path wrongMachine = installation("host-64-bit", built(PLUGIN));
        Path open = installation("host-folder-writable-by-others", built(HOST));
        setPermissions(open, "rwxrwxrwx");
        Path inProcess = DoctorRun.folder("plug-in-32-bit", null);
        try {
            Files.write(inProcess.resolve(PLUGIN), JvmTestSupport.elfHeader(1, 3));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        String release = "quarndexhost of the hosted form's release (quarndexjni-";
        return Stream.of(
                Arguments.of("host-missing", DoctorRun.libraryPath(missing.toString()), 2,
                        "2. Finding the plug-in: problem - the host " + hostOf(missing) + " is missing",
                        List.of("next step: Copy " + release, "-linux-x86_64.tar.gz) beside the plug-in, with mode "
                                + "755: cp quarndexhost " + hostOf(missing).getParent() + "/ && chmod 755 "
                                + hostOf(missing) + "\n",
                                notStarted(missing, "cannot be found: No such file or directory"),
                                "\nForm: the application will get the hosted form without its host: this JVM is 64-bit "
                                        + "(os.arch amd64) and " + missing.resolve(PLUGIN) + " is the 64-bit plug-in, "
                                        + "but the host " + hostOf(missing) + " is missing (check 2), so quarndexInit "
                                        + "will answer false.\n")),
                Arguments.of("host-not-executable", DoctorRun.libraryPath(notExecutable.toString()), 2,
                        "2. Finding the plug-in: problem - the host " + hostOf(notExecutable) + " is not executable "
                                + "(mode 0644)",
                        List.of("next step: Give it its execute bit back: chmod 755 " + hostOf(notExecutable) + "\n",
                                notStarted(notExecutable, "is not executable"))),
                Arguments.of("host-64-bit", DoctorRun.libraryPath(wrongMachine.toString()), 2,
                        "2. Finding the plug-in: problem - the host " + hostOf(wrongMachine) + " is an ELF 64-bit "
                                + "amd64 file, not a 32-bit x86 executable",
                        List.of("next step: Put " + release, "-linux-x86_64.tar.gz) in its place, with mode 755: "
                                + "chmod 755 " + hostOf(wrongMachine) + "\n",
                                notStarted(wrongMachine, "is not a 32-bit x86 executable"))),
                Arguments.of("host-folder-writable-by-others", DoctorRun.libraryPath(open.toString()), 2,
                        "2. Finding the plug-in: problem - the host " + hostOf(open) + " lies in "
                                + hostOf(open).getParent() + ", which is writable by group or others (mode 0777)",
                        List.of("has mode 0777: users other than its owner may write to it, and so could choose what "
                                + "the plug-in starts.",
                                "next step: Take the write permission from group and others: chmod go-w "
                                        + hostOf(open).getParent() + "\n",
                                notStarted(open, "lies in " + hostOf(open).getParent() + ", which is writable by "
                                        + "group or others (mode 0777)"))),
                Arguments.of("plug-in-32-bit", DoctorRun.libraryPath(inProcess.toString()), 2,
                        "2. Finding the plug-in: problem - " + inProcess.resolve(PLUGIN) + " is an ELF 32-bit i386 "
                                + "library, the in-process form's plug-in, and this JVM is 64-bit",
                        List.of("next step: A 32-bit plug-in cannot be loaded by a 64-bit JVM: take the hosted form, "
                                + "quarndexjni-", "-linux-x86_64.tar.gz, and put its libquarndexjni.so and "
                                + "quarndexhost into " + inProcess + " in place of this file; or run the application "
                                + "with a 32-bit JVM, which loads this one.\n",
                                "wrong ELF class: ELFCLASS32",
                                "4. Initialising the plug-in: not checked - the plug-in does not load in this JVM",
                                "\nForm: the application will get neither form: this JVM is 64-bit (os.arch amd64) "
                                        + "and takes the hosted form, but " + inProcess.resolve(PLUGIN) + " is an ELF "
                                        + "32-bit i386 library, the in-process form's plug-in (check 2).\n")));
    }

    @BeforeAll
    static void runTheFaultyInstallations() throws Exception {
        faulty = DoctorRun.runAll(faults());
    }

    /** The 64-bit JVM is right for the hosted form; what is wrong is the installation's. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("faults")
    void aFaultyHostedInstallationGetsItsVerdictAndAdvice(String name, UnaryOperator<ChildJvm.Builder> installation,
            int check, String verdictLine, List<String> advice) {
        DoctorRun run = faulty.get(name);
        run.assertFound(check, verdictLine, advice);
        assertTrue(run.verdictLine(1).startsWith("1. The JVM: ok - 64-bit "), run.output());
    }

    /**
     * The plug-in and its host in a folder of their own, the system log listening: exit code 0.
     * The initialisation and the test alert go through the host, which the child JVM started and
     * which ended with it.
     */
    @Test
    void aHealthyHostedInstallationExitsWithZeroAndNamesTheForm() {
        Path dir = installation("healthy", built(HOST));
        DoctorRun run;
        String message;
        try (SyslogSink sink = SyslogSink.bind()) {
            run = DoctorRun.of("healthy", DoctorRun.libraryPath(dir.toString()), "--alert");
            assertEquals(0, run.exitCode(), run.output());
            message = sink.next();
        }
        assertTrue(run.output().endsWith("Result: nothing is wrong.\n"), run.output());
        assertEquals("2. Finding the plug-in: ok - " + dir.resolve(PLUGIN) + ", an ELF 64-bit amd64 library, with its "
                + "host " + hostOf(dir), run.verdictLine(2), run.output());
        assertTrue(run.verdict(2).contains("   host: " + hostOf(dir) + ", a 32-bit x86 executable that no user but "
                + "root and the JVM's user can change\n"), run.output());
        assertTrue(run.verdictLine(4).startsWith("4. Initialising the plug-in: ok - quarndexInit answered true with "
                + JvmTestSupport.simulatorDir() + "\\quarndex.dll"), run.output());
        assertTrue(run.verdict(4).contains("storage library: " + JvmTestSupport.simulatorDir() + "\\quarndex.dll "
                + "(from QXLOCATION), an ELF 32-bit i386 library\n"), run.output());
        assertTrue(message.contains("VQ_MONITOR[") && message.endsWith("text=quarndexjni doctor: test alert, "
                + "nothing is wrong"), message);
        assertEquals("Form: the application will get the hosted form: this JVM is 64-bit (os.arch amd64) and "
                + dir.resolve(PLUGIN) + " is the 64-bit plug-in with its host " + hostOf(dir) + ".", run.formLine(),
                run.output());
        // The host ended with the child JVM: nothing of the plug-in's is left held.
        assertEquals(java.util.Set.of(), DoctorFacts.heldObjectNames());
    }

    /**
     * A JVM that denies native access (--illegal-native-access=deny, JDK 24 and later): the doctor
     * started from the class path says so at check 3 and names the option that grants it; started
     * with java -jar it has the grant from the jar's manifest, loads the plug-in without the JDK's
     * warning and hands the grant to the child JVM that initialises the plug-in.
     */
    @Test
    void aJvmThatDeniesNativeAccessIsToldWhichOptionGrantsIt() {
        Assumptions.assumeTrue(Runtime.version().feature() >= 24, "--illegal-native-access came with JDK 24");
        DoctorRun classPath = DoctorRun.of("deny-class-path",
                builder -> builder.jvmOptions("--illegal-native-access=deny"));
        assertEquals(1, classPath.exitCode(), classPath.output());
        String verdict = classPath.verdict(3);
        assertTrue(verdict.startsWith("3. Loading the plug-in: problem - this JVM denies native access, so it did not "
                + "load the plug-in\n"), classPath.output());
        assertTrue(verdict.contains("   next step: Start the JVM with --enable-native-access=ALL-UNNAMED "
                + "(quarndexplugin.jar on the class path), or --enable-native-access=org.example.quarndexjni.plugin "
                + "(the jar on the module path); java -jar quarndexplugin.jar is granted it by the jar's manifest.\n"),
                classPath.output());

        ChildJvm.Result jar = ChildJvm.named("deny-jar").jvmOptions("--illegal-native-access=deny")
                .jar(DoctorRun.pluginJar(), "--verbose").run();
        assertTrue(jar.output().contains("\n3. Loading the plug-in: ok - "), jar.output());
        assertTrue(jar.output().contains("\n4. Initialising the plug-in: ok - quarndexInit answered true"),
                jar.output());
        assertFalse(jar.output().contains("WARNING: A restricted method"), jar.output());
    }
}
