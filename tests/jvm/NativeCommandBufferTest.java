package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.stream.Stream;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;

// named-objects: none
/**
 * The builders lay their commands out at the array bytes the plug-in reads: each case names a
 * byte range and the bytes it must hold. They refuse what no array can hold. The plug-in is not
 * loaded here.
 */
class NativeCommandBufferTest {
    static Stream<Arguments> layouts() {
        return Stream.of(
                Arguments.of("event registration, block at 40",
                        NativeCommandBuffer.eventRegistration(40), 820,
                        new int[] {4, 6, 20, 24, 32, 36},
                        new String[] {"00 01", "28 00 00 00", "08 03 00 00"}),
                Arguments.of("event registration, block at 100",
                        NativeCommandBuffer.eventRegistration(100), 880,
                        new int[] {20, 24, 32, 36},
                        new String[] {"64 00 00 00", "44 03 00 00"}),
                Arguments.of("ordinary command with fields",
                        NativeCommandBuffer.command(3, 0, 384).setCtrlId(0x01020304).setTargetId(200).setCmdParam(1),
                        428,
                        new int[] {4, 15, 32, 36},
                        new String[] {"03 00 01 00 04 03 02 01 00 00 C8", "80 01 00 00"}),
                Arguments.of("direct command for snapshot creation of 3 drives",
                        NativeCommandBuffer.directCommand(NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE, 216)
                                .setXferFlags(3).setMbox(0, 3),
                        292,
                        new int[] {4, 6, 32, 36, 44, 61},
                        new String[] {"06 03", "20 00 00 00", "D8 00 00 00 00 03 0F 03 00 00 00 00 03 00 00 00 03"}),
                Arguments.of("host information",
                        NativeCommandBuffer.hostInformation(), 364,
                        new int[] {4, 6, 32, 36},
                        new String[] {"01 3C", "40 01 00 00"}),
                Arguments.of("snapshot request for targets 5 and 9",
                        NativeCommandBuffer.snapshotRequest(0x01020304, 5, 9), 71,
                        new int[] {0, 3, 64, 71},
                        new String[] {"4D 05 09", "00 02 00 04 03 02 01"}),
                Arguments.of("snapshot request with a negative count",
                        NativeCommandBuffer.snapshotRequest(0, (short) -1), 71,
                        new int[] {65, 67},
                        new String[] {"FF FF"}));
    }

    /** {@code ranges} holds start and end pairs, {@code bytes} what each range must hold. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("layouts")
    void buildersPutEveryFieldAtItsArrayByte(String name, NativeCommandBuffer command, int length, int[] ranges,
            String[] bytes) {
        assertEquals(length, command.length(), "array length");
        for (int i = 0; i < bytes.length; i++) {
            int start = ranges[2 * i];
            int end = ranges[2 * i + 1];
            assertEquals(bytes[i], LittleEndian.hex(command.array(), start, end - start),
                    "array bytes " + start + "-" + (end - 1));
        }
    }

    private static final int ORDINARY_TYPE = 9;
    private static final int ORDINARY_CMD = 7;

    static Stream<Arguments> refusals() {
        NativeCommandBuffer fourDataBytes = NativeCommandBuffer.command(ORDINARY_TYPE, ORDINARY_CMD, 4);
        NativeCommandBuffer eightXferBytes = NativeCommandBuffer.directCommand(0x02010000, 8);
        SimulatorControl simulator = new SimulatorControl(command -> {
            throw new AssertionError("a refused control command was sent");
        });
        String overPacket = "lays the registration block over the packet: the block starts in the data area, "
                + "at packet byte 40 (array byte 44) or beyond";
        String tooLong = "makes the array longer than 2147483647 bytes";
        return Stream.of(
                Arguments.of("registration block at packet byte 0",
                        (Executable) () -> NativeCommandBuffer.eventRegistration(0), "block offset 0 " + overPacket),
                Arguments.of("registration block over the reserved bytes",
                        (Executable) () -> NativeCommandBuffer.eventRegistration(39), "block offset 39 " + overPacket),
                Arguments.of("negative registration offset",
                        (Executable) () -> NativeCommandBuffer.eventRegistration(-1), "block offset -1 " + overPacket),
                Arguments.of("registration block ending past the longest array",
                        (Executable) () -> NativeCommandBuffer.eventRegistration(Integer.MAX_VALUE - 779),
                        "block offset 2147482868 " + tooLong),
                Arguments.of("negative dataSize",
                        (Executable) () -> NativeCommandBuffer.command(ORDINARY_TYPE, ORDINARY_CMD, -1),
                        "dataSize -1 is negative"),
                Arguments.of("dataSize past the longest array",
                        (Executable) () -> NativeCommandBuffer.command(ORDINARY_TYPE, ORDINARY_CMD, Integer.MAX_VALUE),
                        "dataSize 2147483647 " + tooLong),
                Arguments.of("negative xferLength",
                        (Executable) () -> NativeCommandBuffer.directCommand(0x02010000, -8),
                        "xferLength -8 is negative"),
                Arguments.of("negative array length",
                        (Executable) () -> NativeCommandBuffer.ofLength(-1), "array length -1 is negative"),
                Arguments.of("negative copy length",
                        (Executable) () -> fourDataBytes.withLength(-1), "array length -1 is negative"),
                Arguments.of("data read past the data area",
                        (Executable) () -> fourDataBytes.data(0, 5),
                        "5 bytes at data area offset 0 pass the end of the data area, which holds 4 bytes"),
                Arguments.of("data written past the data area",
                        (Executable) () -> fourDataBytes.setData(2, new byte[3]),
                        "3 bytes at data area offset 2 pass the end of the data area, which holds 4 bytes"),
                Arguments.of("negative data length",
                        (Executable) () -> fourDataBytes.data(0, -1), "neither may be negative"),
                Arguments.of("negative data offset",
                        (Executable) () -> fourDataBytes.data(-4, 4), "neither may be negative"),
                Arguments.of("transfer data read past its end",
                        (Executable) () -> eightXferBytes.xferData(4, 5),
                        "5 bytes at transfer data offset 4 pass the end of the transfer data, which holds 8 bytes"),
                Arguments.of("control data larger than its data area",
                        (Executable) () -> simulator.send(SimulatorControl.WAIT_EVENTS, new byte[8], 4),
                        "8 bytes at data area offset 0 pass the end of the data area, which holds 4 bytes"));
    }

    /** A size or offset the array cannot hold is refused where it is given, naming the rule. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void whatTheArrayCannotHoldIsRefused(String name, Executable build, String rule) {
        IllegalArgumentException refusal = assertThrows(IllegalArgumentException.class, build);
        assertTrue(refusal.getMessage().contains(rule), refusal.getMessage());
    }
}
