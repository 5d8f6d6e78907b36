package jvmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;

/**
 * Ordinary commands through processNativeCommand, checked against what the simulator received.
 * Under -Xcheck:jni the array elements are a guarded copy, so a write past an array's end would
 * end the run with a fatal JNI error that run_jvm_test.sh reports.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class CommandTest {
    // A command the simulator does not know: it records it and answers result.9.7.
    private static final int TYPE = 9;
    private static final int CMD = 7;

    @RegisterExtension
    static final CommandSession session = new CommandSession();

    @Test
    void theLibraryGetsThePacketWithPDataAtTheDataArea() {
        byte[] data = new byte[16];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (0xA0 + i);
        }
        NativeCommandBuffer command = NativeCommandBuffer.command(TYPE, CMD, data.length)
                .setCmdParam(5).setCtrlId(0x01020304).setTargetId(6).setData(0, data);
        byte[] reserved = {(byte) 0xAA, (byte) 0xBB, (byte) 0xCC, (byte) 0xDD};
        System.arraycopy(reserved, 0, command.array(), NativeCommandBuffer.RESERVED, 4);

        session.send(command);

        assertEquals(1, session.simulator.recordCount());
        SimulatorControl.Record received = session.simulator.record(0);
        assertNotEquals(0, command.pData(), "pData is set");
        assertEquals(command.pData(), received.pData(), "the array's pData is the address the library got");
        assertArrayEquals(Arrays.copyOfRange(command.array(), NativeCommandBuffer.PACKET, NativeCommandBuffer.RESERVED),
                received.packet(), "the patched packet comes back into the array");
        assertEquals(TYPE, received.cmdType());
        assertEquals(CMD, received.cmd());
        assertEquals(5, received.cmdParam());
        assertEquals(0x01020304, received.ctrlId());
        assertEquals(6, received.targetId());
        assertEquals(data.length, received.dataSize());
        assertArrayEquals(data, received.data(), "the library reads the data area at pData");
        assertArrayEquals(data, command.data(0, data.length), "the data area is unchanged");
        assertArrayEquals(reserved, Arrays.copyOfRange(command.array(), 40, 44), "bytes 40-43 are left alone");
        assertEquals(0, command.resultWord());
    }

    // Far larger than any buffer on the way to the library (the hosted form moves it in parts):
    // the library reads it all and every byte comes back as it went.
    @Test
    void aLargeArrayReachesTheLibraryAndComesBackWhole() {
        int dataSize = 300_000;
        byte[] data = new byte[dataSize];
        for (int i = 0; i < dataSize; i++) {
            data[i] = (byte) (i * 131 + i / 65536);
        }
        NativeCommandBuffer command = NativeCommandBuffer.command(TYPE, CMD, dataSize).setData(0, data);

        session.send(command);

        SimulatorControl.Record received = session.simulator.record(session.simulator.recordCount() - 1);
        assertEquals(dataSize, received.dataSize());
        assertArrayEquals(Arrays.copyOf(data, received.data().length), received.data(),
                "what the library read at pData");
        assertArrayEquals(data, command.data(0, dataSize), "the data area came back unchanged");
        assertEquals(0, command.resultWord());
    }

    static Stream<Arguments> resultCodes() {
        return Stream.of(
                Arguments.of("32778", new byte[] {0x0A, (byte) 0x80, 0x00, 0x00}),
                Arguments.of("-1", new byte[] {(byte) 0xFF, (byte) 0xFF, (byte) 0xFF, (byte) 0xFF}),
                Arguments.of("0x12345678", new byte[] {0x78, 0x56, 0x34, 0x12}));
    }

    @ParameterizedTest(name = "result {0}")
    @MethodSource("resultCodes")
    void theResultWordIsLittleEndian(String code, byte[] resultWord) {
        session.simulator.configure("result." + TYPE + "." + CMD + "=" + code + "\n");
        NativeCommandBuffer command = session.send(NativeCommandBuffer.command(TYPE, CMD, 4).setResultWord(0x5A5A5A5A));
        assertArrayEquals(resultWord, Arrays.copyOf(command.array(), 4), LittleEndian.hex(command.array(), 0, 4));
    }

    @ParameterizedTest(name = "block at packet byte {0}")
    @ValueSource(ints = {40, 100})
    void anEventRegistrationCarriesTheBlockAndTheCallbackAddresses(int blockOffset) {
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(blockOffset);
        for (int i = 0; i < NativeCommandBuffer.AEN_CALLBACK; i++) {
            registration.setAenBlockByte(i, i * 7);
        }
        byte[] before = registration.array().clone();

        session.send(registration);

        int blockStart = registration.aenBlockStart();
        assertEquals(0, registration.resultWord());
        assertEquals(registration.addressOfArrayByte(blockStart), registration.aenRegistration(),
                "bytes 20-23 hold the block's address");
        assertNotEquals(0, registration.aenCallback(), "the block carries the event callback");
        assertArrayEquals(Arrays.copyOfRange(before, blockStart, blockStart + NativeCommandBuffer.AEN_CALLBACK),
                Arrays.copyOfRange(registration.array(), blockStart, blockStart + NativeCommandBuffer.AEN_CALLBACK),
                "the block's own bytes are untouched");

        SimulatorControl.Record received = session.simulator.record(0);
        assertEquals(registration.aenRegistration(), received.aenRegistration());
        int callbackInData = blockStart - NativeCommandBuffer.DATA + NativeCommandBuffer.AEN_CALLBACK;
        assertEquals(registration.aenCallback(), LittleEndian.i32(received.data(), callbackInData),
                "the library read the same callback address");
    }

    static Stream<Arguments> refusedCommands() {
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        return Stream.of(
                Arguments.of("shorter than the header", NativeCommandBuffer.ofLength(43).setCmdType(TYPE).setCmd(CMD),
                        NativeCommandBuffer.RESULT_COMMAND_TOO_SHORT),
                Arguments.of("too short for its result word", NativeCommandBuffer.ofLength(3), null),
                Arguments.of("data area shorter than dataSize",
                        NativeCommandBuffer.command(TYPE, CMD, 16).withLength(NativeCommandBuffer.DATA + 15),
                        NativeCommandBuffer.RESULT_COMMAND_TOO_SHORT),
                Arguments.of("dataSize near 4 GB", NativeCommandBuffer.command(TYPE, CMD, 16).setDataSize(-8),
                        NativeCommandBuffer.RESULT_COMMAND_TOO_SHORT),
                Arguments.of("registration block cut short", registration.withLength(registration.length() - 1),
                        NativeCommandBuffer.RESULT_AEN_BLOCK_OUTSIDE),
                Arguments.of("registration offset far outside",
                        NativeCommandBuffer.eventRegistration(40).setAenRegistration(0x7FFFFFF0),
                        NativeCommandBuffer.RESULT_AEN_BLOCK_OUTSIDE),
                Arguments.of("registration offset that wraps",
                        NativeCommandBuffer.eventRegistration(40).setAenRegistration(-4),
                        NativeCommandBuffer.RESULT_AEN_BLOCK_OUTSIDE));
    }

    /**
     * An array too short for what its packet asks is refused: the library is not called, the
     * result word (when there is one) holds the refusal, and nothing else in the array changes.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedCommands")
    void aCommandItsArrayCannotHoldIsRefused(String name, NativeCommandBuffer command, Integer refusal) {
        session.sendRefused(command, refusal);
    }

    @Test
    @Order(Integer.MAX_VALUE)
    void aCommandAfterExitIsAnsweredWithoutTheLibrary() {
        assertTrue(session.exit());
        NativeCommandBuffer command = session.send(NativeCommandBuffer.command(TYPE, CMD, 4));
        assertEquals(NativeCommandBuffer.RESULT_LIBRARY_NOT_BOUND, command.resultWord(),
                NativeCommandBuffer.resultText(command.resultWord()));
    }
}
