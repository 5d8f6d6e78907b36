package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;

// named-objects: none
/**
 * The builders lay their commands out at the array bytes the plug-in reads: each case names a
 * byte range and the bytes it must hold. The plug-in is not loaded here.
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
}
