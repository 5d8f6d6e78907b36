package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;

// named-objects: none
/**
 * The two forms side by side: {@link DifferentialDriver} runs the same steps in a 32-bit JVM with
 * the in-process plug-in and in this 64-bit JVM's kind with the bridge and its host, at the same
 * time, each in a network namespace of its own; their transcripts (the answers with every array
 * in hex, the console bytes in order, the trace lines, the log records, the exit code) must be
 * the same once what must differ is masked ({@link Transcript} says what and why). Each case is
 * one set of surroundings: the ordinary run over the whole surface, many callers at once,
 * standard output a pipe nobody reads, a file-size limit that the trace file reaches, a
 * terminal's Ctrl-C and a stop of the process group with a session's shutdown hook.
 *
 * <p>Each run's transcript is kept as children/CASE-FORM/transcript.txt, for a look with diff.
 */
class DifferentialTest {
    /** Callers held in the library at once: the property lets a run try fewer. */
    private static final int CALLERS = Integer.getInteger("quarndex.test.differentialCallers", 200);
    /**
     * How long the simulator holds each caller: the window in which all of them must have
     * arrived while none is back, wide enough for a small, busy machine to start 200 threads.
     */
    private static final int HOLD_MS = 5000;
    private static final String CTRL_C = "\u0003";

    private static final Consumer<DifferentialRun> NOTHING = run -> {};

    /** Compares the two transcripts of a case, each kept beside its run. */
    private static void assertSameTranscripts(List<DifferentialRun.Result> results, boolean withConsole,
            boolean withTrace) {
        DifferentialRun.Result inProcess = results.get(0);
        DifferentialRun.Result hosted = results.get(1);
        Transcript a = Transcript.of(inProcess, withConsole, withTrace);
        Transcript b = Transcript.of(hosted, withConsole, withTrace);
        a.writeTo(inProcess.dir().resolve("transcript.txt"));
        b.writeTo(hosted.dir().resolve("transcript.txt"));
        results.forEach(DifferentialRun::assertNoJniWarnings);
        assertNull(Transcript.firstDifference(a, inProcess.form().label, b, hosted.form().label),
                () -> "see " + inProcess.dir().resolve("transcript.txt") + " and "
                        + hosted.dir().resolve("transcript.txt"));
    }

    private static void assertAnswered(DifferentialRun.Result result, String... lines) {
        assertTrue(result.answers().containsAll(List.of(lines)),
                () -> result.form().label + " answered " + result.answers());
    }

    /**
     * The whole surface in one order: before init, init twice, versions, commands and their
     * refusals, host information, snapshots, direct commands up to 200,000 bytes, events of three
     * library threads, one with no data, a throwing and a nesting pluginCallback, a stop, the log
     * methods over odd inputs (null parts, lone surrogates, controls, a text past the event log's
     * length), exit twice and the calls after it.
     */
    @Test
    void theOrdinaryRunIsTheSameInBothForms() {
        List<DifferentialRun.Result> results = DifferentialRun.both("ordinary", NOTHING, NOTHING, true, "ordinary");
        assertAnswered(results.get(0), "05 init=true", "50 exit=true");
        assertSameTranscripts(results, true, true);
    }

    /**
     * Many callers at once: large direct commands together, then callers held in the library
     * (all of them inside at one moment, counted by the simulator's arrivals), then a log call
     * from pluginCallback while they are held. In the hosted form the host's resident size comes
     * back near its steady size after the large commands.
     */
    @Test
    void manyCallersRunAtOnceInBothForms() {
        List<DifferentialRun.Result> results = DifferentialRun.both("callers", NOTHING, NOTHING, true,
                "init", "burst:4:" + (16 << 20), "callers:" + CALLERS + ":" + HOLD_MS,
                "nested-log:" + CALLERS + ":" + HOLD_MS,
                "exit");
        assertAnswered(results.get(0), "callers:" + CALLERS + " most inside at once=" + CALLERS,
                "nested-log:" + CALLERS + " nested log returned while every caller was held=true");
        assertSameTranscripts(results, true, true);
        List<String> hostMemory = results.get(1).answers().stream()
                .filter(line -> line.startsWith("form-only ")).toList();
        assertEquals(2, hostMemory.size(), () -> "the host's sizes: " + results.get(1).answers());
        long above = Long.parseLong(hostMemory.get(1).substring(hostMemory.get(1).indexOf('=') + 1));
        assertTrue(above <= 16 << 10,
                () -> "the host's VmRSS stayed " + above + " kB above its steady size: " + hostMemory);
    }

    /**
     * Standard output a pipe whose reader has gone (`java … | head -c 30` once head is done):
     * the writes fail, in the host as in the JVM, and the answers, the trace and the log are as
     * ever. There is no console to compare.
     */
    @Test
    void aClosedStandardOutputCostsTheSameInBothForms() {
        List<DifferentialRun.Result> results = DifferentialRun.both("stdout-closed",
                run -> run.console(DifferentialRun.Console.CLOSED_PIPE), NOTHING, true,
                "stdout-gone", "init", "log", "version", "command", "exit");
        assertAnswered(results.get(0), "stdout-gone=true", "exit=true");
        assertSameTranscripts(results, false, true);
    }

    /**
     * A file-size limit that the trace file reaches at its first message: that message is cut at
     * the limit and the later ones are lost, and nothing else changes. The limit lies above the
     * hosted form's channel, whose shared memory counts against it.
     */
    @Test
    void aFileSizeLimitThatTheTraceReachesCostsTheSameInBothForms() {
        long limit = 8L << 20;
        List<DifferentialRun.Result> results = DifferentialRun.both("file-size-limit",
                run -> run.prefix("prlimit", "--fsize=" + limit).traceFilledTo(limit - 40), NOTHING, true,
                "init", "version", "command", "log", "exit");
        assertAnswered(results.get(0), "init=true", "exit=true");
        assertEquals(limit, results.get(0).traceSize(), "the trace file stops at the limit");
        assertSameTranscripts(results, true, true);
    }

    /**
     * A terminal's Ctrl-C while a session is open (a pseudo-terminal driven by the test): the
     * JVM runs its shutdown hook, which asks for the version and closes the session, reaching
     * the library in both forms; the terminal shows the same bytes.
     */
    @Test
    void aTerminalsCtrlCLeavesTheSameShutdownInBothForms() {
        List<DifferentialRun.Result> results = DifferentialRun.both("ctrl-c",
                run -> run.console(DifferentialRun.Console.TERMINAL),
                run -> run.awaitAnswer("hold=waiting").type(CTRL_C.getBytes(StandardCharsets.US_ASCII)),
                false, "session-hook", "hold");
        assertAnswered(results.get(0), "hook close=returned");
        assertSameTranscripts(results, true, true);
    }

    /**
     * SIGTERM to the JVM's whole process group, as a service manager stops a service: the
     * session's shutdown hook closes it through the library in both forms, and the buffered
     * console text is written out.
     */
    @Test
    void aStopOfTheProcessGroupLeavesTheSameShutdownInBothForms() {
        List<DifferentialRun.Result> results = DifferentialRun.both("term-group",
                run -> run.prefix("setsid"),
                run -> {
                    run.awaitAnswer("hold=waiting");
                    kill("TERM", -run.processGroup());
                },
                false, "session-hook", "hold");
        assertAnswered(results.get(0), "hook close=returned");
        assertSameTranscripts(results, true, true);
    }

    private static void kill(String signal, long target) {
        try {
            Process kill = new ProcessBuilder("kill", "-s", signal, "--", Long.toString(target))
                    .redirectErrorStream(true).start();
            String said = new String(kill.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertEquals(0, kill.waitFor(), "kill -s " + signal + " -- " + target + ": " + said);
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError("interrupted", e);
        }
    }
}
