package jvmtests;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;

/** The resident size of this JVM's host (the hosted form), from its /proc status. */
final class HostMemory {
    private HostMemory() {}

    /** Whether this JVM has a host to measure. */
    static boolean present() {
        return JvmTestSupport.hostOf(ProcessHandle.current()).isPresent();
    }

    /** The host's VmRSS in kB; throws when no host runs. */
    static long residentKb() throws IOException {
        ProcessHandle host = JvmTestSupport.hostOf(ProcessHandle.current())
                .orElseThrow(() -> new IllegalStateException("no host runs"));
        for (String line : Files.readAllLines(Paths.get("/proc", Long.toString(host.pid()), "status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IllegalStateException("no VmRSS for the host");
    }

    /** Waits at most 10 s for the size to come within the allowance over the baseline; the kB above then. */
    static long settledAbove(long baselineKb, long allowanceKb) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        long above = residentKb() - baselineKb;
        while (above > allowanceKb && System.nanoTime() - deadline < 0) {
            TimeUnit.MILLISECONDS.sleep(50);
            above = residentKb() - baselineKb;
        }
        return above;
    }
}
