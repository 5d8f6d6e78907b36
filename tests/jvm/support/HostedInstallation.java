package jvmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/**
 * An installation of the hosted form in a folder of its own under the class's working directory:
 * a copy of the bridge beside the host a test chooses, which the bridge starts as it would the
 * real one. A child JVM gets it as its library path.
 */
final class HostedInstallation {
    static final String BRIDGE = "libquarndexjni.so";
    static final String HOST = "quarndexhost";

    private HostedInstallation() {}

    /** The folder of the bridge this JVM runs with, and of the real host beside it. */
    static Path pluginFolder() {
        return Paths.get(JvmTestSupport.property("java.library.path"));
    }

    static Path realHost() {
        return pluginFolder().resolve(HOST);
    }

    /** A file of the core build's fault folder ($QUARNDEX_TEST_FAULT_LIBRARIES). */
    static Path faultFile(String relative) {
        String folder = System.getenv("QUARNDEX_TEST_FAULT_LIBRARIES");
        if (folder == null) {
            throw new IllegalStateException("QUARNDEX_TEST_FAULT_LIBRARIES is not set: run the class through CTest");
        }
        return Paths.get(folder, relative);
    }

    /** The host that breaks the channel's protocol in the mode QUARNDEX_TEST_HOSTILE names. */
    static Path hostileHost() {
        return faultFile("hostile-host/" + HOST);
    }

    /** A host whose loader ends it with exit code 127: a library it needs is not installed. */
    static Path unloadableHost() {
        return faultFile("unloadable-host/" + HOST);
    }

    /** A new installation named name whose host is a copy of host; answers its folder, resolved. */
    static Path withHost(String name, Path host) {
        try {
            Path folder = Files.createDirectories(JvmTestSupport.workDir().resolve("installations").resolve(name))
                    .toRealPath();
            Files.copy(pluginFolder().resolve(BRIDGE), folder.resolve(BRIDGE), StandardCopyOption.REPLACE_EXISTING);
            Files.copy(host, folder.resolve(HOST), StandardCopyOption.REPLACE_EXISTING);
            Files.setAttribute(folder.resolve(HOST), "unix:mode", 0755);
            return folder;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
