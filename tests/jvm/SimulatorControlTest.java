package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.function.Consumer;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import plugins.support.LittleEndian;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

// named-objects: none
/**
 * The control helpers put each named field at its place in the command the simulator reads, and
 * refuse a request that lacks a field before anything is sent. Each command is caught on its way
 * out and answered with success; the plug-in is not loaded here.
 */
class SimulatorControlTest {
    private final List<byte[]> sent = new ArrayList<>();
    private final SimulatorControl simulator = new SimulatorControl(command -> sent.add(command.clone()));

    static Stream<Arguments> raisings() {
        return Stream.of(
                Arguments.of("every field",
                        RaiseEvents.threads(4).eventsPerThread(100).eventLength(48).eventId(7).categoryBits(0x0012),
                        "04 00 00 00 64 00 00 00 30 00 00 00 07 00 00 00 12 00 00 00"),
                Arguments.of("the fields in another order",
                        RaiseEvents.threads(4).categoryBits(0x0012).eventId(7).eventLength(48).eventsPerThread(100),
                        "04 00 00 00 64 00 00 00 30 00 00 00 07 00 00 00 12 00 00 00"),
                Arguments.of("an event id with its top bit set, no category",
                        RaiseEvents.threads(1).eventsPerThread(1).eventLength(32).eventId(0x80000BAD),
                        "01 00 00 00 01 00 00 00 20 00 00 00 AD 0B 00 80 00 00 00 00"),
                Arguments.of("no data, the shortest record",
                        RaiseEvents.threads(2).eventsPerThread(3).withNoData(),
                        "02 00 00 00 03 00 00 00 1A 00 00 00 00 00 00 00 00 00 01 00"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("raisings")
    void eachFieldGoesToItsPlace(String name, RaiseEvents request, String wire) {
        simulator.raiseEvents(request);
        assertEquals(1, sent.size());
        NativeCommandBuffer command = NativeCommandBuffer.wrap(sent.get(0));
        assertEquals(SimulatorControl.CONTROL_COMMAND_TYPE, command.cmdType());
        assertEquals(SimulatorControl.RAISE_EVENTS, command.cmd());
        assertEquals(20, command.dataSize());
        assertEquals(wire, LittleEndian.hex(command.data(0, 20), 0, 20));
    }

    static Stream<Arguments> refusals() {
        return Stream.of(
                Arguments.of("no events per thread", IllegalStateException.class,
                        raising(() -> RaiseEvents.threads(1).eventLength(48)),
                        "RaiseEvents: eventsPerThread was not given"),
                Arguments.of("no event length", IllegalStateException.class,
                        raising(() -> RaiseEvents.threads(1).eventsPerThread(2)),
                        "RaiseEvents: eventLength was not given"),
                Arguments.of("negative threads", IllegalArgumentException.class,
                        raising(() -> RaiseEvents.threads(-1)), "threads -1 is negative"),
                Arguments.of("negative events per thread", IllegalArgumentException.class,
                        raising(() -> RaiseEvents.threads(1).eventsPerThread(-2)), "eventsPerThread -2 is negative"),
                Arguments.of("negative event length", IllegalArgumentException.class,
                        raising(() -> RaiseEvents.threads(1).eventLength(-3)), "eventLength -3 is negative"),
                Arguments.of("category bits past 16 bits", IllegalArgumentException.class,
                        raising(() -> RaiseEvents.threads(1).categoryBits(0x10000)),
                        "categoryBits 65536 does not fit 16 bits"));
    }

    /** Makes the request and raises it. */
    private static Consumer<SimulatorControl> raising(Supplier<RaiseEvents> request) {
        return simulator -> simulator.raiseEvents(request.get());
    }

    /** A request is refused where it is made or, when a field is missing, before it is sent. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusals")
    void anIncompleteOrImpossibleRequestIsRefused(String name, Class<? extends RuntimeException> type,
            Consumer<SimulatorControl> attempt, String message) {
        RuntimeException refusal = assertThrows(type, () -> attempt.accept(simulator));
        assertEquals(message, refusal.getMessage());
        assertEquals(0, sent.size(), "nothing was sent");
    }

    /** Event ids read as the event log writes them: all 32 bits, unsigned, in hexadecimal. */
    @ParameterizedTest
    @CsvSource({"0x80000BAD, 0x80000BAD", "7, 0x00000007", "0xFFFFFFFF, 0xFFFFFFFF"})
    void eventIdsAreShownAsUnsignedHex(String eventId, String shown) {
        int id = Integer.parseUnsignedInt(eventId.replaceFirst("^0x", ""), eventId.startsWith("0x") ? 16 : 10);
        byte[] event = SimulatorControl.Event.expected(1, 2, 3, id, 0x0008, 32);
        assertEquals("serial 3 from thread 1 (#2), event id " + shown + ", category 0x0008, 32 bytes",
                SimulatorControl.Event.describe(event));
        assertTrue(RaiseEvents.threads(1).eventId(id).toString().contains("eventId=" + shown),
                RaiseEvents.threads(1).eventId(id).toString());
    }
}
