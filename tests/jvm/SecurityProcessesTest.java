package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.List;
import java.util.function.Consumer;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The registry stand-in and the storage library are trusted only when no user but root and the
 * JVM's own could have changed them: otherwise the plug-in behaves as for an unreadable value or
 * a library that cannot be loaded, and says on the console which path broke which rule. Each
 * case runs in a child JVM (this JVM never initialises the plug-in); healthy trees and libraries
 * are what every other test uses. The fixtures chown to nobody, so the class runs as root.
 */
class SecurityProcessesTest {
    private static final String KEY = "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel/Apps/QX";
    private static final String NOT_BOUND = "dllInstance value: 0\nLoad library function returned false.\n";
    private static final String FALLBACK = "libraryName value: ./ostrel_vq.conf\\quarndex.dll\n";

    private interface IoAction {
        void run(Path path) throws IOException;
    }

    private static Consumer<Path> at(String relative, IoAction action) {
        return root -> {
            try {
                action.run(root.resolve(relative));
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        };
    }

    private static void mode(Path path, String permissions) throws IOException {
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(permissions));
    }

    private static UserPrincipal nobody() throws IOException {
        return Path.of("/").getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
    }

    private static String real(Path path) {
        try {
            return path.toRealPath().toString();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Stream<Arguments> untrustedRegistries() {
        return Stream.of(
                Arguments.of("value-writable-by-others", at(KEY + "/QXLOCATION", p -> mode(p, "rw-r--rw-")),
                        KEY + "/QXLOCATION is writable by group or others (mode 0646)"),
                Arguments.of("directory-writable-by-group",
                        at("HKEY_LOCAL_MACHINE/SOFTWARE", p -> mode(p, "rwxrwxr-x")),
                        "HKEY_LOCAL_MACHINE/SOFTWARE is writable by group or others (mode 0775)"),
                Arguments.of("value-owned-by-nobody", at(KEY + "/QXLOCATION", p -> Files.setOwner(p, nobody())),
                        KEY + "/QXLOCATION is owned by uid 65534, neither root nor the JVM's user (uid 0)"),
                Arguments.of("symbolic-link-in-the-tree", at("HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel", p -> {
                    Files.move(p, p.resolveSibling("Ostrel.real"));
                    Files.createSymbolicLink(p, Path.of("Ostrel.real"));
                }), "HKEY_LOCAL_MACHINE/SOFTWARE/Ostrel is a symbolic link, which is not followed"));
    }

    /** The value names the simulator, so only the broken rule keeps the plug-in from binding it. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("untrustedRegistries")
    void anUntrustedRegistryReadsAsUnreadable(String name, Consumer<Path> breakTree, String rule) {
        ChildJvm.Result child = ChildJvm.named(name).changeRegistry(breakTree).actions("init", "exit").run()
                .assertClean();
        assertEquals(List.of("init=false", "exit=false"), child.reports(), child.output());
        assertTrue(child.trace().startsWith(FALLBACK) && child.trace().endsWith(NOT_BOUND), child.trace());
        String registry = JvmTestSupport.workDir().resolve("children").resolve(name).resolve("registry").toString();
        String line = "Registry value not read: " + registry + "/" + rule + "\n";
        assertEquals(1, child.output().split(Pattern.quote(line), -1).length - 1, "once: " + child.output());
    }

    /** A copy of the simulator in a folder of its own, with the modes given. */
    private static Path library(String name, String folderMode, String fileMode) {
        try {
            Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("libraries").resolve(name));
            Path file = folder.resolve("quarndex.dll");
            Files.copy(JvmTestSupport.simulatorDir().resolve("quarndex.dll"), file);
            mode(file, fileMode);
            mode(folder, folderMode);
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A folder of its own holding a FIFO named quarndex.dll, which would hold an open until written to. */
    private static Path fifo(String name) {
        try {
            Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("libraries").resolve(name));
            Process mkfifo = new ProcessBuilder("mkfifo", folder.resolve("quarndex.dll").toString())
                    .inheritIO().start();
            assertEquals(0, mkfifo.waitFor(), "mkfifo");
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    static Stream<Arguments> untrustedLibraries() {
        Path writableFile = library("writable-file", "rwxr-xr-x", "rw-rw-rw-");
        Path writableFolder = library("writable-folder", "rwxrwxrwx", "rw-r--r--");
        Path fifo = fifo("fifo");
        return Stream.of(
                Arguments.of("library-writable-by-others", writableFile,
                        real(writableFile.resolve("quarndex.dll")) + " is writable by group or others (mode 0666)"),
                Arguments.of("library-in-a-folder-writable-by-others", writableFolder,
                        real(writableFolder) + " is writable by group or others (mode 0777)"),
                Arguments.of("library-is-a-fifo", fifo, real(fifo.resolve("quarndex.dll")) + " is not a regular file"));
    }

    /** Not loaded: the load fails as for any library that cannot be loaded, with the line. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("untrustedLibraries")
    void anUntrustedLibraryIsNotLoaded(String name, Path folder, String rule) {
        ChildJvm.Result child = ChildJvm.named(name).registryLocation(folder.toString()).actions("init", "exit")
                .run().assertClean();
        assertEquals(List.of("init=false", "exit=false"), child.reports(), child.output());
        assertTrue(child.trace().startsWith("libraryName value: " + folder + "\\quarndex.dll\n")
                && child.trace().endsWith(NOT_BOUND), child.trace());
        assertTrue(child.output().contains("Storage library not loaded: " + rule + "\n"), child.output());
    }

    /**
     * Whoever may create a folder chooses its name: one holding a newline and a refusal line of its
     * own is printed escaped ('#' and three octal digits), on the console and in the trace, so the
     * plug-in prints one refusal line, about the real folder.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("forgedNames")
    void aFolderNameCannotForgeARefusalLine(String name, String forged, String printed) {
        Path folder = library(name, "rwxrwxrwx", "rw-r--r--").resolveSibling(forged);
        try {
            Files.move(folder.resolveSibling(name), folder);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        ChildJvm.Result child = ChildJvm.named(name).registryLocation(folder.toString()).actions("init", "exit")
                .run().assertClean();
        assertEquals(List.of("init=false", "exit=false"), child.reports(), child.output());
        String shown = real(folder.getParent()) + "/" + printed;
        assertTrue(child.trace().startsWith("libraryName value: " + shown + "\\quarndex.dll\n"), child.trace());
        List<String> refusals = child.output().lines().filter(l -> l.startsWith("Storage library not loaded: "))
                .toList();
        assertEquals(List.of("Storage library not loaded: " + shown + " is writable by group or others (mode 0777)"),
                refusals, child.output());
    }

    static Stream<Arguments> forgedNames() {
        String line = "Storage library not loaded: ";
        return Stream.of(
                // QXLOCATION holds at most 149 characters, the folder of these tests included
                Arguments.of("forged-newline", "qx\n" + line + "#1 is writable", "qx#012" + line + "#0431 is writable"),
                Arguments.of("forged-escapes", "qx\u001b[8m\r\t\u007f", "qx#033[8m#015#011#177"));
    }
}
