package plugins.doctor;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.Set;
import java.util.function.Function;
import java.util.stream.Stream;
import jvmtests.JvmTestSupport;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.doctor.Doctor.Outcome;
import plugins.doctor.Doctor.Verdict;
import plugins.doctor.DoctorChecks.LinkFailure;
import plugins.doctor.DoctorChecks.RegistryFacts;

/**
 * The doctor's verdicts from facts given: the JVM's properties, the JVM's words when it refuses a
 * library, library headers, and everything that only a Windows JVM reads (the registry, the
 * event source, the named objects of its session, the drives and volumes), as reg.exe and the
 * doctor's script answer them. No plug-in is initialised here. The class lives in the doctor's
 * package, whose verdicts are not public.
 */
// named-objects: none
class DoctorVerdictsTest {
    private static final String WINDOWS = "Windows 10";

    static Stream<Arguments> jvms() {
        return Stream.of(
                Arguments.of("32", "i386", "Linux", Outcome.OK, ""),
                Arguments.of("32", "x86", WINDOWS, Outcome.OK, ""),
                // The hosted form's JVM.
                Arguments.of("64", "amd64", "Linux", Outcome.OK, ""),
                Arguments.of("64", "aarch64", "Linux", Outcome.PROBLEM, "next step: Run the application with a 64-bit "
                        + "x86 (amd64) JVM and the hosted form (quarndexjni-"),
                // The hosted form's JVM on Windows too.
                Arguments.of("64", "amd64", WINDOWS, Outcome.OK, ""),
                Arguments.of("64", "aarch64", WINDOWS, Outcome.PROBLEM, "next step: Run the application with a 64-bit "
                        + "x86 (x64) Java runtime and the hosted form (quarndexjni-"),
                Arguments.of("64", "aarch64", WINDOWS, Outcome.PROBLEM, "-windows-x64.msi), or with a 32-bit (x86) "
                        + "Java runtime, version 17 or later, and the in-process form (quarndexjni-"),
                Arguments.of("32", "arm", "Linux", Outcome.PROBLEM, "a JVM loads only libraries of its own kind"),
                Arguments.of("32", "arm", "Linux", Outcome.PROBLEM, "or with a 32-bit (i386) JVM, version 17 or later: "
                        + "on Debian dpkg --add-architecture i386; apt-get update; apt-get install "
                        + "openjdk-17-jre-headless:i386, then start it with /usr/lib/jvm/java-17-openjdk-i386/bin/java."),
                Arguments.of("64", "aarch64", "Mac OS X", Outcome.PROBLEM, "the plug-in is built for Windows and Linux"));
    }

    @ParameterizedTest(name = "{0}-bit {1} on {2}")
    @MethodSource("jvms")
    void theJvmsBitnessAndSystemDecide(String dataModel, String arch, String os, Outcome outcome, String advice) {
        Verdict verdict = DoctorChecks.jvmVerdict(dataModel, arch, os, "1.0", "OpenJDK Server VM 17", "/jvm");
        assertEquals(outcome, verdict.outcome(), verdict.toString());
        String text = verdict.render(1, "The JVM");
        assertTrue(text.startsWith("1. The JVM: " + outcome.word() + " - " + dataModel + "-bit OpenJDK Server VM 17 "
                + "(os.arch " + arch + ") on " + os), text);
        assertTrue(text.contains(advice), text);
    }

    static Stream<Arguments> linkErrors() {
        return Stream.of(
                // Linux, as this JVM words them
                Arguments.of("no quarndexjni in java.library.path: /opt/a:/opt/b", LinkFailure.NOT_FOUND),
                Arguments.of("/opt/q/libquarndexjni.so: /opt/q/libquarndexjni.so: wrong ELF class: ELFCLASS64 "
                        + "(Possible cause: can't load AMD 64 .so on a IA 32 platform)", LinkFailure.WRONG_BITS),
                Arguments.of("/opt/q/libquarndexjni.so: libfoo.so.1: cannot open shared object file: No such file or "
                        + "directory", LinkFailure.DEPENDENCY_MISSING),
                Arguments.of("/opt/q/libquarndexjni.so: /opt/q/libquarndexjni.so: undefined symbol: _ZN3fooEv",
                        LinkFailure.DEPENDENCY_MISSING),
                Arguments.of("/opt/q/libquarndexjni.so: /opt/q/libquarndexjni.so: invalid ELF header",
                        LinkFailure.NOT_A_LIBRARY),
                Arguments.of("/opt/q/libquarndexjni.so: /opt/q/libquarndexjni.so: file too short",
                        LinkFailure.NOT_A_LIBRARY),
                // Windows
                Arguments.of("C:\\q\\quarndexjni.dll: Can't load AMD 64-bit .dll on a IA 32-bit platform",
                        LinkFailure.WRONG_BITS),
                Arguments.of("C:\\q\\quarndexjni.dll: Can't load IA 32-bit .dll on a AMD 64-bit platform",
                        LinkFailure.WRONG_BITS),
                Arguments.of("C:\\q\\quarndexjni.dll: Can't find dependent libraries", LinkFailure.DEPENDENCY_MISSING),
                Arguments.of("C:\\q\\quarndexjni.dll: %1 is not a valid Win32 application", LinkFailure.NOT_A_LIBRARY),
                Arguments.of("something new", LinkFailure.OTHER));
    }

    @ParameterizedTest(name = "{1}: {0}")
    @MethodSource("linkErrors")
    void anUnsatisfiedLinkErrorIsClassifiedByItsWords(String message, LinkFailure failure) {
        assertEquals(failure, DoctorChecks.classifyLinkError(message, "libquarndexjni.so"));
        Verdict verdict = DoctorChecks.loadingVerdict(message, "libquarndexjni.so", false);
        assertEquals(Outcome.PROBLEM, verdict.outcome());
        assertTrue(verdict.cause().contains("The JVM said: " + message), verdict.cause());
    }

    private static byte[] elf(int elfClass, int machine) {
        return JvmTestSupport.elfHeader(elfClass, machine);
    }

    private static byte[] pe(int machine) {
        byte[] head = new byte[0x90];
        head[0] = 'M';
        head[1] = 'Z';
        head[0x3C] = (byte) 0x80;
        head[0x80] = 'P';
        head[0x81] = 'E';
        head[0x84] = (byte) machine;
        head[0x85] = (byte) (machine >> 8);
        return head;
    }

    static Stream<Arguments> headers() {
        return Stream.of(
                Arguments.of(elf(1, 3), "an ELF 32-bit i386 library", true, false),
                Arguments.of(elf(2, 62), "an ELF 64-bit amd64 library", false, false),
                Arguments.of(pe(0x14C), "a Windows DLL for machine 0x14c (i386)", false, true),
                Arguments.of(pe(0x8664), "a Windows DLL for machine 0x8664 (amd64)", false, false),
                Arguments.of("hello\n".getBytes(StandardCharsets.US_ASCII),
                        "not a library: a text file starting \"hello\\n\"", false, false),
                Arguments.of(new byte[0], "not a library: an empty file", false, false));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("headers")
    void aLibrarysHeaderTellsItsMachine(byte[] head, String description, boolean fitsLinux, boolean fitsWindows) {
        LibraryHeader header = LibraryHeader.of(head);
        assertEquals(description, header.description());
        assertEquals(fitsLinux, header.fits("i386", "Linux"));
        assertEquals(fitsWindows, header.fits("x86", WINDOWS));
    }

    /**
     * The right plug-in in a JVM on Windows for which the plug-in has no form: the advice is
     * about the JVM, not the file.
     */
    @Test
    void theRightPluginInAWrongJvmKeepsTheFile() throws Exception {
        Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("plugin-x86"));
        Files.write(folder.resolve("quarndexjni.dll"), pe(0x14C));
        Verdict verdict = DoctorChecks.findingVerdict("quarndexjni.dll", folder.toString(), "aarch64", WINDOWS);
        assertEquals(folder.resolve("quarndexjni.dll") + " is a Windows DLL for machine 0x14c (i386), and this JVM "
                + "is not 32-bit", verdict.summary());
        assertEquals("Keep the file, and run the application with a 32-bit JVM (check 1).", verdict.nextStep());
        assertEquals(Outcome.OK, DoctorChecks.findingVerdict("quarndexjni.dll", folder.toString(), "x86",
                WINDOWS).outcome());
    }

    static Stream<Arguments> pluginsOfTheOtherForm() {
        String release = "quarndexjni-" + DoctorChecks.releaseVersion();
        return Stream.of(
                // No form for this JVM: the advice is about the JVM, not the file.
                Arguments.of("libquarndexjni.so", elf(1, 3), "aarch64", "Linux", "an ELF 32-bit i386 library, and this "
                        + "JVM is not 32-bit", "Keep the file, and run the application with a 32-bit JVM (check 1)."),
                // On Linux each x86 JVM has its form.
                Arguments.of("libquarndexjni.so", elf(1, 3), "amd64", "Linux", "an ELF 32-bit i386 library, the "
                        + "in-process form's plug-in, and this JVM is 64-bit", "A 32-bit plug-in cannot be loaded by a "
                        + "64-bit JVM: take the hosted form, " + release + "-linux-x86_64.tar.gz, and put its "
                        + "libquarndexjni.so and quarndexhost into FOLDER in place of this file; or run the application "
                        + "with a 32-bit JVM, which loads this one."),
                Arguments.of("libquarndexjni.so", elf(2, 62), "i386", "Linux", "an ELF 64-bit amd64 library, the hosted "
                        + "form's plug-in, and this JVM is 32-bit", "Put the 32-bit libquarndexjni.so of " + release
                        + "-linux-x86.tar.gz in its place; or run the application with a 64-bit JVM, which takes this "
                        + "file with its host quarndexhost beside it."),
                // So on Windows.
                Arguments.of("quarndexjni.dll", pe(0x14C), "amd64", WINDOWS, "a Windows DLL for machine 0x14c (i386), "
                        + "the in-process form's plug-in, and this JVM is 64-bit", "A 32-bit plug-in cannot be loaded "
                        + "by a 64-bit JVM: take the hosted form, " + release + "-windows-x64.zip, and put its "
                        + "quarndexjni.dll and quarndexhost.exe into FOLDER in place of this file (or install " + release
                        + "-windows-x64.msi); or run the application with a 32-bit JVM, which loads this one."),
                Arguments.of("quarndexjni.dll", pe(0x8664), "x86", WINDOWS, "a Windows DLL for machine 0x8664 (amd64), "
                        + "the hosted form's plug-in, and this JVM is 32-bit", "Put the 32-bit quarndexjni.dll of "
                        + release + "-windows-x86.zip in its place; or run the application with a 64-bit JVM, which "
                        + "takes this file with its host quarndexhost.exe beside it."));
    }

    /** A plug-in that is right for another JVM: the advice names the form that fits this one. */
    @ParameterizedTest(name = "{1} in {2} on {3}")
    @MethodSource("pluginsOfTheOtherForm")
    void aPluginOfTheOtherFormIsNamedSo(String fileName, byte[] head, String osArch, String osName, String summary,
            String nextStep) throws Exception {
        Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("plugins").resolve(osArch + "-"
                + head[4]));
        Files.write(folder.resolve(fileName), head);
        Verdict verdict = DoctorChecks.findingVerdict(fileName, folder.toString(), osArch, osName);
        assertEquals(folder.resolve(fileName) + " is " + summary, verdict.summary());
        assertEquals(nextStep.replace("FOLDER", folder.toString()), verdict.nextStep());
    }

    private static final String ROOT = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw";
    private static final String EFI = "21 1 8:3 / /boot/efi rw - vfat /dev/sda3 rw,umask=0077";

    static Stream<Arguments> mountTables() {
        List<String> snaps = new ArrayList<>();
        for (int i = 0; i < 24; i++) {
            snaps.add((100 + i) + " 1 7:" + i + " / /snap/core/" + i + " ro,nodev - squashfs /dev/loop" + i + " ro");
        }
        List<String> snapsFirst = new ArrayList<>(snaps);
        snapsFirst.addAll(List.of("30 1 8:2 / /data rw - xfs /dev/sda2 rw", ROOT));
        List<String> keptSnaps = snaps.subList(0, 22).stream()
                .map(line -> line.split(" ")[4] + " -").toList();
        List<String> snapsExpected = new ArrayList<>(List.of("/ ext4", "/data xfs"));
        snapsExpected.addAll(keptSnaps);
        return Stream.of(
                // / is C:; each writable disk filesystem once, those this user cannot open after the
                // others; its bind mounts, read-only, RAM, network and pseudo filesystems take no
                // letter ahead of it.
                Arguments.of("every kind", List.of(
                        "20 1 7:1 / /snap/core/1 ro,nodev - squashfs /dev/loop1 ro",
                        EFI,
                        ROOT,
                        "23 22 0:5 / /proc rw - proc proc rw",
                        "24 22 0:20 / /run rw - tmpfs tmpfs rw",
                        "25 22 0:30 / /srv/nfs rw - nfs4 server:/export rw",
                        "26 22 8:2 / /mnt/with\\040blank rw - xfs /dev/sda2 rw",
                        "27 22 8:1 /var /srv/var-bind rw - ext4 /dev/sda1 rw",
                        "28 22 8:4 / /mnt/old ro - ext4 /dev/sdb1 ro,errors=remount-ro",
                        "29 22 8:5 / /mnt/view ro - ext4 /dev/sdc1 rw",
                        "30 22 0:40 / /var/lib/overlay rw - overlay overlay rw",
                        "31 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro",
                        "32 22 8:2 / /srv/xfs-again rw - xfs /dev/sda2 rw",
                        "not a mount line"),
                        List.of("/ ext4", "/mnt/with blank xfs", "/mnt/view ext4", "/var/lib/overlay overlay",
                                "/boot/efi vfat", "/snap/core/1 -", "/run -", "/srv/nfs -", "/mnt/old -",
                                "/media/cd -")),
                // The same filesystem where this user can open it is flushed there.
                Arguments.of("an open view", List.of(EFI, ROOT, "33 22 8:3 / /srv/efi-view rw - vfat /dev/sda3 rw"),
                        List.of("/ ext4", "/srv/efi-view vfat")),
                // 24 letters: the writable filesystems keep theirs, the snap packages lose theirs.
                Arguments.of("24 letters", snapsFirst, snapsExpected));
    }

    /** The plug-in's listing of the mount table, with /boot/efi one that this user cannot open. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("mountTables")
    void theDrivesOfLinuxAreInThePluginsOrder(String name, List<String> table, List<String> expected) {
        List<String> drives = LinuxHost.drives(table, mountPoint -> !mountPoint.equals("/boot/efi")).entrySet()
                .stream().map(d -> d.getKey() + " " + (d.getValue() == null ? "-" : d.getValue())).toList();
        assertEquals(expected, drives);
    }

    /** Only the fixed drives this user cannot open go unflushed: they come after all the others. */
    @Test
    void aMountPointThatCannotBeOpenedIsAProblem() {
        List<LinuxHost.Mount> mounts = LinuxHost.fixedMounts(
                List.of(EFI, ROOT, "30 22 8:2 / /home rw - xfs /dev/sda2 rw"),
                mountPoint -> mountPoint.equals("/boot/efi") ? "permission denied" : "");
        assertEquals(List.of(new LinuxHost.Mount("/", "ext4", ""), new LinuxHost.Mount("/home", "xfs", ""),
                new LinuxHost.Mount("/boot/efi", "vfat", "permission denied")), mounts);
        Verdict verdict = LinuxHost.flushVerdict(mounts, false, "");
        assertEquals("this user cannot open /boot/efi (permission denied)", verdict.summary());
        assertEquals("Before each snapshot the plug-in opens and flushes every fixed drive. It lists the fixed drives "
                + "it cannot open after all the others, so it flushes every other one first; at the first of these it "
                + "prints \"Could not open drive\" and ends the pass, so only these stay unflushed. The snapshots are "
                + "still created.", verdict.cause());
        assertEquals("Run the application as a user who may read these folders (root may, or a service given "
                + "CAP_DAC_READ_SEARCH), or mount each of these filesystems also at a folder this user may read: the "
                + "plug-in then flushes it there.", verdict.nextStep());
        assertEquals(List.of("fixed drives: / (ext4), /home (xfs), /boot/efi (vfat)"), verdict.details());
    }

    private static final String FALLBACK = "./ostrel_vq.conf\\quarndex.dll";

    private static Path refusalFixtures() {
        try {
            return Files.createDirectories(JvmTestSupport.workDir().resolve("refusals"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    // A registry stand-in of its own, its value naming a folder; its root.
    private static Path registryTree(String name) {
        Path root = refusalFixtures().resolve(name);
        JvmTestSupport.writeRegistryLocation(root, "/opt/ostrel/qx");
        return root;
    }

    private static Path valueFile(Path root) {
        return JvmTestSupport.registryKey(root).resolve("QXLOCATION");
    }

    // A folder of the fixtures with a storage library in it, of these permissions; the folder.
    private static Path libraryFolder(String name, String libraryPermissions, String folderPermissions) {
        try {
            Path folder = Files.createDirectories(refusalFixtures().resolve(name));
            Path library = folder.resolve("quarndex.dll");
            Files.write(library, elf(1, 3));
            Files.setPosixFilePermissions(library, PosixFilePermissions.fromString(libraryPermissions));
            Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString(folderPermissions));
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static void makeFifo(Path path) {
        try {
            Files.deleteIfExists(path);
            Process mkfifo = new ProcessBuilder("mkfifo", path.toString()).inheritIO().start();
            assertEquals(0, mkfifo.waitFor(), "mkfifo " + path);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    private static void link(Path link, Path target) {
        try {
            Files.deleteIfExists(link);
            Files.createSymbolicLink(link, target);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    // The plug-in's words of an initialisation that failed after the one console line.
    private static PluginRun.Words refusedRun(String line, String libraryName) {
        return new PluginRun.Words(0, List.of("init=false", "exit=false"), line + "\n",
                List.of("libraryName value: " + libraryName, "libraryName.c_str() value: " + libraryName,
                        "dllInstance value: 0", "Load library function returned false."), Path.of("/tmp"));
    }

    static Stream<Arguments> refusals() throws IOException {
        Path clean = registryTree("clean");
        Path openValue = registryTree("value-open");
        Files.setPosixFilePermissions(valueFile(openValue), PosixFilePermissions.fromString("rw-rw-rw-"));
        Path owned = registryTree("root-owned");
        Files.setAttribute(owned, "unix:uid", 1000);
        Path linked = registryTree("key-linked");
        Path key = JvmTestSupport.registryKey(linked);
        Path realKey = key.resolveSibling("real QX");
        if (!Files.isSymbolicLink(key)) {
            Files.move(key, realKey);
        }
        link(key, realKey);
        Path quoted = libraryFolder("o'q", "rw-rw-r--", "rwxr-xr-x");
        Path broken = libraryFolder("new\nline", "rw-r--r--", "rwxrwxrwx");
        Path fifoFolder = Files.createDirectories(refusalFixtures().resolve("fifo"));
        makeFifo(fifoFolder.resolve("quarndex.dll"));
        String gone = refusalFixtures().resolve("gone").toString();
        String brokenShown = broken.toString().replace("\n", "#012");
        String brokenRule = " is writable by group or others (mode 0777)";
        String brokenSummary = "the storage library was not loaded: " + brokenShown + brokenRule;
        String brokenStep = "Take the write permission from group and others: chmod go-w $'"
                + broken.toString().replace("\n", "\\012") + "'";
        return Stream.of(
                Arguments.of("a value file writable by others", openValue, FALLBACK, 0L,
                        "Registry value not read: " + valueFile(openValue) + " is writable by group or others (mode "
                                + "0666)",
                        "the registry value was not read: " + valueFile(openValue) + " is writable by group or others "
                                + "(mode 0666)",
                        "Take the write permission from group and others: chmod go-w " + valueFile(openValue)),
                Arguments.of("a registry root of another user", owned, FALLBACK, 65534L,
                        "Registry value not read: " + owned + " is owned by uid 1000, neither root nor the JVM's user "
                                + "(uid 65534)",
                        "the registry value was not read: " + owned + " is owned by uid 1000, neither root nor the "
                                + "JVM's user (uid 65534)",
                        "Give it to root: chown root:root " + owned + ", or to the JVM's user: chown nobody " + owned),
                Arguments.of("a key that is a symbolic link", linked, FALLBACK, 0L,
                        "Registry value not read: " + key + " is a symbolic link, which is not followed",
                        "the registry value was not read: " + key + " is a symbolic link, which is not followed",
                        "Replace the symbolic link by the real directory: rm " + key + " && cp -a '" + realKey + "' "
                                + key),
                Arguments.of("a library folder that is gone", clean, gone + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + gone + " could not be examined",
                        "the storage library was not loaded: " + gone + " could not be examined",
                        "Check that it exists and that the JVM's user may search every folder above it: ls -ld "
                                + gone),
                Arguments.of("a library whose path holds a quote", clean, quoted + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + quoted + "/quarndex.dll is writable by group or others (mode "
                                + "0664)",
                        "the storage library was not loaded: " + quoted + "/quarndex.dll is writable by group or "
                                + "others (mode 0664)",
                        "Take the write permission from group and others: chmod go-w '"
                                + quoted.toString().replace("'", "'\\''") + "/quarndex.dll'"),
                // The plug-in escapes a control byte of a path: a line break cannot start a line.
                Arguments.of("a folder with a line break", clean, broken + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + brokenShown + brokenRule, brokenSummary, brokenStep),
                Arguments.of("a library that is a FIFO", clean, fifoFolder + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + fifoFolder + "/quarndex.dll is not a regular file",
                        "the storage library was not loaded: " + fifoFolder + "/quarndex.dll is not a regular file",
                        "Put the storage library quarndex.dll of the installation in its place."));
    }

    /**
     * A registry tree or storage library that breaks the plug-in's owner and mode rules is the
     * cause, and its fix is for the path that breaks it, quoted for the shell.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void aRefusalByTheOwnerAndModeRulesIsTheCause(String name, Path registryRoot, String libraryName, long euid,
            String line, String summary, String nextStep) {
        boolean registry = line.startsWith("Registry");
        Verdict verdict = LinuxHost.refusalVerdict(refusedRun(line, libraryName), LinuxHost.registry(
                registryRoot.toString()), libraryName, euid).orElseThrow();
        assertEquals(summary, verdict.summary());
        assertEquals(nextStep, verdict.nextStep());
        assertTrue(verdict.cause().endsWith(registry ? "So the plug-in took the value for unreadable and fell back to "
                + "./ostrel_vq.conf\\quarndex.dll, relative to the working directory."
                : "So the plug-in did not load it (dllInstance value: 0)."), verdict.cause());
    }

    static Stream<Arguments> refusalsThatAreNotTheCause() throws IOException {
        Path clean = registryTree("clean");
        Path owned = registryTree("root-owned");
        Files.setAttribute(owned, "unix:uid", 1000);
        Path quoted = libraryFolder("o'q", "rw-rw-r--", "rwxr-xr-x");
        Path linkFolder = Files.createDirectories(refusalFixtures().resolve("linked-library"));
        link(linkFolder.resolve("quarndex.dll"), quoted.resolve("quarndex.dll"));
        // A sticky folder two above the library's folder, as /tmp may be.
        Path sticky = Files.createDirectories(refusalFixtures().resolve("sticky"));
        Path underSticky = Files.createDirectories(sticky.resolve("a").resolve("qx"));
        try {
            assertEquals(0, new ProcessBuilder("chmod", "1777", sticky.toString()).inheritIO().start().waitFor());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
        String again = "Run the doctor again; if the line comes back, give this output to support.";
        return Stream.of(
                // Neither names a path of the way the plug-in took.
                Arguments.of("a registry line about /etc/passwd", clean, quoted + "\\quarndex.dll", 0L,
                        "Registry value not read: /etc/passwd is a symbolic link, which is not followed", null),
                Arguments.of("a library line about /etc/passwd", clean, quoted + "\\quarndex.dll", 0L,
                        "Storage library not loaded: /etc/passwd is a symbolic link, which is not followed", null),
                // On the way, but not so now.
                Arguments.of("a value file that is no link", clean, FALLBACK, 0L,
                        "Registry value not read: " + valueFile(clean) + " is a symbolic link, which is not followed",
                        again),
                Arguments.of("a sticky folder above the library's", clean, underSticky + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + sticky + " is writable by group or others (mode 1777)",
                        again),
                Arguments.of("another JVM user than this one", owned, FALLBACK, 65534L,
                        "Registry value not read: " + owned + " is owned by uid 1000, neither root nor the JVM's user "
                                + "(uid 0)", again),
                // The plug-in resolves the library's links first: a link there is nothing to remove.
                Arguments.of("a link on the library's path", clean, linkFolder + "\\quarndex.dll", 0L,
                        "Storage library not loaded: " + linkFolder + "/quarndex.dll is a symbolic link, which is not "
                                + "followed",
                        "Find what changes " + linkFolder + "/quarndex.dll (it must stay as the installation made it), "
                                + "then run the doctor again."));
    }

    /**
     * A refusal line that names no path of the plug-in's way is no cause at all (a folder's name
     * may hold a line break and such a line); one whose rule the doctor does not find broken gets
     * no fix; and nothing that is not a symbolic link is ever to be removed.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusalsThatAreNotTheCause")
    void aRefusalLineIsCheckedBeforeItIsAdvisedOn(String name, Path registryRoot, String libraryName, long euid,
            String line, String nextStep) {
        Optional<Verdict> verdict = LinuxHost.refusalVerdict(refusedRun(line, libraryName), LinuxHost.registry(
                registryRoot.toString()), libraryName, euid);
        assertEquals(Optional.ofNullable(nextStep), verdict.map(Verdict::nextStep), () -> verdict.toString());
    }

    static Stream<Arguments> specialFiles() throws IOException {
        Path dir = Files.createDirectories(JvmTestSupport.workDir().resolve("special-files"));
        makeFifo(dir.resolve("fifo"));
        Files.write(dir.resolve("plain"), elf(1, 3));
        return Stream.of(
                Arguments.of(dir.resolve("fifo"), "not a library: a FIFO (named pipe), not a regular file"),
                Arguments.of(Path.of("/dev/null"), "not a library: a character device, not a regular file"),
                Arguments.of(dir, "a folder, not a file"),
                Arguments.of(dir.resolve("plain").resolve("quarndex.dll"), "no such file"));
    }

    /** Only a regular file is opened for its header: a FIFO would keep the doctor waiting. */
    @ParameterizedTest(name = "{1}")
    @MethodSource("specialFiles")
    void aFileThatIsNotRegularIsNotOpened(Path file, String description) {
        LibraryHeader header = assertTimeoutPreemptively(Duration.ofSeconds(30), () -> LibraryHeader.of(file));
        assertEquals(description, header.description());
    }

    static Stream<Arguments> registryValues() {
        return Stream.of(
                Arguments.of("one trailing newline dropped", "/opt/ostrel/qx\n", true, "/opt/ostrel/qx", ""),
                Arguments.of("no more than one", "/opt/ostrel/qx\n\n", true, "/opt/ostrel/qx\n", ""),
                Arguments.of("a carriage return kept", "/opt/ostrel/qx\r\n", true, "/opt/ostrel/qx\r", ""),
                Arguments.of("up to the first NUL", "/opt/ostrel/qx\0/old", true, "/opt/ostrel/qx", ""),
                Arguments.of("a FIFO", "fifo", true, null, "not a regular file"),
                Arguments.of("a symbolic link", "link", true, null, "QXLOCATION is a symbolic link, which is not "
                        + "followed"),
                Arguments.of("a folder, which is a subkey", "folder", false, null, ""));
    }

    /** QXLOCATION as the plug-in reads it, byte for byte. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("registryValues")
    void theValueIsReadAsThePluginReadsIt(String name, String content, boolean present, String location,
            String failure) throws IOException {
        Path root = JvmTestSupport.workDir().resolve("registry-values").resolve(name);
        JvmTestSupport.writeRegistryLocation(root, "/opt/ostrel/qx");
        Path file = valueFile(root);
        switch (content) {
            case "fifo" -> makeFifo(file);
            case "link" -> link(file, file.resolveSibling("elsewhere"));
            case "folder" -> {
                Files.delete(file);
                Files.createDirectory(file);
            }
            default -> Files.write(file, content.getBytes(StandardCharsets.ISO_8859_1));
        }
        RegistryFacts facts = assertTimeoutPreemptively(Duration.ofSeconds(30),
                () -> LinuxHost.registry(root.toString()));
        assertEquals(file.toString(), facts.where());
        assertEquals(present, facts.valuePresent(), facts.toString());
        assertEquals(location, facts.location(), facts.toString());
        assertTrue(facts.readFailure().endsWith(failure), facts.toString());
    }

    static Stream<Arguments> syslogAdvice() {
        String socket = "/run/app/log.sock";
        return Stream.of(
                Arguments.of(new LinuxHost.SocketFacts("/dev/log", false, LinuxHost.SocketState.MISSING, ""), true,
                        "Start the system log (systemctl start rsyslog, or systemd-journald), or point "
                                + "QUARNDEX_SYSLOG_SOCKET at the datagram socket it reads; until then alerts are "
                                + "dropped and nothing else changes."),
                Arguments.of(new LinuxHost.SocketFacts("/dev/log", false, LinuxHost.SocketState.MISSING, ""), false,
                        "Start the system log daemon (service rsyslog start, or rsyslogd or busybox syslogd), or "
                                + "point QUARNDEX_SYSLOG_SOCKET at the datagram socket it reads; until then alerts are "
                                + "dropped and nothing else changes."),
                Arguments.of(new LinuxHost.SocketFacts(socket, true, LinuxHost.SocketState.MISSING, ""), true,
                        "Point QUARNDEX_SYSLOG_SOCKET at the system log's datagram socket (/dev/log for rsyslog and "
                                + "the journal), or unset it, which means /dev/log; until then alerts are dropped and "
                                + "nothing else changes."),
                Arguments.of(new LinuxHost.SocketFacts(socket, true, LinuxHost.SocketState.NOT_A_SOCKET, ""), false,
                        "Point QUARNDEX_SYSLOG_SOCKET at the system log's datagram socket (/dev/log for rsyslog and "
                                + "the journal), or unset it, which means /dev/log; until then alerts are dropped and "
                                + "nothing else changes."));
    }

    /** A missing system log is started as the host starts services; a wrong variable is mended. */
    @ParameterizedTest(name = "{0}, systemd {1}")
    @MethodSource("syslogAdvice")
    void theSystemLogAdviceFitsTheHostAndTheVariable(LinuxHost.SocketFacts facts, boolean systemd, String nextStep) {
        assertEquals(nextStep, LinuxHost.syslogVerdict(facts, systemd).nextStep());
    }

    static Stream<Arguments> libraryPaths() {
        return Stream.of(
                Arguments.of("", "libquarndexjni.so is not found: java.library.path names no folder"),
                Arguments.of("/opt/a", "libquarndexjni.so is not in the one folder of java.library.path"),
                Arguments.of("/opt/a:/opt/b", "libquarndexjni.so is in none of the 2 folders of java.library.path"));
    }

    @ParameterizedTest(name = "\"{0}\"")
    @MethodSource("libraryPaths")
    void aPluginOnNoFolderOfTheLibraryPathIsCountedInWords(String libraryPath, String summary) {
        assertEquals(summary, DoctorChecks.findingVerdict("libquarndexjni.so", libraryPath, "i386", "Linux").summary());
    }

    /** The doctor names a mount point in this JVM's file name charset, or says it cannot. */
    @Test
    void aMountPointIsNamedInTheFileNameCharset() {
        List<String> table = List.of(ROOT, "30 22 8:2 / /mnt/caf\\303\\251 rw - ext4 /dev/sda2 rw");
        List<String> tried = new ArrayList<>();
        Function<String, String> opens = mountPoint -> {
            tried.add(mountPoint);
            return "";
        };
        assertEquals(List.of(new LinuxHost.Mount("/", "ext4", ""), new LinuxHost.Mount("/mnt/café", "ext4", "")),
                LinuxHost.fixedMounts(table, opens, StandardCharsets.UTF_8));
        assertEquals(List.of("/mnt/café", "/"), tried);
        tried.clear();
        List<LinuxHost.Mount> unnamed = LinuxHost.fixedMounts(table, opens, StandardCharsets.US_ASCII);
        assertEquals(List.of(new LinuxHost.Mount("/", "ext4", ""),
                new LinuxHost.Mount("/mnt/caf\\303\\251", "ext4", "", false)), unnamed);
        assertEquals(List.of("/"), tried, "a mount point that cannot be named is not tried");
        Verdict verdict = LinuxHost.flushVerdict(unnamed, false, "");
        assertEquals(Outcome.OK, verdict.outcome());
        assertEquals("2 fixed drives, 1 of which can be opened: / (ext4); 1 not tried; nothing flushed (--flush "
                + "flushes them)", verdict.summary());
    }

    // ---- the hosted form's host ------------------------------------------------------------------------

    // A folder of the fixtures with a host of these bytes and permissions in it; the host.
    private static Path hostIn(String name, byte[] bytes, String permissions) {
        try {
            Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("hosts").resolve(name));
            Path host = folder.resolve("quarndexhost");
            Files.write(host, bytes);
            Files.setPosixFilePermissions(host, PosixFilePermissions.fromString(permissions));
            return host;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Stream<Arguments> hosts() throws IOException {
        Path fit = hostIn("fit", elf(1, 3), "rwxr-xr-x");
        Path owned = hostIn("owned-by-nobody", elf(1, 3), "rwxr-xr-x");
        Files.setAttribute(owned, "unix:uid", 65534);
        Path folderOwned = hostIn("folder-owned-by-nobody", elf(1, 3), "rwxr-xr-x");
        Files.setAttribute(folderOwned.getParent(), "unix:uid", 65534);
        // A link to a fit host is followed, as the plug-in resolves the host's path first.
        Path linked = JvmTestSupport.workDir().resolve("hosts").resolve("linked").resolve("quarndexhost");
        Files.createDirectories(linked.getParent());
        link(linked, fit);
        // A sticky folder two above the host's folder, as /tmp may be, but not the host's own.
        Path sticky = Files.createDirectories(JvmTestSupport.workDir().resolve("hosts").resolve("sticky"));
        Path underSticky = hostIn("sticky/a/qx", elf(1, 3), "rwxr-xr-x");
        Path stickyFolder = hostIn("sticky-folder", elf(1, 3), "rwxr-xr-x");
        for (Path folder : List.of(sticky, stickyFolder.getParent())) {
            try {
                assertEquals(0, new ProcessBuilder("chmod", "1777", folder.toString()).inheritIO().start().waitFor());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IllegalStateException(e);
            }
        }
        Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("hosts").resolve("a-folder")
                .resolve("quarndexhost"));
        Path script = hostIn("a-script", "#!/bin/sh\n".getBytes(StandardCharsets.US_ASCII), "rwxr-xr-x");
        return Stream.of(
                Arguments.of("a fit host", fit, null, null),
                Arguments.of("a link to a fit host", linked, null, null),
                Arguments.of("a sticky folder above the host's", underSticky, null, null),
                Arguments.of("a host of another user", owned, "the host " + owned + " is owned by uid 65534, neither "
                        + "root nor the JVM's user (uid 0)", "Give it to root: chown root:root " + owned),
                Arguments.of("a folder of another user", folderOwned, "the host " + folderOwned + " lies in "
                        + folderOwned.getParent() + ", which is owned by uid 65534, neither root nor the JVM's user "
                        + "(uid 0)", "Give it to root: chown root:root " + folderOwned.getParent()),
                Arguments.of("the host's own folder sticky", stickyFolder, "the host " + stickyFolder + " lies in "
                        + stickyFolder.getParent() + ", which is writable by group or others (mode 1777)",
                        "Take the write permission from group and others: chmod go-w " + stickyFolder.getParent()),
                Arguments.of("a folder", folder, "the host " + folder + " is a folder, not a file", "Put quarndexhost of "
                        + "the hosted form's release (" + DoctorChecks.Form.HOSTED.archive() + ") in its place, with "
                        + "mode 755: chmod 755 " + folder),
                Arguments.of("a script", script, "the host " + script + " is a text file starting \"#!/bin/sh\\n\", "
                        + "not a 32-bit x86 executable", "Put quarndexhost of the hosted form's release ("
                        + DoctorChecks.Form.HOSTED.archive() + ") in its place, with mode 755: chmod 755 " + script));
    }

    /**
     * The host is judged by the rules the plug-in applies before it starts it: the owner and mode
     * rules from its real path up to /, a sticky folder allowed only above its own folder.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("hosts")
    void theHostIsCheckedAsThePluginChecksIt(String name, Path host, String summary, String nextStep) {
        Optional<Verdict> problem = LinuxHost.hostProblem(host, 0);
        assertEquals(Optional.ofNullable(summary), problem.map(Verdict::summary), () -> problem.toString());
        assertEquals(Optional.ofNullable(nextStep), problem.map(Verdict::nextStep), () -> problem.toString());
    }

    // A folder of the fixtures with the hosted form's 64-bit quarndexjni.dll and, unless null, a
    // quarndexhost.exe of these bytes beside it.
    private static Path windowsInstallation(String name, byte[] host) {
        try {
            Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("windows-hosts").resolve(name));
            Files.write(folder.resolve("quarndexjni.dll"), pe(0x8664));
            if (host != null) {
                Files.write(folder.resolve("quarndexhost.exe"), host);
            }
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Stream<Arguments> windowsHosts() {
        String release = DoctorChecks.Form.HOSTED.archive(true);
        String reinstall = "install " + DoctorChecks.Form.HOSTED.windowsPackage() + ", which puts both into "
                + "C:\\Program Files\\quarndexjni.";
        Path missing = windowsInstallation("missing", null);
        Path wrongMachine = windowsInstallation("64-bit", pe(0x8664));
        Path text = windowsInstallation("text", "@echo off\r\n".getBytes(StandardCharsets.US_ASCII));
        return Stream.of(
                Arguments.of("a fit host", windowsInstallation("fit", pe(0x14C)), null, null),
                Arguments.of("no host", missing, "the host " + missing.resolve("quarndexhost.exe") + " is missing",
                        "Copy quarndexhost.exe of the hosted form's release (" + release + ") beside the plug-in, or "
                                + reinstall),
                Arguments.of("a 64-bit host", wrongMachine, "the host " + wrongMachine.resolve("quarndexhost.exe")
                        + " is a Windows file for machine amd64, not a 32-bit x86 program", "Put quarndexhost.exe of "
                                + "the hosted form's release (" + release + ") in its place, or " + reinstall),
                Arguments.of("a batch file", text, "the host " + text.resolve("quarndexhost.exe") + " is a text file "
                        + "starting \"@echo off\\r\\n\", not a 32-bit x86 program", "Put quarndexhost.exe of the "
                                + "hosted form's release (" + release + ") in its place, or " + reinstall));
    }

    /**
     * A 64-bit JVM on Windows takes the hosted form: the 64-bit quarndexjni.dll found must have
     * quarndexhost.exe, a 32-bit x86 program, beside it.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("windowsHosts")
    void theWindowsHostIsCheckedBesideThe64BitPlugin(String name, Path folder, String summary, String nextStep) {
        Verdict verdict = DoctorChecks.findingVerdict("quarndexjni.dll", folder.toString(), "amd64", WINDOWS);
        Path plugin = folder.resolve("quarndexjni.dll");
        Path host = folder.resolve("quarndexhost.exe");
        if (summary == null) {
            assertEquals(Outcome.OK, verdict.outcome(), verdict.toString());
            assertEquals(plugin + ", a Windows DLL for machine 0x8664 (amd64), with its host " + host,
                    verdict.summary());
            assertTrue(verdict.details().contains("host: " + host + ", a 32-bit x86 (i386) Windows program"),
                    verdict.toString());
        } else {
            assertEquals(summary, verdict.summary());
            assertEquals(nextStep, verdict.nextStep());
        }
    }

    /** On Windows the hosted form's plug-in's line about its host is the cause, with the doctor's advice. */
    @Test
    void theWindowsHostedPluginsLineIsTheCause() {
        Path folder = windowsInstallation("refused", pe(0x8664));
        Path host = folder.resolve("quarndexhost.exe");
        PluginRun.Words words = hostedRun("quarndexjni: the host " + host + " is not a 32-bit x86 executable; it was "
                + "not started\r\n", List.of());
        Verdict verdict = DoctorChecks.initialiseVerdict(words,
                WindowsHost.registry(WindowsHost.RegistryKey.parse(1, NOT_FOUND)),
                libraryName -> LibraryHeader.of(new byte[0]), "amd64", WINDOWS, host);
        assertEquals("the plug-in did not start its host: " + host + " is not a 32-bit x86 executable",
                verdict.summary());
        assertEquals("Put quarndexhost.exe of the hosted form's release (" + DoctorChecks.Form.HOSTED.archive(true)
                + ") in its place, or install " + DoctorChecks.Form.HOSTED.windowsPackage() + ", which puts both into "
                + "C:\\Program Files\\quarndexjni.", verdict.nextStep());
    }

    // The words of a run of the hosted form whose quarndexInit answered false, with this console.
    private static PluginRun.Words hostedRun(String console, List<String> trace) {
        return new PluginRun.Words(0, List.of("init=false", "exit=false"), console, trace, Path.of("/tmp"));
    }

    static Stream<Arguments> bridgeLines() {
        Path host = hostIn("beside-the-plug-in", elf(1, 3), "rwxr-xr-x");
        List<String> bound = List.of("libraryName value: /opt/qx\\quarndex.dll",
                "libraryName.c_str() value: /opt/qx\\quarndex.dll", "dllInstance value: 0xf7c00940",
                "pfnProcessLibCommand value: 0xf7daca70");
        return Stream.of(
                Arguments.of("the host crashed in the storage library", host,
                        "quarndexjni: the host process ended by signal 11 (Segmentation fault)\n", bound,
                        "the host process ended by signal 11 (Segmentation fault) while the plug-in initialised",
                        "A crash there ends only the host, not the application's JVM, and the next call starts a new "
                                + "host. Run the doctor again with --verbose and give its output to support and to the "
                                + "storage library's maker."),
                Arguments.of("the host lacks a 32-bit library", host,
                        "quarndexhost: error while loading shared libraries: libstdc++.so.6: cannot open shared "
                                + "object file: No such file or directory\n"
                                + "quarndexjni: the host " + host + " ended with exit code 127 before it was ready; "
                                + "it was not started\n", List.of(),
                        "the host " + host + " could not start: a library that it needs is missing",
                        "List what it needs with: ldd " + host + " (the lines \"not found\"), and install those "
                                + "32-bit (i386) libraries: on Debian at least libc6:i386 and libstdc++6:i386."),
                // A host that ended later, after it was ready, with the loader's line: a library of
                // the storage library's, loaded by the host.
                Arguments.of("the host ended with the loader's line", host,
                        "quarndexhost: error while loading shared libraries: libstdc++.so.6: cannot open shared "
                                + "object file: No such file or directory\n"
                                + "quarndexjni: the host process ended with exit code 127\n", List.of(),
                        "the host " + host + " could not start: a library that it needs is missing",
                        "List what it needs with: ldd " + host + " (the lines \"not found\"), and install those "
                                + "32-bit (i386) libraries: on Debian at least libc6:i386 and libstdc++6:i386."),
                Arguments.of("the host ended before it was ready", host,
                        "quarndexjni: the host " + host + " ended by signal 9 (Killed) before it was ready; it was "
                                + "not started\n", List.of(),
                        "the plug-in did not start its host: " + host + " ended by signal 9 (Killed) before it was "
                                + "ready", "Run the doctor again; if the line comes back, give this output to support."),
                Arguments.of("the system runs no 32-bit program", host,
                        "quarndexjni: the host " + host + " could not be started: No such file or directory\n",
                        List.of(), "the plug-in did not start its host: " + host + " could not be started: No such "
                                + "file or directory",
                        "Install the 32-bit C and C++ runtimes: on Debian dpkg --add-architecture i386; apt-get "
                                + "update; apt-get install libc6:i386 libstdc++6:i386."),
                // The doctor advises on what it finds, not on what a line says.
                Arguments.of("a refusal that is not so now", host,
                        "quarndexjni: the host " + host + " is not executable; it was not started\n", List.of(),
                        "the plug-in did not start its host: " + host + " is not executable",
                        "Run the doctor again; if the line comes back, give this output to support."),
                Arguments.of("a line about another file", host,
                        "quarndexjni: the host /etc/passwd is not executable; it was not started\n", List.of(),
                        "the plug-in did not start its host: the host /etc/passwd is not executable; it was not "
                                + "started", "Give this output to support."));
    }

    /** The hosted form's plug-in's own lines about its host are the cause of a failed initialisation. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("bridgeLines")
    void theHostedPluginsLinesAreTheCause(String name, Path host, String console, List<String> trace, String summary,
            String nextStep) {
        Verdict verdict = DoctorChecks.initialiseVerdict(hostedRun(console, trace), LinuxHost.registry(
                registryTree("hosted").toString()), libraryName -> LibraryHeader.of(new byte[0]), "amd64", "Linux",
                host);
        assertEquals(summary, verdict.summary());
        assertEquals(nextStep, verdict.nextStep());
        assertTrue(verdict.cause().startsWith("The plug-in printed \""), verdict.cause());
    }

    static Stream<Arguments> forms() {
        Path plugin = Path.of("/opt/q/libquarndexjni.so");
        DoctorChecks.Found i386 = new DoctorChecks.Found(plugin, LibraryHeader.of(elf(1, 3)), null, Optional.empty());
        Path dll = Path.of("C:\\Program Files\\quarndexjni\\quarndexjni.dll");
        Path host = Path.of("C:\\Program Files\\quarndexjni\\quarndexhost.exe");
        DoctorChecks.Found x64 = new DoctorChecks.Found(dll, LibraryHeader.of(pe(0x8664)), host, Optional.empty());
        DoctorChecks.Found x64WithoutHost = new DoctorChecks.Found(dll, LibraryHeader.of(pe(0x8664)), host,
                Optional.of(Verdict.problem("the host " + host + " is missing", "", "")));
        DoctorChecks.Found x86 = new DoctorChecks.Found(dll, LibraryHeader.of(pe(0x14C)), null, Optional.empty());
        return Stream.of(
                Arguments.of("64", "aarch64", "Linux", DoctorChecks.Found.NONE, false, "neither form: this JVM is 64-bit "
                        + "(os.arch aarch64), and the plug-in has forms for a 32-bit and a 64-bit x86 JVM only "
                        + "(check 1)."),
                Arguments.of("64", "amd64", "Linux", DoctorChecks.Found.NONE, false, "neither form: this JVM is 64-bit "
                        + "(os.arch amd64) and takes the hosted form, but java.library.path holds no plug-in (check 2)."),
                Arguments.of("32", "i386", "Linux", i386, false, "neither form: this JVM is 32-bit (os.arch i386) and "
                        + "takes the in-process form, and /opt/q/libquarndexjni.so is the 32-bit plug-in, but this JVM "
                        + "could not load it (check 3)."),
                // Windows says the same.
                Arguments.of("64", "amd64", WINDOWS, x64, true, "the hosted form: this JVM is 64-bit (os.arch amd64) "
                        + "and " + dll + " is the 64-bit plug-in with its host " + host + "."),
                Arguments.of("64", "amd64", WINDOWS, x64WithoutHost, true, "the hosted form without its host: this JVM "
                        + "is 64-bit (os.arch amd64) and " + dll + " is the 64-bit plug-in, but the host " + host
                        + " is missing (check 2), so quarndexInit will answer false."),
                Arguments.of("64", "amd64", WINDOWS, x86, false, "neither form: this JVM is 64-bit (os.arch amd64) and "
                        + "takes the hosted form, but " + dll + " is a Windows DLL for machine 0x14c (i386), the "
                        + "in-process form's plug-in (check 2)."),
                Arguments.of("32", "x86", WINDOWS, x86, true, "the in-process form: this JVM is 32-bit (os.arch x86) "
                        + "and " + dll + " is the 32-bit plug-in."));
    }

    /** The report names the form the application gets, or why it gets none. */
    @ParameterizedTest(name = "{5}")
    @MethodSource("forms")
    void theFormLineSaysWhy(String dataModel, String osArch, String osName, DoctorChecks.Found found, boolean loaded,
            String line) {
        assertEquals("Form: the application will get " + line, DoctorChecks.formLine(dataModel, osArch, osName, found,
                loaded));
    }

    // ---- Windows: the facts as reg.exe and the doctor's script answer them ---------------------------

    private static WindowsHost.Facts facts(String... lines) {
        return WindowsHost.Facts.parse(String.join("\r\n", lines) + "\r\ndone=1\r\n");
    }

    @Test
    void windowsFactsAreReadFromTheirLines() {
        WindowsHost.Facts facts = facts("language=FullLanguage", "session=1", "admin=False",
                "object=Global\\Quarndex_Plugin_AEN_MUTEX", "object=Quarndex_Plugin_Wait_For_AEN_Semaphore",
                "drive=C:\\|Fixed", "drive=D:\\|CDRom", "drive=E:\\|Fixed", "drive=Z:\\|Network");
        assertTrue(facts.complete());
        assertEquals(Set.of("Global\\Quarndex_Plugin_AEN_MUTEX", "Quarndex_Plugin_Wait_For_AEN_Semaphore"),
                facts.heldObjects());
        assertEquals(List.of("C:\\", "E:\\"), facts.fixedDrives());
        assertFalse(facts.administrator());
        assertEquals("1", facts.session());
        assertFalse(WindowsHost.Facts.parse("session=1\r\n").complete(), "a run cut short is not trusted");
    }

    static Stream<Arguments> incompleteScripts() {
        return Stream.of(
                Arguments.of(WindowsHost.Facts.parse("language=FullLanguage\r\nsession=1\r\n"),
                        "the doctor's script quarndexdoctor.ps1 did not run: it stopped before its end"),
                // What PowerShell answers where the execution policy lets no script run.
                Arguments.of(WindowsHost.Facts.parse("File C:\\Program Files\\quarndexjni\\quarndexdoctor.ps1 cannot "
                        + "be loaded because running scripts is disabled on this system.\r\n    + CategoryInfo"
                        + "          : SecurityError: (:) [], ParentContainsErrorRecordException\r\n"),
                        "the doctor's script quarndexdoctor.ps1 did not run: PowerShell said: File C:\\Program Files\\"
                                + "quarndexjni\\quarndexdoctor.ps1 cannot be loaded because running scripts is "
                                + "disabled on this system."),
                // Constrained Language mode would refuse the objects' calls: nothing found is not trusted.
                Arguments.of(WindowsHost.Facts.parse("language=ConstrainedLanguage\r\n"),
                        "the doctor's script quarndexdoctor.ps1 did not run: PowerShell runs it in "
                                + "ConstrainedLanguage mode, which may not open the named objects"),
                Arguments.of(WindowsHost.Facts.notRun("C:\\App\\quarndexdoctor.ps1 is missing"),
                        "the doctor's script quarndexdoctor.ps1 did not run: C:\\App\\quarndexdoctor.ps1 is missing"));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("incompleteScripts")
    void aScriptThatDidNotRunToItsEndSaysWhy(WindowsHost.Facts facts, String why) {
        assertFalse(facts.complete());
        assertEquals(Set.of(), facts.heldObjects());
        assertEquals(why, facts.whyIncomplete());
    }

    @Test
    void objectsHeldInThisSessionOrByAServiceStopTheInitialisation() {
        WindowsHost.Facts facts = facts("object=Global\\Quarndex_Plugin_Processed_AEN_Semaphore",
                "object=Quarndex_Plugin_Wait_For_AEN_Semaphore");
        Verdict verdict = DoctorChecks.heldVerdict(facts.heldObjects(), true);
        assertEquals("another process holds the plug-in's named objects: Quarndex_Plugin_Wait_For_AEN_Semaphore, "
                + "Global\\Quarndex_Plugin_Processed_AEN_Semaphore", verdict.summary());
        assertTrue(verdict.cause().contains("(those with Global\\ belong to a service)"), verdict.cause());
    }

    private static final String QX_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Apps\\QX";
    private static final String NOT_FOUND = "ERROR: The system was unable to find the specified registry key or value."
            + "\r\n";

    /** reg.exe query's answer: the key's name, then its values, four blanks before and between. */
    private static String listed(String key, String... values) {
        StringBuilder output = new StringBuilder("\r\n" + key + "\r\n");
        for (String value : values) {
            output.append("    ").append(value).append("\r\n");
        }
        return output.append("\r\n").toString();
    }

    static Stream<Arguments> registryQueries() {
        return Stream.of(
                Arguments.of("the value present", 0, listed(QX_KEY, "QXLOCATION    REG_SZ    C:\\Ostrel\\QX"),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, true, "C:\\Ostrel\\QX", "")),
                Arguments.of("a value with spaces, among others", 0, listed(QX_KEY,
                        "Version    REG_DWORD    0x10", "QXLOCATION    REG_SZ    C:\\Program Files\\Ostrel\\QX  2"),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, true, "C:\\Program Files\\Ostrel\\QX  2", "")),
                Arguments.of("REG_EXPAND_SZ, not expanded as the plug-in takes it", 0,
                        listed(QX_KEY, "QXLOCATION    REG_EXPAND_SZ    %ProgramFiles%\\Ostrel\\QX"),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, true, "%ProgramFiles%\\Ostrel\\QX", "")),
                Arguments.of("a carriage return at the value's end", 0,
                        listed(QX_KEY, "QXLOCATION    REG_SZ    C:\\Ostrel\\QX\r"),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, true, "C:\\Ostrel\\QX\r", "")),
                Arguments.of("an empty value", 0, listed(QX_KEY, "QXLOCATION    REG_SZ    "),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, true, "", "")),
                Arguments.of("the value absent, a subkey listed", 0, listed(QX_KEY, "Other    REG_SZ    x")
                        + QX_KEY + "\\Settings\r\n", new RegistryFacts(QX_KEY + "\\QXLOCATION", true, false, null, "")),
                Arguments.of("an empty key", 0, listed(QX_KEY),
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", true, false, null, "")),
                Arguments.of("the key absent", 1, NOT_FOUND,
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", false, false, null, "")),
                Arguments.of("reg.exe not run", -1, "C:\\Windows\\SysWOW64\\reg.exe is missing",
                        new RegistryFacts(QX_KEY + "\\QXLOCATION", false, false, null, "")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("registryQueries")
    void qxlocationIsReadFromRegExesAnswer(String name, int exitCode, String output, RegistryFacts registry) {
        assertEquals(registry, WindowsHost.registry(WindowsHost.RegistryKey.parse(exitCode, output)));
    }

    static Stream<Arguments> eventSources() {
        String key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VQ_MONITOR";
        String file = "C:\\App\\vqmsg.dll";
        return Stream.of(
                Arguments.of(1, NOT_FOUND, Outcome.OK,
                        "the event source VQ_MONITOR is not registered: alerts are written all the same",
                        "Event Viewer shows each one inside \"The description for Event ID ... cannot be found\", "
                                + "which is harmless"),
                Arguments.of(0, listed(key, "TypesSupported    REG_DWORD    0x7"), Outcome.OK,
                        "the event source VQ_MONITOR is registered without a message file: alerts are written",
                        key + " holds: TypesSupported = 7"),
                Arguments.of(0, listed(key, "EventMessageFile    REG_SZ    " + file), Outcome.OK,
                        "the event source VQ_MONITOR is registered with its message file",
                        key + " holds: EventMessageFile = " + file),
                Arguments.of(0, listed(key, "EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\\vq msg.dll;" + file,
                        "TypesSupported    REG_DWORD    0x7"), Outcome.PROBLEM,
                        "the message file of VQ_MONITOR is missing: C:\\Windows\\vq msg.dll",
                        key + " holds: EventMessageFile = %SystemRoot%\\vq msg.dll;" + file + "; TypesSupported = 7"),
                Arguments.of(0, listed(key, "EventMessageFile    REG_MULTI_SZ    C:\\App\\gone.dll\\0" + file),
                        Outcome.PROBLEM, "the message file of VQ_MONITOR is missing: C:\\App\\gone.dll",
                        "next step: Install the message file of the management application at that path, or correct "
                                + "EventMessageFile under " + key + "."));
    }

    @ParameterizedTest(name = "{3}")
    @MethodSource("eventSources")
    void theEventSourceKeyDecidesTheEventLogVerdict(int exitCode, String output, Outcome outcome, String summary,
            String shown) {
        Verdict verdict = WindowsHost.eventSourceVerdict(WindowsHost.RegistryKey.parse(exitCode, output).orElseThrow(),
                name -> name.equalsIgnoreCase("SystemRoot") ? "C:\\Windows" : null, "C:\\App\\vqmsg.dll"::equals);
        assertEquals(outcome, verdict.outcome());
        assertEquals(summary, verdict.summary());
        assertTrue(verdict.render(6, "The event log").contains(shown), verdict.toString());
    }

    static Stream<Arguments> volumes() {
        WindowsHost.VolumeOpen c = new WindowsHost.VolumeOpen("C:\\", "", "");
        WindowsHost.VolumeOpen deniedC = new WindowsHost.VolumeOpen("C:\\", "Access is denied", "");
        WindowsHost.VolumeOpen d = new WindowsHost.VolumeOpen("D:\\", "", "");
        WindowsHost.VolumeOpen unflushedD = new WindowsHost.VolumeOpen("D:\\", "", "The handle is invalid");
        return Stream.of(
                Arguments.of(true, List.of(c, d), false, Outcome.OK,
                        "2 fixed drives, each of which can be opened: \\\\.\\C:, \\\\.\\D:; nothing flushed "
                                + "(--flush flushes them)"),
                Arguments.of(true, List.of(c, d), true, Outcome.OK,
                        "2 fixed drives, each of which can be opened: \\\\.\\C:, \\\\.\\D:; all flushed"),
                Arguments.of(false, List.of(deniedC, d), false, Outcome.PROBLEM,
                        "the fixed drives cannot be opened: \\\\.\\C: (Access is denied)"),
                Arguments.of(true, List.of(c, unflushedD), true, Outcome.PROBLEM,
                        "flushing failed on \\\\.\\D: (The handle is invalid)"),
                Arguments.of(false, List.of(), false, Outcome.OK,
                        "no fixed drive: the flush before a snapshot has nothing to do"));
    }

    @ParameterizedTest(name = "{4}")
    @MethodSource("volumes")
    void volumeOpensDecideTheFlushVerdict(boolean administrator, List<WindowsHost.VolumeOpen> opens, boolean flushed,
            Outcome outcome, String summary) {
        Verdict verdict = WindowsHost.flushVerdict(administrator, opens, flushed);
        assertEquals(outcome, verdict.outcome());
        assertEquals(summary, verdict.summary());
        if (outcome == Outcome.PROBLEM && !administrator) {
            assertTrue(verdict.cause().startsWith("This process is not an administrator, and opening a volume needs "
                    + "one."), verdict.cause());
            assertEquals("Run the application as an administrator (elevated, or as a service of an account with "
                    + "administrator rights).", verdict.nextStep());
        }
    }

    static Stream<Arguments> systemRoots() {
        return Stream.of(
                Arguments.of("C:\\Windows", "C:\\Windows\\System32"),
                Arguments.of("D:\\WINNT\\", "D:\\WINNT\\System32"),
                Arguments.of(null, null),
                Arguments.of("", null),
                Arguments.of("Windows", null),
                Arguments.of(".", null),
                Arguments.of("C:Windows", null),
                Arguments.of("\\\\server\\share", null),
                Arguments.of("C:\\Windows\\..\\Downloads", null),
                Arguments.of("C:\\Users\\%USERNAME%", null),
                Arguments.of("C:\\Windows;C:\\Downloads", null));
    }

    /**
     * Each program is the system's own, named by its full path in the system folder and started
     * there, never one that a search of the working directory would find first; none is given an
     * encoded command or told to bypass the execution policy. A 64-bit JVM names the 32-bit system
     * folder; QXLOCATION is read in the 32-bit view either way, where the plug-in and its host read it.
     */
    @ParameterizedTest(name = "SystemRoot {0}")
    @MethodSource("systemRoots")
    void theDoctorsProgramsAreStartedByTheirFullPathsInTheSystemFolder(String systemRoot, String system) {
        Path script = Path.of("C:\\Program Files\\quarndexjni\\quarndexdoctor.ps1");
        for (String dataModel : List.of("32", "64")) {
            Optional<WindowsHost.Commands> commands = WindowsHost.commands(systemRoot, dataModel, script);
            assertEquals(system == null, commands.isEmpty(), "SystemRoot " + systemRoot);
            if (system == null) {
                continue;
            }
            String folder = dataModel.equals("64") ? system.replace("\\System32", "\\SysWOW64") : system;
            WindowsHost.Commands c = commands.get();
            assertEquals(List.of(folder + "\\reg.exe", "query", "HKLM\\SOFTWARE\\Ostrel\\Apps\\QX", "/reg:32"),
                    c.location().arguments());
            assertEquals(List.of(folder + "\\reg.exe", "query",
                    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VQ_MONITOR"),
                    c.eventSource().arguments());
            assertEquals(List.of(folder + "\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                    "-NonInteractive", "-File", script.toString()), c.script().arguments());
            assertEquals(folder + "\\reg.exe query HKLM\\SOFTWARE\\Ostrel\\Apps\\QX /reg:32", c.location().shown());
            for (WindowsHost.Command command : List.of(c.location(), c.eventSource(), c.script())) {
                assertEquals(folder, command.directory());
                assertFalse(command.shown().matches("(?i).*-(EncodedCommand|ExecutionPolicy).*"), command.shown());
                for (String argument : command.arguments()) {
                    assertFalse(argument.matches("(?i)-(e|ec|enc\\w*|executionpolicy|ep|ex\\w*|command|c)"),
                            argument + " in " + command.shown());
                }
            }
        }
    }

    /** The plug-in's words of a run that fell back, with the registry as a Windows JVM reads it. */
    @Test
    void aFallbackOnWindowsAdvisesTheRegistryCommand() {
        PluginRun.Words words = new PluginRun.Words(0, List.of("init=false", "exit=false"), "",
                List.of("libraryName value: ./ostrel_vq.conf\\quarndex.dll",
                        "libraryName.c_str() value: ./ostrel_vq.conf\\quarndex.dll", "dllInstance value: 0",
                        "Load library function returned false."), Path.of("C:\\work"));
        RegistryFacts registry = WindowsHost.registry(WindowsHost.RegistryKey.parse(0,
                listed(QX_KEY, "QXLOCATION    REG_SZ    C:\\" + "x".repeat(150))));
        Verdict verdict = DoctorChecks.initialiseVerdict(words, registry, name -> LibraryHeader.of(new byte[0]),
                "x86", WINDOWS);
        assertEquals("QXLOCATION is not usable: the plug-in fell back to ./ostrel_vq.conf\\quarndex.dll",
                verdict.summary());
        assertTrue(verdict.cause().startsWith("QXLOCATION holds 153 characters; the plug-in reads at most 149"),
                verdict.cause());
        assertEquals("Set QXLOCATION to the folder that holds quarndex.dll, at most 149 characters and without a "
                + "trailing separator: reg add \"HKLM\\SOFTWARE\\Ostrel\\Apps\\QX\" /v QXLOCATION /t REG_SZ /d "
                + "\"<folder of quarndex.dll>\" /f /reg:32 (from an administrator's command prompt)", verdict.nextStep());
    }
}
