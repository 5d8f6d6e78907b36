package jvmtests;
// hosted: differs, the doctor judges the JVM it runs in and the form installed for it: these cases are the in-process form's, for a 32-bit JVM (DoctorHostedTest has the hosted form's)

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.UnaryOperator;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.doctor.DoctorFacts;

/**
 * The installation doctor run as administrators run it, each time on an installation with one
 * fault, in a JVM of its own that starts its own child JVM to initialise the plug-in. Each case
 * checks the verdict line of the check that must find the fault, and its advice.
 *
 * <p>The faulty installations' doctors all run before the tests: at once those that do not get
 * as far as creating the named objects, then alone the one whose fault lies past them; the
 * healthy installation and the one whose objects another JVM holds run one after the other, in
 * their tests.
 */
class DoctorTest {
    private static final String FALLBACK = "./ostrel_vq.conf\\quarndex.dll";
    private static final String SET_LOCATION = "next step: Set QXLOCATION to the folder that holds quarndex.dll, "
            + "at most 149 characters and without a trailing separator: echo <folder of quarndex.dll> > ";
    private static final String NOT_INITIALISED = "5. The library version: not checked - the plug-in did not "
            + "initialise (check 4)\n";

    private static Map<String, DoctorRun> faulty = Map.of();

    static Stream<Arguments> faults() {
        String faultLibraries = System.getenv("QUARNDEX_TEST_FAULT_LIBRARIES");
        String noEntryPoint = Paths.get(faultLibraries, "no-entry-point").toString();
        String withoutLibrary = DoctorRun.folder("without-library", null).toString();
        String textFile = DoctorRun.folder("text-file", "not a shared object\n".getBytes(StandardCharsets.US_ASCII))
                .toString();
        String elf64 = DoctorRun.folder("elf64", JvmTestSupport.elfHeader(2, 62)).toString();
        String tooLong = "/" + "x".repeat(149);
        String emptyLibraryPath = DoctorRun.folder("no-plug-in", null).toString();
        String fakePlugin = DoctorRun.folder("fake-plug-in", null).toString();
        try {
            Files.write(Path.of(fakePlugin, "libquarndexjni.so"), JvmTestSupport.elfHeader(2, 62));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        Path staleTrace = DoctorRun.folder("stale-trace", null);
        try {
            Files.writeString(staleTrace.resolve("quarndexjnidebug.txt"), "Initialize library for VQ returned: 0.\n"
                    + "No VQ Controllers found in the system!\n", StandardCharsets.US_ASCII);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        String simulator = JvmTestSupport.simulatorDir().toString();
        // The plug-in and the jar in one folder, as the Linux tarball unpacks them.
        Path unpacked = DoctorRun.folder("unpacked", null);
        String pluginFile = System.mapLibraryName("quarndexjni");
        try {
            Files.copy(Path.of(JvmTestSupport.property("java.library.path"), pluginFile), unpacked.resolve(pluginFile),
                    StandardCopyOption.REPLACE_EXISTING);
            Files.copy(Path.of(DoctorRun.pluginJar()), unpacked.resolve("quarndexplugin.jar"),
                    StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        // A mount point whose name is not ASCII ("café" in UTF-8), under LC_ALL=C.
        Path mountTable = DoctorRun.folder("mount-table-c-locale", null).resolve("mountinfo");
        try {
            Files.write(mountTable, List.of("21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw",
                    "25 21 8:2 / /mnt/caf\\303\\251 rw - ext4 /dev/sda2 rw"), StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        // A folder whose name holds a line break and a refusal line of its own making, writable
        // by others, so that the plug-in refuses the library in it and prints its path.
        Path forged = forgedFolder();
        String registry = "registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX/QXLOCATION";
        // The storage library itself, in a folder that any user may write to.
        Path openFolder = DoctorRun.folder("folder-writable-by-others", null);
        try {
            Files.copy(JvmTestSupport.simulatorDir().resolve("quarndex.dll"), openFolder.resolve("quarndex.dll"),
                    StandardCopyOption.REPLACE_EXISTING);
            Files.setPosixFilePermissions(openFolder, PosixFilePermissions.fromString("rwxrwxrwx"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return Stream.of(
                Arguments.of("value-writable-by-others", changeValue("rw-rw-rw-", null), 4,
                        "4. Initialising the plug-in: problem - the registry value was not read: " + value(
                                "value-writable-by-others") + " is writable by group or others (mode 0666)",
                        List.of(" has mode 0666: users other than its owner may write to it, and so could choose what "
                                + "the plug-in loads. So the plug-in took the value for unreadable and fell back to "
                                + FALLBACK + ", relative to the working directory.",
                                "next step: Take the write permission from group and others: chmod go-w "
                                        + value("value-writable-by-others") + "\n")),
                Arguments.of("value-owned-by-nobody", changeValue("rw-r--r--", "nobody"), 4,
                        "4. Initialising the plug-in: problem - the registry value was not read: " + value(
                                "value-owned-by-nobody") + " is owned by uid 65534, neither root nor the JVM's user "
                                + "(uid 0)",
                        List.of(" belongs to uid 65534, a user who is neither root nor the JVM's user (uid 0), and so "
                                + "could choose what the plug-in loads.",
                                "next step: Give it to root: chown root:root " + value("value-owned-by-nobody")
                                        + "\n")),
                Arguments.of("library-folder-writable-by-others", location(openFolder.toString()), 4,
                        "4. Initialising the plug-in: problem - the storage library was not loaded: " + openFolder
                                + " is writable by group or others (mode 0777)",
                        List.of(openFolder + " has mode 0777: users other than its owner may write to it, and so "
                                + "could choose what the plug-in loads. So the plug-in did not load it (dllInstance "
                                + "value: 0).",
                                "next step: Take the write permission from group and others: chmod go-w " + openFolder
                                        + "\n")),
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
                Arguments.of("initialise-fails", DoctorRun.both(scenario("result.init=5\n"), workDir(staleTrace)), 4,
                        "4. Initialising the plug-in: problem - the storage library's initialise command answered 5 (0x5)",
                        List.of("so the plug-in gives up (\"No VQ Controllers found in the system!\")",
                                "next step: The code is the storage library's own")),
                Arguments.of("no-controllers", scenario("controllers=0\n"), 4,
                        "4. Initialising the plug-in: problem - the storage library found no controllers",
                        List.of("next step: Check that the controllers are installed and powered")),
                Arguments.of("no-log-socket", UnaryOperator.<ChildJvm.Builder>identity(), 6,
                        "6. The event log: problem - no system log socket at " + SyslogSink.socketPath()
                                + " (from QUARNDEX_SYSLOG_SOCKET)",
                        List.of("next step: Point QUARNDEX_SYSLOG_SOCKET at the system log's datagram socket "
                                + "(/dev/log for rsyslog and the journal), or unset it, which means /dev/log; until then "
                                + "alerts are dropped and nothing else changes.\n")),
                Arguments.of("value-ends-in-carriage-return", location(simulator + "\r"), 4,
                        "4. Initialising the plug-in: problem - QXLOCATION ends in a carriage return (a file written "
                                + "on Windows)",
                        List.of("holds \"" + simulator + "#015\": the plug-in takes the carriage return (#015) for "
                                + "part of the folder's name, so it looks for " + simulator + "#015\\quarndex.dll, "
                                + "and there is none.",
                                "next step: Write the value again without the carriage return: printf '%s\\n' "
                                        + simulator + " > " + value("value-ends-in-carriage-return") + "\n")),
                Arguments.of("value-names-the-file", location(simulator + "/quarndex.dll"), 4,
                        "4. Initialising the plug-in: problem - QXLOCATION names the file " + simulator
                                + "/quarndex.dll instead of its folder",
                        List.of("next step: Set QXLOCATION to the folder of the file: printf '%s\\n' " + simulator
                                + " > " + value("value-names-the-file") + "\n")),
                // The forged line names /etc/passwd, which is on neither way the plug-in took.
                Arguments.of("forged-refusal-line", location(forged.toString()), 4,
                        "4. Initialising the plug-in: problem - the storage library was not loaded: "
                                + forged.toString().replace("\n", "#012") + " is writable by group or others "
                                + "(mode 0777)",
                        List.of("next step: Take the write permission from group and others: chmod go-w $'"
                                + forged.toString().replace("\n", "\\012") + "'\n")),
                Arguments.of("mount-point-not-named-in-c-locale", DoctorRun.both(location(withoutLibrary),
                        builder -> builder.mountTable(mountTable).environment("LC_ALL", "C")), 7,
                        "7. Flushing before snapshots: ok - 2 fixed drives, 1 of which can be opened: / (ext4); 1 not "
                                + "tried; nothing flushed (--flush flushes them)",
                        List.of("   not tried, as this JVM cannot name it in its file name encoding (US-ASCII; run "
                                + "the doctor with the application's locale): /mnt/caf\\303\\251 (ext4)\n")),
                Arguments.of("plug-in-beside-the-jar", DoctorRun.both(DoctorRun.libraryPath(emptyLibraryPath),
                        builder -> builder.jar(unpacked.resolve("quarndexplugin.jar").toString(), "--verbose")), 2,
                        "2. Finding the plug-in: problem - libquarndexjni.so is not in the one folder of "
                                + "java.library.path",
                        List.of("next step: Start the JVM with -Djava.library.path=" + unpacked + ", or copy "
                                + "libquarndexjni.so into one of the folders of java.library.path.",
                                "   beside the jar, folder " + unpacked + ": libquarndexjni.so, an ELF 32-bit i386 "
                                        + "library\n")),
                Arguments.of("plug-in-not-on-library-path", DoctorRun.libraryPath(emptyLibraryPath), 2,
                        "2. Finding the plug-in: problem - libquarndexjni.so is not in the one folder of "
                                + "java.library.path",
                        List.of("3. Loading the plug-in: problem - the JVM did not find libquarndexjni.so",
                                "4. Initialising the plug-in: not checked - the plug-in does not load in this JVM",
                                "next step: Copy libquarndexjni.so into one of these folders, or start the JVM with "
                                        + "-Djava.library.path=<the folder that holds libquarndexjni.so>.")),
                // The hosted form's plug-in, which a 32-bit JVM cannot load.
                Arguments.of("plug-in-64-bit", DoctorRun.libraryPath(fakePlugin), 2,
                        "2. Finding the plug-in: problem - " + fakePlugin + "/libquarndexjni.so is an ELF 64-bit "
                                + "amd64 library, the hosted form's plug-in, and this JVM is 32-bit",
                        List.of("next step: Put the 32-bit libquarndexjni.so of quarndexjni-", "-linux-x86.tar.gz in "
                                + "its place; or run the application with a 64-bit JVM, which takes this file with its "
                                + "host quarndexhost beside it.\n",
                                "3. Loading the plug-in: problem - libquarndexjni.so and this JVM are of different "
                                + "bitness", "wrong ELF class: ELFCLASS64",
                                "\nForm: the application will get neither form: this JVM is 32-bit (os.arch i386) and "
                                        + "takes the in-process form, but " + fakePlugin + "/libquarndexjni.so is an "
                                        + "ELF 64-bit amd64 library, the hosted form's plug-in (check 2).\n")));
    }

    private static Path forgedBase;

    // Short, under /tmp (sticky, so allowed above the library's folder), for QXLOCATION holds at
    // most 149 characters. The folders' names hold "\n": the refusal line breaks into three.
    private static synchronized Path forgedFolder() {
        try {
            if (forgedBase == null) {
                forgedBase = Files.createTempDirectory("qd");
            }
            Path folder = forgedBase.resolve("a\nRegistry value not read: ").resolve("etc")
                    .resolve("passwd is a symbolic link, which is not followed\nb");
            Files.createDirectories(folder);
            Files.copy(JvmTestSupport.simulatorDir().resolve("quarndex.dll"), folder.resolve("quarndex.dll"),
                    StandardCopyOption.REPLACE_EXISTING);
            Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxrwxrwx"));
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @AfterAll
    static void removeTheForgedFolder() throws IOException {
        if (forgedBase != null) {
            try (Stream<Path> paths = Files.walk(forgedBase)) {
                for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) {
                    Files.delete(path);
                }
            }
        }
    }

    // The value file of a doctor's own registry stand-in.
    private static Path value(String name) {
        return JvmTestSupport.registryKey(JvmTestSupport.workDir().resolve("children").resolve(name).resolve("registry"))
                .resolve("QXLOCATION");
    }

    // The value file given these permissions, and this owner unless null.
    private static UnaryOperator<ChildJvm.Builder> changeValue(String permissions, String owner) {
        return builder -> builder.changeRegistry(registry -> {
            Path file = JvmTestSupport.registryKey(registry).resolve("QXLOCATION");
            try {
                Files.setPosixFilePermissions(file, PosixFilePermissions.fromString(permissions));
                if (owner != null) {
                    Files.setOwner(file, file.getFileSystem().getUserPrincipalLookupService()
                            .lookupPrincipalByName(owner));
                }
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
    }

    private static UnaryOperator<ChildJvm.Builder> location(String text) {
        return builder -> builder.registryLocation(text);
    }

    private static UnaryOperator<ChildJvm.Builder> scenario(String text) {
        return builder -> builder.scenario(text);
    }

    private static UnaryOperator<ChildJvm.Builder> workDir(Path dir) {
        return builder -> builder.addArguments("--workdir", dir.toString());
    }

    // Healthy up to its fault, which the doctor checks after the initialisation: its doctor
    // initialises, so it runs after the others, alone.
    private static final Set<String> INITIALISING = Set.of("no-log-socket");

    /** All of them done before any test runs, at once where they cannot meet a holder. */
    @BeforeAll
    static void runTheFaultyInstallations() throws Exception {
        faulty = DoctorRun.runAll(faults(), INITIALISING);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("faults")
    void aFaultyInstallationGetsItsVerdictAndAdvice(String name, UnaryOperator<ChildJvm.Builder> installation,
            int check, String verdictLine, List<String> advice) {
        DoctorRun run = faulty.get(name);
        run.assertFound(check, verdictLine, advice);
        if (check == 4) {
            assertTrue(run.output().contains(NOT_INITIALISED), run.output());
        }
        // No advice removes what is not a symbolic link, and this table holds no link at all.
        assertFalse(run.output().contains("next step: Replace the symbolic link"), run.output());
        assertFalse(Pattern.compile("\\brm ").matcher(run.output()).find(), run.output());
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
        String jar = DoctorRun.pluginJar();
        String pluginDir = JvmTestSupport.property("java.library.path");
        DoctorRun run;
        String message;
        try (SyslogSink sink = SyslogSink.bind()) {
            ChildJvm.Result result = ChildJvm.named("healthy").libraryPath(dir.relativize(Path.of(pluginDir)).toString())
                    .jar(dir.relativize(Path.of(jar)).toString(), "--verbose", "--alert", "--flush").run();
            run = new DoctorRun(result.exitCode(), result.output());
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
        assertEquals("Form: the application will get the in-process form: this JVM is 32-bit (os.arch i386) and "
                + dir.relativize(Path.of(pluginDir)).resolve("libquarndexjni.so") + " is the 32-bit plug-in.",
                run.formLine(), run.output());
        // The child has ended and its quarndexExit ran: nothing of the plug-in's is left held.
        assertEquals(java.util.Set.of(), DoctorFacts.heldObjectNames());
    }

    /**
     * The doctor's listing of the mount table is the plug-in's own: on a table of every kind, the
     * drives that the plug-in's flush before a snapshot opens, by letter, are the doctor's fixed
     * drives up to the first one that does not open, where the flush ends. The fixture's missing
     * folders stand for mount points this user cannot open.
     */
    @Test
    void theDoctorListsTheDrivesThatThePluginFlushes() throws IOException {
        Path dir = Files.createDirectories(JvmTestSupport.workDir().resolve("mount-table"));
        for (String name : List.of("tmp", "data", "bind", "old", "view", "overlay", "again", "over", "with blank")) {
            Files.createDirectories(dir.resolve(name));
        }
        Files.writeString(dir.resolve("hosts"), "127.0.0.1 localhost\n", StandardCharsets.US_ASCII);
        List<String> table = new ArrayList<>();
        for (int i = 0; i < 14; i++) {
            table.add((100 + i) + " 1 7:" + i + " / /snap/core/" + i + " ro,nodev - squashfs /dev/loop" + i + " ro");
        }
        String at = dir + "/";
        table.addAll(List.of(
                "20 1 8:3 / " + at + "gone-efi rw - vfat /dev/sda3 rw,umask=0077",
                "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw",
                "22 21 0:5 / /proc rw - proc proc rw",
                "23 21 0:20 / " + at + "tmp rw - tmpfs tmpfs rw",
                "24 21 0:30 / /srv/nfs rw - nfs4 server:/export rw",
                "25 21 8:2 / " + at + "data rw - xfs /dev/sda2 rw",
                "26 21 8:1 /var " + at + "bind rw - ext4 /dev/sda1 rw",
                "27 21 8:4 / " + at + "old ro - ext4 /dev/sdb1 ro",
                "28 21 8:5 / " + at + "view ro - ext4 /dev/sdc1 rw",
                "29 21 0:40 / " + at + "overlay rw - overlay overlay rw",
                "30 21 8:2 / " + at + "again rw - xfs /dev/sda2 rw",
                "31 21 0:41 / " + at + "over rw - tmpfs tmpfs rw",
                "32 21 8:7 / " + at + "hosts rw - ext4 /dev/sda7 rw",
                "33 21 8:6 / " + at + "gone rw - ext4 /dev/sda6 rw",
                "34 21 8:8 / " + at + "with\\040blank rw - ext4 /dev/sda8 rw",
                "35 21 8:9 / " + at + "over rw - ext4 /dev/sdd1 rw"));
        Path file = dir.resolve("mountinfo");
        Files.write(file, table, StandardCharsets.ISO_8859_1);

        List<String> expected = new ArrayList<>();
        char letter = 'C';
        for (Map.Entry<String, String> drive : DoctorFacts.drives(table, p -> Files.isDirectory(Path.of(p))).entrySet()) {
            if (drive.getValue() != null) {
                expected.add("flushing \\\\.\\" + letter + ":");
                if (!Files.isDirectory(Path.of(drive.getKey()))) {
                    expected.add("Could not open drive");
                    break;
                }
            }
            letter++;
        }
        ChildJvm.Result flushed = ChildJvm.named("mount-table").mountTable(file).actions("init", "snapshot", "exit")
                .run().assertClean();
        List<String> lines = flushed.output().lines()
                .filter(l -> l.startsWith("flushing ") || l.startsWith("Could not open drive"))
                .map(l -> l.startsWith("Could") ? "Could not open drive" : l).toList();  // no newline of its own
        assertEquals(List.of("init=true", "snapshot=true", "exit=true"), flushed.reports(), flushed.output());
        assertEquals(expected, lines, flushed.output());
        // /, the five other writable filesystems that open (sda2, sdc1, overlay, sdd1, sda8) and
        // then the first that does not (sda3): none went to a bind mount or to a squashfs, RAM,
        // network or read-only filesystem.
        assertEquals(List.of("flushing \\\\.\\C:", "flushing \\\\.\\D:", "flushing \\\\.\\E:",
                "flushing \\\\.\\F:", "flushing \\\\.\\G:", "flushing \\\\.\\H:", "flushing \\\\.\\I:",
                "Could not open drive"), lines, flushed.output());
    }

    /**
     * A JVM refused beside a running instance keeps a handle to each name it met, which holds the
     * name through a holder slot after that instance has ended: the doctor sees the name held and
     * does not initialise.
     */
    @Test
    void aNameHeldOnlyThroughAHolderSlotStopsTheDoctorBeforeItInitialises() {
        ChildJvm.Running maker = ChildJvm.named("slot-maker").actions("init", "hold", "exit").start();
        maker.awaitOutput("probe hold=waiting");
        ChildJvm.Running refused = ChildJvm.named("slot-holder").actions("init", "hold").start();
        refused.awaitOutput("probe hold=waiting");
        ChildJvm.Result made = maker.finish().assertClean();
        DoctorRun run;
        try {
            run = DoctorRun.of("beside-slot-holder", UnaryOperator.identity());
        } finally {
            refused.finish().assertClean();
        }
        assertEquals(List.of("init=true", "hold=waiting", "exit=true"), made.reports(), made.output());
        assertEquals("4. Initialising the plug-in: problem - another process holds the plug-in's named objects: "
                + "Quarndex_Plugin_Wait_For_AEN_Semaphore", run.verdictLine(4), run.output());
        assertTrue(run.output().contains("What the plug-in wrote: nothing, it was not run."), run.output());
    }

    /** A running instance holds the names: the doctor says so and does not initialise. */
    @Test
    void objectsHeldByAnotherJvmStopTheDoctorBeforeItInitialises() {
        ChildJvm.Running holder = ChildJvm.named("holder").actions("init", "hold", "exit").start();
        holder.awaitOutput("probe hold=waiting");
        DoctorRun run = DoctorRun.of("beside-holder", UnaryOperator.identity());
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
