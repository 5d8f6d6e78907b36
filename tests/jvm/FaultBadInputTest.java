package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * Bad input on the native methods that the other classes leave out: a null or nearly empty
 * command array, a registration whose dataSize runs past its array, empty event records for the
 * log methods, a null event buffer for the delivery loop, and the version asked for after exit.
 * Each gets a console line or a result code; under -Xcheck:jni a byte written outside an array
 * would end the run with a fatal JNI error. (The arrays one byte short of each limit are
 * CommandTest's, StorageCommandsTest's and EventLogTest's.)
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class FaultBadInputTest {
    @RegisterExtension
    static final CommandSession session = new CommandSession();

    private static String console(Runnable action) {
        return ConsoleCapture.of(session.plugin, action);
    }

    private static String headerRefusal(int length) {
        return "processNativeCommand: refused a command array of " + length
                + " bytes, shorter than the 44-byte header; result 0xE0510002\n";
    }

    @Test
    void aNullCommandArrayAnswersFalseAndSaysSo() {
        boolean[] answer = new boolean[1];
        assertEquals("processNativeCommand: the command array could not be obtained (null)\n",
                console(() -> answer[0] = session.plugin.processNativeCommand(null)));
        assertFalse(answer[0]);
        assertEquals(0, session.simulator.recordCount());
    }

    static Stream<Arguments> nearlyEmptyArrays() {
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        return Stream.of(
                Arguments.of("empty", NativeCommandBuffer.ofLength(0), null, headerRefusal(0)),
                Arguments.of("one byte", NativeCommandBuffer.wrap(new byte[] {9}), null, headerRefusal(1)),
                Arguments.of("the result word alone", NativeCommandBuffer.ofLength(4),
                        NativeCommandBuffer.RESULT_COMMAND_TOO_SHORT, headerRefusal(4)),
                // The block fits, but the library would be handed one byte more than the array has.
                Arguments.of("registration whose dataSize runs one byte past the array",
                        registration.setDataSize(registration.length() - NativeCommandBuffer.DATA + 1),
                        NativeCommandBuffer.RESULT_COMMAND_TOO_SHORT,
                        "processNativeCommand: refused a command array of 820 bytes, shorter than 44 bytes plus "
                                + "its dataSize 777; result 0xE0510002\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("nearlyEmptyArrays")
    void anArrayTooShortToReadIsRefusedWithALine(String name, NativeCommandBuffer command, Integer refusal,
            String line) {
        assertEquals(line, console(() -> session.sendRefused(command, refusal)));
    }

    /** An empty event record: systemLogWin says it is short, the other two read nothing. */
    @Test
    void emptyEventRecordsAreNeverRead() {
        byte[] empty = new byte[0];
        assertEquals("Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \u0001"
                        + "Received a short event record for system log: 0 bytes, 26 needed\n",
                console(() -> session.plugin.systemLogWin(empty, "alert", 1)));
        assertEquals("Severity U32 -> 2Severity U8 -> \u0002",
                console(() -> session.plugin.systemLogLin(empty, "alert", 2)));
        assertEquals("", console(() -> session.plugin.systemLogSolaris(empty, "", 0L)));
    }

    /**
     * A null event buffer: the loop runs with a length of 0 and hands pluginCallback null for
     * each event; every library thread gets 1.
     */
    @Test
    @Order(Integer.MAX_VALUE - 1)
    void aNullEventBufferStillLetsEveryEventGo() {
        NativeCommandBuffer registration = session.send(NativeCommandBuffer.eventRegistration(40));
        assertEquals(0, registration.resultWord());
        AtomicInteger nulls = new AtomicInteger();
        AtomicInteger others = new AtomicInteger();
        session.plugin.setEventListener(event -> (event == null ? nulls : others).incrementAndGet());
        Thread delivery = JvmTestSupport.startDelivery(session.plugin, null);

        EventStatus before = session.simulator.eventStatus();
        session.simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(10).eventLength(64).eventId(21));
        EventChecks.awaitEventsDone(session.simulator);
        assertEquals(new EventStatus(20, 20, 20, 0), EventChecks.since(before, session.simulator.eventStatus()));
        assertEquals(20, nulls.get());
        assertEquals(0, others.get());

        session.plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
    }

    /** After exit the version query calls nothing and answers the failure text. */
    @Test
    @Order(Integer.MAX_VALUE)
    void theVersionAfterExitIsTheFailureText() {
        assertTrue(session.exit());
        assertEquals("1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.",
                session.plugin.getVersion());
    }
}
