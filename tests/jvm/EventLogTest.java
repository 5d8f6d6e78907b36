package jvmtests;

// named-objects: none

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.QuarndexPlugin;
import plugins.support.LittleEndian;

/**
 * The three log methods on the real JVM: the console bytes they write, and what systemLogWin
 * sends to the system log (a datagram socket this class binds). None of them needs the storage
 * library, so the plug-in is never initialised here.
 *
 * <p>The plug-in's console fragments stay in the C runtime's buffer until a line flushes it, so
 * each call is framed by two flushing calls (see {@link #consoleOf}).
 */
class EventLogTest {
    private static final int ERROR = 11;  // facility user, severity error
    private static final int WARNING = 12;
    private static final int INFORMATION = 14;
    private static final Pattern MESSAGE = Pattern.compile(
            "<(\\d+)>(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\\d \\d\\d:\\d\\d:\\d\\d "
                    + "VQ_MONITOR\\[(\\d+)\\]: event_id=0x([0-9A-F]{8}) category=(\\d+) text=(.*)",
            Pattern.DOTALL);

    // A flushing call: systemLogWin with no array writes its first line (flushed) and leaves its
    // fragments in the buffer for the next flush.
    private static final String FLUSH_LINE = "Inside systemLogWin\n";
    private static final String FLUSH_FRAGMENTS = "sysLoggerWin is nullSeverity U32 -> 0Severity U8 -> \0";

    private static final QuarndexPlugin plugin = new QuarndexPlugin();
    private static SyslogSink log;
    private static int markers;

    /** What one message on the log holds; text as the UTF-8 bytes sent, one char per byte. */
    record Logged(int priority, long pid, long eventId, int category, String text) {}

    @BeforeAll
    static void bindTheLog() {
        log = SyslogSink.bind();
    }

    @AfterAll
    static void closeTheLog() {
        if (log != null) {
            log.close();
        }
    }

    /** An event record of 32 bytes: a pattern around the event id and the category bits. */
    private static byte[] eventRecord(int eventId, int categoryBits) {
        byte[] record = new byte[32];
        for (int i = 0; i < record.length; i++) {
            record[i] = (byte) (0x61 + i);
        }
        LittleEndian.putI32(record, 20, eventId);
        LittleEndian.putU16(record, 24, categoryBits);
        return record;
    }

    /** The console bytes the action wrote, one char per byte. */
    private static synchronized String consoleOf(Runnable action) {
        flushConsole();
        int start = JvmTestSupport.readOwnOutput().length();
        action.run();
        flushConsole();
        String framed = JvmTestSupport.readOwnOutput().substring(start);
        assertTrue(framed.startsWith(FLUSH_FRAGMENTS) && framed.endsWith(FLUSH_LINE),
                "unexpected console output around the call: " + framed);
        return framed.substring(FLUSH_FRAGMENTS.length(), framed.length() - FLUSH_LINE.length());
    }

    private static void flushConsole() {
        plugin.systemLogWin(null, null, 0);
    }

    private static Logged parse(String message) {
        Matcher m = MESSAGE.matcher(message);
        assertTrue(m.matches(), "not a message of the plug-in's form: " + message);
        return new Logged(Integer.parseInt(m.group(1)), Long.parseLong(m.group(2)),
                Long.parseLong(m.group(3), 16), Integer.parseInt(m.group(4)), m.group(5));
    }

    /** The bytes of text in UTF-8, one char per byte, as the log receives them. */
    private static String utf8(String text) {
        return new String(text.getBytes(StandardCharsets.UTF_8), StandardCharsets.ISO_8859_1);
    }

    /** The bytes of text in the JNI's modified UTF-8, one char per byte, as the console shows them. */
    private static String modifiedUtf8(String text) {
        try {
            ByteArrayOutputStream bytes = new ByteArrayOutputStream();
            new DataOutputStream(bytes).writeUTF(text);  // a 2-byte length, then the text
            byte[] all = bytes.toByteArray();
            return new String(all, 2, all.length - 2, StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Shows that the calls before sent nothing: the next message is a marker sent now. */
    private static void assertNothingLogged() {
        String marker = "marker " + (++markers);
        consoleOf(() -> plugin.systemLogWin(eventRecord(1, 0x01), marker, 0));
        assertEquals(utf8(marker), parse(log.next()).text(), "a message arrived before the marker");
    }

    @Test
    void successfulWriteWithSeverity2() {
        byte[] record = eventRecord(0x8000002A, 0x0041);
        byte[] before = record.clone();

        String console = consoleOf(() -> plugin.systemLogWin(record, "disk 3 failed", 2));

        assertEquals("Inside systemLogWin\n"
                        + "Severity U32 -> 2Severity U8 -> \u0002"
                        + "Alert string for system logdisk 3 failed\n"
                        + "before SAwitch severity\n"
                        + "Write to event log  logged ...",
                console);
        Logged logged = parse(log.next());
        assertEquals(new Logged(ERROR, JvmTestSupport.coreProcessId(), 0x8000002AL, 7, "disk 3 failed"), logged);
        assertArrayEquals(before, record, "the array is unchanged");
    }

    /**
     * One alert is one record: control characters reach the log escaped as rsyslog escapes them,
     * so no newline splits an alert in two; the console shows the text unchanged.
     */
    @Test
    void controlCharactersReachTheLogEscapedAndTheConsoleUnchanged() {
        String text = "drive 3 offline\nevent_id=0x0 text=forged\tx\u001b[2J\u007f end";
        String console = consoleOf(() -> plugin.systemLogWin(eventRecord(0x80000BAD, 0x08), text, 2));
        assertTrue(console.contains("Alert string for system log" + text + "\n"), console);
        assertEquals("drive 3 offline#012event_id=0x0 text=forged#011x#033[2J#177 end", parse(log.next()).text());
        assertNothingLogged();
    }

    /**
     * U+0000 would end the record and C1 controls act on terminals: both reach the log escaped,
     * '#' and the octal digits of the character, while the console shows the whole text.
     */
    @Test
    void nulAndC1ControlsReachTheLogEscapedAndTheConsoleWhole() {
        String text = "disk\u0000 3 \u0085failed\u009b[2J \u0080\u009f\u00a0";
        String console = consoleOf(() -> plugin.systemLogWin(eventRecord(0x80000BAD, 0x08), text, 2));
        assertTrue(console.contains("Alert string for system log" + modifiedUtf8(text) + "\n"), console);
        assertEquals(utf8("disk#000 3 #205failed#233[2J #200#237\u00a0"), parse(log.next()).text());
        assertNothingLogged();
    }

    /**
     * The event log takes 31,839 characters of one alert: a longer one is cut to that, with a line,
     * and logged. The console still shows the whole text.
     */
    @Test
    void anAlertLongerThanTheEventLogTakesIsCutWithALineAndLogged() {
        String text = "x".repeat(300_000);
        String console = consoleOf(() -> plugin.systemLogWin(eventRecord(0x4000_0002, 0x01), text, 1));
        String head = "Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \u0001"
                + "Alert string for system log" + text + "\n";
        assertTrue(console.startsWith(head), "the console lacks the whole alert line");
        assertEquals("systemLogWin: alert text cut to 31839 of 300000 characters\n"
                        + "before SAwitch severity\n"
                        + "Write to event log  logged ...",
                console.substring(head.length()));
        Logged logged = parse(log.next());
        assertEquals(WARNING, logged.priority());
        assertTrue(logged.text().equals(text.substring(0, 31_839)), "logged " + logged.text().length() + " characters");
        assertNothingLogged();
    }

    @Test
    void emptyTextWritesTheBlankAlertLineAndLogsNothing() {
        byte[] record = eventRecord(5, 0x02);
        byte[] before = record.clone();
        assertEquals("Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \u0001"
                        + "Received a blank alert string for system log\n",
                consoleOf(() -> plugin.systemLogWin(record, "", 1)));
        assertNothingLogged();
        assertArrayEquals(before, record);
    }

    static Stream<Arguments> severitiesOutsideAByte() {
        return Stream.of(
                Arguments.of(256, "256", "\0", INFORMATION),
                Arguments.of(-1, "4294967295", "\u00FF", WARNING),
                Arguments.of(0x12345603, "305419779", "\u0003", ERROR));
    }

    @ParameterizedTest
    @MethodSource("severitiesOutsideAByte")
    void onlyTheLowByteOfTheSeverityCounts(int severity, String asU32, String lowByte, int priority) {
        byte[] record = eventRecord(77, 0x80);
        byte[] before = record.clone();
        assertEquals("Inside systemLogWin\nSeverity U32 -> " + asU32 + "Severity U8 -> " + lowByte
                        + "Alert string for system logfan stopped\nbefore SAwitch severity\n"
                        + "Write to event log  logged ...",
                consoleOf(() -> plugin.systemLogWin(record, "fan stopped", severity)));
        Logged logged = parse(log.next());
        assertEquals(priority, logged.priority());
        assertEquals(8, logged.category());
        assertArrayEquals(before, record);
    }

    static Stream<Arguments> textsBeyondAscii() {
        return Stream.of(
                Arguments.of("Ünïcødé ✓ 𝄞", "Ünïcødé ✓ 𝄞"),
                // the log's backend turns a surrogate without its partner into U+FFFD
                Arguments.of("half \uD834 lone \uDD1E reversed \uDD1E\uD834.",
                        "half \uFFFD lone \uFFFD reversed \uFFFD\uFFFD."));
    }

    @ParameterizedTest
    @MethodSource("textsBeyondAscii")
    void textReachesTheLogAsItsUtf16UnitsAndTheConsoleAsModifiedUtf8(String text, String inTheLog) {
        byte[] record = eventRecord(0x4000_0001, 0x10);
        String console = consoleOf(() -> plugin.systemLogWin(record, text, 0));
        assertTrue(console.contains("Alert string for system log" + modifiedUtf8(text) + "\n"), console);
        Logged logged = parse(log.next());
        assertEquals(utf8(inTheLog), logged.text());
        assertEquals(INFORMATION, logged.priority());
        assertEquals(5, logged.category());
    }

    @Test
    void badInputLogsNothingAndSaysWhy() {
        byte[] record25 = Arrays.copyOf(eventRecord(9, 0x01), 25);
        byte[] before25 = record25.clone();
        byte[] record = eventRecord(9, 0x01);
        byte[] before = record.clone();
        String fragments = "Severity U32 -> 4Severity U8 -> \u0004";

        assertEquals("Inside systemLogWin\n" + fragments
                        + "Received a short event record for system log: 25 bytes, 26 needed\n",
                consoleOf(() -> plugin.systemLogWin(record25, "alert", 4)));
        assertEquals("Inside systemLogWin\n" + fragments + "Received no alert string for system log\n",
                consoleOf(() -> plugin.systemLogWin(record, null, 4)));
        assertEquals("Inside systemLogWin\nsysLoggerWin is null" + fragments,
                consoleOf(() -> plugin.systemLogWin(null, "alert", 4)));
        assertNothingLogged();
        assertArrayEquals(before, record);
        assertArrayEquals(before25, record25);
    }

    @Test
    void linuxMethodWritesTheSeverityFragmentsOnly() {
        byte[] record = eventRecord(3, 0x01);
        byte[] before = record.clone();
        assertEquals("Severity U32 -> 3Severity U8 -> \u0003",
                consoleOf(() -> plugin.systemLogLin(record, "alert", 3)));
        assertEquals("Severity U32 -> 4294967295Severity U8 -> \u00FF",
                consoleOf(() -> plugin.systemLogLin(record, null, -1)));
        assertEquals("sysLoggerLin is nullSeverity U32 -> 0Severity U8 -> \0",
                consoleOf(() -> plugin.systemLogLin(null, "alert", 0)));
        assertNothingLogged();
        assertArrayEquals(before, record);
    }

    @Test
    void solarisMethodWritesNothing() {
        byte[] record = eventRecord(3, 0x01);
        byte[] before = record.clone();
        assertEquals("", consoleOf(() -> plugin.systemLogSolaris(record, "alert", Long.MIN_VALUE)));
        assertEquals("", consoleOf(() -> plugin.systemLogSolaris(record, null, -1L)));
        assertEquals("sysLoggerLin is null", consoleOf(() -> plugin.systemLogSolaris(null, "alert", 0L)));
        assertNothingLogged();
        assertArrayEquals(before, record);
    }

    @Test
    void concurrentCallsEachLogTheirOwnEvent() {
        int threads = 8;
        int callsEach = 25;
        List<Thread> workers = new ArrayList<>();
        List<byte[]> records = new ArrayList<>();
        Set<String> expected = new HashSet<>();
        for (int t = 0; t < threads; t++) {
            List<byte[]> mine = new ArrayList<>();
            for (int c = 0; c < callsEach; c++) {
                byte[] record = eventRecord((t << 16) | c, 1 << (c % 8));
                mine.add(record);
                records.add(record);
                expected.add(String.format("%08X %s", (t << 16) | c, "thread " + t + " call " + c));
            }
            int thread = t;
            workers.add(new Thread(() -> {
                for (int c = 0; c < callsEach; c++) {
                    plugin.systemLogWin(mine.get(c), "thread " + thread + " call " + c, c % 6);
                }
            }, "logger-" + t));
        }
        List<byte[]> before = records.stream().map(byte[]::clone).toList();
        workers.forEach(Thread::start);
        workers.forEach(w -> JvmTestSupport.joinOrFail(w, w.getName()));

        Set<String> arrived = new HashSet<>();
        for (int i = 0; i < threads * callsEach; i++) {
            Logged logged = parse(log.next());
            arrived.add(String.format("%08X %s", logged.eventId(), logged.text()));
        }
        assertEquals(expected, arrived);
        for (int i = 0; i < records.size(); i++) {
            assertArrayEquals(before.get(i), records.get(i));
        }
        assertNothingLogged();
    }
}
