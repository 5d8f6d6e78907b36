package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.function.Supplier;
import java.util.regex.Pattern;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl.Snapshot;

/**
 * Every result code the simulator can be made to answer, for every kind of command that goes
 * through processNativeCommand. A command from Java gets the code in its result word unchanged,
 * whatever it means; the snapshot request, which the plug-in runs itself, prints the text that
 * belongs to each code. (The lifecycle commands' codes are FaultProcessesTest's.)
 */
class FaultResultCodesTest {
    @RegisterExtension
    static final CommandSession session = new CommandSession();

    // The codes the plug-in tells apart somewhere, and two it does not.
    private static final int[] CODES = {3, 4, 12, 91, 0x800A, -1, 0x7FFFFFFF};
    // Any of the texts by which the plug-in interprets a code.
    private static final Pattern INTERPRETATION = Pattern.compile(
            "ProcessLibCommandCall|not enabled|out of sync|invalid|No space|Invalid controller");
    private static final String REQUEST_LINE = "\n After SChedule Expiry Inside Native Command\n";

    private static String console(Runnable action) {
        return ConsoleCapture.of(session.plugin, action);
    }

    static Stream<Arguments> javaCommandsAndCodes() {
        // name, the scenario key of its answer, a fresh command
        List<Arguments> kinds = List.of(
                Arguments.of("ordinary command", "result.9.7",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.command(9, 7, 4)),
                Arguments.of("logical-drive information", "result.3.0",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.command(
                                NativeCommandBuffer.CMD_TYPE_LD, NativeCommandBuffer.CMD_LD_INFO, 384).setTargetId(1)),
                Arguments.of("event registration", "result.register",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.eventRegistration(40)),
                Arguments.of("direct command", "result.6.3",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.directCommand(0x02010000, 8)),
                Arguments.of("direct controller time", "result.ctrltime",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.directCommand(
                                NativeCommandBuffer.OPCODE_CTRL_TIME, 8).setXferFlags(2)),
                Arguments.of("direct snapshot creation", "result.snapshot",
                        (Supplier<NativeCommandBuffer>) () -> NativeCommandBuffer.directCommand(
                                NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, 0).setXferFlags(3)));
        return kinds.stream().flatMap(kind -> IntStream.of(CODES).mapToObj(code -> Arguments.of(
                kind.get()[0], kind.get()[1], kind.get()[2], code)));
    }

    /**
     * The code reaches the result word as the library answered it, and the console interprets
     * nothing: only a direct command prints its opcode line (and the flush before a creation).
     */
    @ParameterizedTest(name = "{0}, code {3}")
    @MethodSource("javaCommandsAndCodes")
    void aJavaCommandGetsTheCodeUnchanged(String name, String key, Supplier<NativeCommandBuffer> command,
            int code) {
        session.simulator.configure(key + "=" + code + "\n");
        NativeCommandBuffer sent = command.get().setResultWord(0x5A5A5A5A);

        String console = console(() -> session.send(sent));

        assertEquals(code, sent.resultWord(), NativeCommandBuffer.resultText(sent.resultWord()));
        assertEquals(1, session.simulator.recordCount(), "the library answered");
        assertFalse(INTERPRETATION.matcher(console).find(), console);
        if (sent.cmdType() == NativeCommandBuffer.CMD_TYPE_DIRECT) {
            assertTrue(console.startsWith("The dcmd opcode is " + sent.opcode() + "\n"), console);
        } else {
            assertEquals("", console);
        }
    }

    static Stream<Arguments> failedDriveQueries() {
        String invalidTarget = "\nTarget ID/Logical Drive ID is invalid\n";
        String ldFailed = "\nGetLDInfo : ProcessLibCommandCall failed ;  rval = 0x%s\n";
        return Stream.of(
                Arguments.of("no such drive", "", 0, 20, invalidTarget, "C"),
                Arguments.of("code 12", "result.3.0=12\n", 0, 1, invalidTarget, "C"),
                Arguments.of("no such controller", "", 4, 1, "\nInvalid controller\n", "800A"),
                Arguments.of("code 0x800A", "result.3.0=0x800A\n", 0, 1, "\nInvalid controller\n", "800A"),
                Arguments.of("code 3", "result.3.0=3\n", 0, 1, String.format(ldFailed, "3"), "3"),
                Arguments.of("code 91", "result.3.0=91\n", 0, 1, String.format(ldFailed, "5B"), "5B"),
                Arguments.of("code -1", "result.3.0=-1\n", 0, 1, String.format(ldFailed, "FFFFFFFF"), "FFFFFFFF"));
    }

    /**
     * A logical-drive query that fails prints its code's text and ends the request: no flush, no
     * creation command, and the array comes back unchanged.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("failedDriveQueries")
    void aFailedDriveQueryEndsTheRequest(String name, String scenario, int ctrlId, int target, String text,
            String hex) {
        session.simulator.configure(scenario);
        NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(ctrlId, target);
        byte[] before = request.array().clone();

        String console = console(() -> session.send(request));

        assertEquals(REQUEST_LINE + "After assigning the targetID is " + target + "\n" + text
                + "GetLDSequenceNumber failed or Invalid LD: rval = 0x" + hex + "\n", console);
        assertEquals(1, session.simulator.recordCount(), "only the drive was queried");
        assertArrayEquals(before, request.array());
    }

    static Stream<Arguments> creationOutcomes() {
        String success = "SnapshotCreatePIT : ProcessLibCommandCall successful\n";
        List<Snapshot> created = List.of(new Snapshot(0, 1, 101, "VD_1_12:34:56"));
        return Stream.of(
                Arguments.of("created", "", "", success, created),
                Arguments.of("not enabled", "result.snapshot=3\n", "", "snapshot is not enabled \n", List.of()),
                Arguments.of("out of sync", "result.snapshot=4\n", "", "sequence number is out of sync\n", List.of()),
                Arguments.of("invalid target", "result.snapshot=12\n", "", "targetId is invalid \n", List.of()),
                Arguments.of("no space", "result.snapshot=91\n", "", "No space on the snapshot VD\n", List.of()),
                Arguments.of("invalid controller", "result.snapshot=0x800A\n", "", "Invalid controller\n", List.of()),
                Arguments.of("other code", "result.snapshot=7\n", "",
                        "SnapshotCreatePIT : ProcessLibCommandCall failed; rval = 0x7\n", List.of()),
                Arguments.of("negative code", "result.snapshot=-2\n", "",
                        "SnapshotCreatePIT : ProcessLibCommandCall failed; rval = 0xFFFFFFFE\n", List.of()),
                // A failed time query does not stop the request: the name takes what the answer holds.
                Arguments.of("time query failed, answer written", "result.ctrltime=5\n",
                        "GetCtrlTime : ProcessLibCommandCall failed; rval = 0x5\n", success, created),
                Arguments.of("time query failed, nothing written", "result.ctrltime=-1\nctrltime.write=0\n",
                        "GetCtrlTime : ProcessLibCommandCall failed; rval = 0xFFFFFFFF\n", success,
                        List.of(new Snapshot(0, 1, 101, "VD_1_0:0:0"))));
    }

    /** The request prints the text of the creation's code; nothing of it reaches the array. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("creationOutcomes")
    void aSnapshotRequestPrintsWhatTheControllerAnswered(String name, String scenario, String timeText,
            String creationText, List<Snapshot> created) {
        session.simulator.configure(scenario);
        NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(0, 1);
        byte[] before = request.array().clone();

        String console = console(() -> session.send(request));

        assertTrue(console.startsWith(REQUEST_LINE + "After assigning the targetID is 1\n" + timeText
                + "\nFlushing IOs on fixed drives\n"), console);
        assertTrue(console.endsWith(creationText), console);
        assertEquals(created, session.simulator.snapshots());
        assertEquals(3, session.simulator.recordCount(), "drive, time, creation");
        assertArrayEquals(before, request.array());
    }
}
