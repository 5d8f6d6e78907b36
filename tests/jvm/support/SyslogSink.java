package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;

/**
 * The system log of a test class: the helper quarndex_syslog_sink binds the datagram socket that
 * run_jvm_test.sh points QUARNDEX_SYSLOG_SOCKET at, and passes on every message that arrives as
 * one line. Lines are read as ISO-8859-1, so each char is one byte of the message as sent.
 */
final class SyslogSink implements AutoCloseable {
    private final Process process;
    private final BufferedReader messages;

    private SyslogSink(Process process) {
        this.process = process;
        this.messages = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.ISO_8859_1));
    }

    /** Binds the socket; returns once the sink is listening. */
    static SyslogSink bind() {
        String socket = JvmTestSupport.property("quarndex.test.syslogSocket");
        String sink = JvmTestSupport.property("quarndex.test.syslogSink");
        try {
            Process process = new ProcessBuilder(sink, socket)
                    .redirectError(JvmTestSupport.workDir().resolve("syslog_sink.err").toFile())
                    .start();
            SyslogSink bound = new SyslogSink(process);
            assertEquals("ready", bound.messages.readLine(),
                    "the sink did not bind " + socket + "; see syslog_sink.err");
            return bound;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static Path socketPath() {
        return Path.of(JvmTestSupport.property("quarndex.test.syslogSocket"));
    }

    /**
     * The next message. A local datagram has arrived by the time the send returns, so the one a
     * call sent is there once the call is back; should none come, the class's timeout ends it.
     */
    String next() {
        try {
            String line = messages.readLine();
            assertNotNull(line, "the sink ended");
            return line;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Override
    public void close() {
        try {
            process.getOutputStream().close();  // the sink ends with its input
            if (!process.waitFor(JvmTestSupport.PATIENCE.toMillis(), TimeUnit.MILLISECONDS)) {
                process.destroyForcibly();
            }
        } catch (IOException e) {
            process.destroyForcibly();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            process.destroyForcibly();
        }
    }
}
