package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.DcmdFrame;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl.Record;
import plugins.support.SimulatorControl.Snapshot;
import plugins.support.SnapshotEntry;

/**
 * Every kind of storage command through processNativeCommand against the simulator: host
 * information, an ordinary command, direct commands (one with the snapshot-creation opcode), the
 * snapshot request, the byte-0 rule, and the arrays that are refused. Under -Xcheck:jni the array
 * elements are a guarded copy, so a byte written outside an array ends the run with a fatal JNI
 * error that run_jvm_test.sh reports. (Event registration is CommandTest's.)
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class StorageCommandsTest {
    @RegisterExtension
    static final CommandSession session = new CommandSession();

    private static final Pattern OS_TEXT = Pattern.compile(" {20}(Linux|Microsoft Windows) Ver: \\d+\\.0 Rev \\d+ Bld \\d+ .*\n");
    private static final Pattern PROCESSOR_TEXT = Pattern.compile(" {20}x86 Family \\d+ Model \\d+\n");
    private static final Pattern MEMORY_TEXT = Pattern.compile(" {20}\\d+ MB\n");

    private static void assertZeroBehindText(byte[] array, int field, int size, String text) {
        for (int i = field + text.length(); i < field + size; i++) {
            assertEquals(0, array[i], "byte " + i + " behind the text of the field at " + field);
        }
    }

    // ---- host information ----------------------------------------------------------------------

    @Test
    void hostInformationIsAnsweredWithoutTheLibraryAndLeavesTheResultWord() {
        NativeCommandBuffer command = NativeCommandBuffer.hostInformation().setResultWord(0x5A5A5A5A);
        Arrays.fill(command.array(), NativeCommandBuffer.DATA, command.length(), (byte) 0x77);

        session.send(command);

        assertEquals(0x5A5A5A5A, command.resultWord(), "the result word is not written");
        assertNotEquals(0, command.pData(), "pData is patched");
        assertEquals(0, session.simulator.recordCount(), "the library was not called");
        String os = command.osText();
        String processor = command.processorText();
        String memory = command.memoryText();
        assertTrue(OS_TEXT.matcher(os).matches(), os);
        assertTrue(PROCESSOR_TEXT.matcher(processor).matches(), processor);
        assertTrue(MEMORY_TEXT.matcher(memory).matches(), memory);
        assertZeroBehindText(command.array(), NativeCommandBuffer.OS_TEXT, NativeCommandBuffer.OS_TEXT_SIZE, os);
        assertZeroBehindText(command.array(), NativeCommandBuffer.PROCESSOR_TEXT,
                NativeCommandBuffer.PROCESSOR_TEXT_SIZE, processor);
        assertZeroBehindText(command.array(), NativeCommandBuffer.MEMORY_TEXT, NativeCommandBuffer.MEMORY_TEXT_SIZE,
                memory);
    }

    // ---- ordinary command -------------------------------------------------------------------------

    @Test
    void logicalDriveInformationComesBackInTheDataArea() {
        NativeCommandBuffer command = session.send(NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, 384).setCtrlId(0).setTargetId(3));
        assertEquals(0, command.resultWord());
        assertEquals(3, command.dataByte(0));
        assertEquals(103, command.dataU16(2), "the simulator's default sequence number");
        Record received = session.simulator.record(0);
        assertEquals(command.pData(), received.pData(), "bytes 36-39 hold the address of byte 44");
        assertEquals(command.addressOfArrayByte(NativeCommandBuffer.DATA), received.pData());
    }

    @Test
    void invalidControllerReachesJavaAs0A800000() {
        NativeCommandBuffer command = session.send(NativeCommandBuffer.command(NativeCommandBuffer.CMD_TYPE_LD,
                NativeCommandBuffer.CMD_LD_INFO, 384).setCtrlId(5).setTargetId(3));
        assertArrayEquals(new byte[] {0x0A, (byte) 0x80, 0x00, 0x00}, Arrays.copyOf(command.array(), 4));
    }

    // ---- direct commands --------------------------------------------------------------------------

    @Test
    void directCommandGetsDataSize32AndItsTransferBufferBehindTheFrame() {
        session.simulator.configure("result.6.3=32778\n");
        int opcode = 0x02010000;
        // dataSize 999 would fail the 44 + dataSize rule for this 92-byte array; a direct command
        // is held to 76 + xferLength only, and its dataSize becomes 32.
        NativeCommandBuffer command = session.send(NativeCommandBuffer.directCommand(opcode, 16).setDataSize(999));

        assertArrayEquals(new byte[] {0x0A, (byte) 0x80, 0x00, 0x00}, Arrays.copyOf(command.array(), 4));
        assertEquals(32, command.dataSize());
        assertEquals(command.addressOfArrayByte(NativeCommandBuffer.XFER_DATA), command.pXferData(),
                "bytes 72-75 hold the address of byte 76");
        byte[] answer = new byte[16];
        for (int i = 0; i < answer.length; i++) {
            answer[i] = (byte) (opcode + i);
        }
        assertArrayEquals(answer, command.xferData(0, 16), "the simulator's answer lands behind the frame");
        Record received = session.simulator.record(0);
        assertEquals(32, received.dataSize());
        assertEquals(command.pData(), received.pData());
        assertEquals(command.pXferData(), LittleEndian.i32(received.data(), 28));
    }

    @Test
    void directSnapshotCreationFromJavaReachesTheController() {
        byte[] entry = new byte[72];
        entry[0] = 3;
        LittleEndian.putU16(entry, 2, 103);
        byte[] name = "JAVA_SNAP_3".getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(name, 0, entry, 12, name.length);
        byte[] written = new byte[72];
        new SnapshotEntry(3, 103, "JAVA_SNAP_3").write(written, 0);
        assertArrayEquals(entry, written, "SnapshotEntry lays the entry out as the plug-in does");
        NativeCommandBuffer command = NativeCommandBuffer.directCommand(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, 72)
                .setXferFlags(3).setMbox(0, 1).setXferData(0, entry);

        session.send(command);

        assertEquals(0, command.resultWord(), NativeCommandBuffer.resultText(command.resultWord()));
        assertEquals(List.of(new Snapshot(0, 3, 103, "JAVA_SNAP_3")), session.simulator.snapshots());
    }

    // ---- snapshot request ---------------------------------------------------------------------------

    @Test
    void snapshotRequestNamesEachDriveAfterTheControllerClockAndLeavesTheArray() {
        session.simulator.configure("clock=7:8:9\n");
        NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(0, 1, 2, 5);
        byte[] before = request.array().clone();

        session.send(request);

        assertArrayEquals(before, request.array(), "the array comes back unchanged");
        assertEquals(List.of(new Snapshot(0, 1, 101, "VD_1_7:8:9"), new Snapshot(0, 2, 102, "VD_2_7:8:9"),
                new Snapshot(0, 5, 105, "VD_5_7:8:9")), session.simulator.snapshots());
        List<Record> records = session.simulator.records();
        assertEquals(7, records.size(), records.toString());
        for (int i = 0; i < 6; i += 2) {
            assertEquals(NativeCommandBuffer.CMD_TYPE_LD, records.get(i).cmdType());
            assertEquals(NativeCommandBuffer.OPCODE_CTRL_TIME, LittleEndian.i32(records.get(i + 1).data(), 4));
        }
        byte[] frame = records.get(6).data();
        assertEquals(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, LittleEndian.i32(frame, 4));
        assertEquals(216, LittleEndian.i32(frame, 0), "xferLength");
        assertEquals(3, LittleEndian.u8(frame, 16), "entries in mailbox byte 0");
        // The same read through the helpers an application uses.
        DcmdFrame creation = records.get(6).dcmdFrame();
        assertEquals(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, creation.opcode());
        assertEquals(216, creation.xferLength());
        assertEquals(3, creation.mbox()[0]);
        assertTrue(creation.toString().contains("opcode=0x030F0300"), creation.toString());
        assertEquals(List.of(new SnapshotEntry(1, 101, "VD_1_7:8:9"), new SnapshotEntry(2, 102, "VD_2_7:8:9"),
                new SnapshotEntry(5, 105, "VD_5_7:8:9")), records.get(6).snapshotEntries());
    }

    static Stream<Arguments> snapshotRequestsThatCreateNothing() {
        return Stream.of(
                Arguments.of("unknown target", "", NativeCommandBuffer.snapshotRequest(0, 1, 20), 3),
                Arguments.of("unknown controller", "", NativeCommandBuffer.snapshotRequest(4, 1), 1),
                Arguments.of("no space on the snapshot drive", "result.snapshot=91\n",
                        NativeCommandBuffer.snapshotRequest(0, 1, 2), 5),
                Arguments.of("sequence number out of sync", "result.snapshot=4\n", NativeCommandBuffer.snapshotRequest(0, 1), 3),
                Arguments.of("no drives", "", NativeCommandBuffer.snapshotRequest(0), 1),
                Arguments.of("negative count", "", NativeCommandBuffer.snapshotRequest(0, (short) -1, 1, 2), 1));
    }

    /** The outcome is printed only: the array is unchanged whatever the controller answered. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("snapshotRequestsThatCreateNothing")
    void aSnapshotRequestThatCreatesNothingStillLeavesTheArray(String name, String scenario,
            NativeCommandBuffer request, int libraryCalls) {
        session.simulator.configure(scenario);
        byte[] before = request.array().clone();
        session.send(request);
        assertArrayEquals(before, request.array());
        assertEquals(List.of(), session.simulator.snapshots());
        assertEquals(libraryCalls, session.simulator.recordCount(), session.simulator.records().toString());
    }

    @Test
    void aTargetIdAbove127IsNamedUnsigned() {
        session.simulator.configure("ld.0.200=7\nclock=23:59:58\n");
        session.send(NativeCommandBuffer.snapshotRequest(0, 200));
        assertEquals(List.of(new Snapshot(0, 200, 7, "VD_200_23:59:58")), session.simulator.snapshots());
    }

    @Test
    void aCountAbove64IsCutTo64Drives() {
        StringBuilder drives = new StringBuilder();
        int[] ids = new int[64];
        for (int i = 0; i < 64; i++) {
            ids[i] = 100 + i;
            drives.append("ld.0.").append(100 + i).append('=').append(i).append('\n');
        }
        session.simulator.configure(drives.toString());
        session.send(NativeCommandBuffer.snapshotRequest(0, (short) 300, ids));
        List<Snapshot> created = session.simulator.snapshots();
        assertEquals(64, created.size());
        assertEquals(163, created.get(63).targetId());
    }

    // ---- the byte-0 rule ----------------------------------------------------------------------------

    @Test
    void anArrayWhoseFirstByteIs77IsASnapshotRequest() {
        session.simulator.configure("result.9.7=0x14D\n");
        NativeCommandBuffer command = session.send(NativeCommandBuffer.command(9, 7, 40));
        assertEquals(77, command.array()[0], "the result's lowest byte is 77");
        byte[] before = command.array().clone();

        // Sent again, bytes 65-66 (0: no drives) make it a snapshot request with no entries.
        session.send(command);

        assertArrayEquals(before, command.array(), "taken as a snapshot request, it is not written");
        List<Record> records = session.simulator.records();
        assertEquals(2, records.size(), records.toString());
        assertEquals(9, records.get(0).cmdType());
        assertEquals(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, LittleEndian.i32(records.get(1).data(), 4));
        assertEquals(0, LittleEndian.i32(records.get(1).data(), 0), "xferLength");
    }

    // ---- refusals -------------------------------------------------------------------------------------

    static Stream<Arguments> refusedArrays() {
        return Stream.of(
                Arguments.of("direct command without its whole frame",
                        NativeCommandBuffer.directCommand(0x02010000, 0).withLength(75),
                        NativeCommandBuffer.RESULT_DIRECT_COMMAND_TOO_SHORT),
                Arguments.of("direct command shorter than its xferLength",
                        NativeCommandBuffer.directCommand(0x02010000, 16).withLength(76 + 15),
                        NativeCommandBuffer.RESULT_DIRECT_COMMAND_TOO_SHORT),
                Arguments.of("direct command xferLength near 4 GB",
                        NativeCommandBuffer.directCommand(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, 16).setXferLength(-1),
                        NativeCommandBuffer.RESULT_DIRECT_COMMAND_TOO_SHORT),
                Arguments.of("host information shorter than 364 bytes",
                        NativeCommandBuffer.hostInformation().withLength(363),
                        NativeCommandBuffer.RESULT_HOST_INFO_TOO_SHORT),
                Arguments.of("snapshot request shorter than 71 bytes",
                        NativeCommandBuffer.snapshotRequest(0, 1, 2).withLength(70), null),
                Arguments.of("snapshot marker alone", NativeCommandBuffer.wrap(new byte[] {77}), null));
    }

    /**
     * The library is not called, the result word holds the refusal where the array has one (a
     * snapshot request has none), and nothing else in the array changes.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedArrays")
    void anArrayTooShortForItsCommandIsRefused(String name, NativeCommandBuffer command, Integer refusal) {
        session.sendRefused(command, refusal);
        assertEquals(List.of(), session.simulator.snapshots());
    }

    // ---- after exit -----------------------------------------------------------------------------------

    @Test
    @Order(Integer.MAX_VALUE)
    void afterExitASnapshotRequestSendsNothingAndHostInformationIsStillAnswered() {
        assertTrue(session.exit());
        NativeCommandBuffer request = NativeCommandBuffer.snapshotRequest(0, 1, 2);
        byte[] before = request.array().clone();
        session.send(request);
        assertArrayEquals(before, request.array());

        NativeCommandBuffer hostInformation = session.send(NativeCommandBuffer.hostInformation());
        assertTrue(OS_TEXT.matcher(hostInformation.osText()).matches(), hostInformation.osText());
        assertEquals(0, hostInformation.resultWord());
    }
}
