package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import plugins.support.AlertCategory;
import plugins.support.AlertSeverity;
import plugins.support.QuarndexSession;
import plugins.support.QuarndexSessionException;
import plugins.support.SimulatorControl;

/**
 * A session's alerts as the system log receives them (a datagram socket this class binds): the
 * severity and category types reach the record as documented, the Java rule for categoryBits is
 * the plug-in's own, probed through the real writer, and the guide's table says the same.
 */
class AlertTest {
    private static final Pattern MESSAGE = Pattern.compile(
            "<(\\d+)>\\w{3} [ 123]\\d \\d\\d:\\d\\d:\\d\\d VQ_MONITOR\\[\\d+\\]: event_id=0x([0-9A-F]{8}) "
                    + "category=(\\d+) text=(.*)");
    // A row of the guide's category table: "| `0x0041` | 7 | ... |".
    private static final Pattern GUIDE_ROW = Pattern.compile("^\\| `(0x[0-9A-F]{4})` \\| (\\d+) \\|.*");

    private static SyslogSink log;
    private static QuarndexSession session;

    /** What one message on the log holds. */
    record Logged(int priority, String eventId, int category, String text) {}

    @BeforeAll
    static void open() throws QuarndexSessionException {
        log = SyslogSink.bind();
        session = QuarndexSession.open(SimulatorControl.MIN_EVENT_LENGTH, event -> {});
    }

    @AfterAll
    static void close() throws QuarndexSessionException {
        try {
            if (session != null) {
                session.close();
            }
        } finally {
            if (log != null) {
                log.close();
            }
        }
    }

    private static Logged next() {
        String message = log.next();
        Matcher m = MESSAGE.matcher(message);
        assertTrue(m.matches(), "not a message of the plug-in's form: " + message);
        return new Logged(Integer.parseInt(m.group(1)), m.group(2), Integer.parseInt(m.group(3)), m.group(4));
    }

    /** A record of 32 bytes, as a library's event might be, with these category bits. */
    private static byte[] eventRecord(int eventId, int categoryBits) {
        byte[] record = new byte[32];
        record[20] = (byte) eventId;
        record[21] = (byte) (eventId >>> 8);
        record[22] = (byte) (eventId >>> 16);
        record[23] = (byte) (eventId >>> 24);
        record[24] = (byte) categoryBits;
        record[25] = (byte) (categoryBits >>> 8);
        return record;
    }

    @ParameterizedTest
    @CsvSource({"INFORMATION, 14", "WARNING, 12", "ERROR, 11"})
    void eachSeverityIsTheRecordTypeItNames(AlertSeverity severity, int priority) {
        session.alert(severity, AlertCategory.CATEGORY_4, 0x80000BAD, "controller 0: logical drive 3 offline");
        assertEquals(new Logged(priority, "80000BAD", 4, "controller 0: logical drive 3 offline"), next());
    }

    @ParameterizedTest
    @EnumSource(AlertCategory.class)
    void eachCategoryIsWrittenAsItsNumber(AlertCategory category) {
        session.alert(AlertSeverity.WARNING, category, 2002, "category " + category.number());
        assertEquals(new Logged(12, "000007D2", category.number(), "category " + category.number()), next());
        assertEquals(category, AlertCategory.ofBits(category.bits()));
    }

    /**
     * The rule, probed through the writer with an event record of the library's kind: single bits,
     * bits together (0x40 first, then the lowest), the two whole values, bits of the high byte.
     */
    @ParameterizedTest(name = "categoryBits {0}")
    @CsvSource({"0x0001, 1", "0x0002, 2", "0x0004, 3", "0x0008, 4", "0x0010, 5", "0x0020, 6", "0x0040, 7",
            "0x0080, 8", "0x0000, 9", "0x0100, 9", "0xFF00, 9", "0xFFFF, 9", "0x00F0, 10", "0x0003, 1",
            "0x0041, 7", "0x00F1, 7", "0x00C0, 7", "0x0018, 4", "0x0030, 5", "0x01F0, 7", "0x00FF, 7"})
    void aRecordsCategoryBitsGiveTheCategoryOfTheRule(String bits, int category) {
        int categoryBits = Integer.decode(bits);
        session.alert(AlertSeverity.ERROR, eventRecord(0x80000BAD, categoryBits), "bits " + bits);
        assertEquals(category, next().category());
        assertEquals(category, AlertCategory.ofBits(categoryBits).number());
    }

    /** Each row of the guide's table holds against the plug-in. */
    @Test
    void theGuidesCategoryTableIsThePluginsRule() throws IOException {
        Path guide = Path.of(JvmTestSupport.property("quarndex.test.sourceDir")).resolve("docs/java.md");
        List<String> rows = new ArrayList<>();
        for (String line : Files.readAllLines(guide, StandardCharsets.UTF_8)) {
            Matcher row = GUIDE_ROW.matcher(line);
            if (row.matches()) {
                int categoryBits = Integer.decode(row.group(1));
                session.alert(AlertSeverity.INFORMATION, eventRecord(1, categoryBits), "row " + row.group(1));
                rows.add(row.group(1) + " " + row.group(2) + " " + next().category());
            }
        }
        assertTrue(rows.size() >= 10, "the guide's category table has " + rows.size() + " rows: " + rows);
        for (String row : rows) {
            String[] fields = row.split(" ");
            assertEquals(fields[1], fields[2], "the guide says categoryBits " + fields[0] + " gives " + fields[1]);
        }
    }

    /** A record the writer would not read is refused before the plug-in, which writes nothing. */
    @Test
    void aRecordTooShortForTheFieldsIsRefused() {
        IllegalArgumentException refused = assertThrows(IllegalArgumentException.class,
                () -> session.alert(AlertSeverity.ERROR, new byte[25], "short"));
        assertTrue(refused.getMessage().contains("26 bytes are read"), refused.getMessage());
        session.alert(AlertSeverity.INFORMATION, AlertCategory.CATEGORY_1, 1, "after the refusal");
        assertEquals("after the refusal", next().text(), "the refused alert wrote a record");
    }
}
