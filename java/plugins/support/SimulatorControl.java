package plugins.support;

import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import plugins.QuarndexPlugin;

/**
 * Steers the storage-library simulator through its control commands.
 *
 * <p>The control commands (command type 240) travel through {@code processNativeCommand} like any
 * other command, so the simulator must be bound: between a {@code quarndexInit} that bound it and
 * {@code quarndexExit}. Each method sends one command and reads the answer out of its array; a
 * result other than success raises {@link ControlException} with the code.
 */
public final class SimulatorControl {
    /** The command family of the simulator's control commands. */
    public static final int CONTROL_COMMAND_TYPE = 240;
    /** Control command: reset to the defaults, then apply a scenario text. */
    public static final int CONFIGURE = 1;
    /** Control command: start threads that raise events through the registered callback. */
    public static final int RAISE_EVENTS = 2;
    /** Control command: the event counters. */
    public static final int EVENT_STATUS = 3;
    /** Control command: wait until no raising thread is active. */
    public static final int WAIT_EVENTS = 4;
    /** Control command: how many packets were recorded. */
    public static final int RECORD_COUNT = 5;
    /** Control command: one recorded packet. */
    public static final int GET_RECORD = 6;
    /** Control command: forget every recorded packet. */
    public static final int CLEAR_RECORD = 7;
    /** Control command: the snapshots created since the scenario was loaded. */
    public static final int GET_SNAPSHOTS = 8;

    /** Result of a control command that succeeded. */
    public static final int OK = 0;
    /** Result of a control command (or storage command) with a bad argument. */
    public static final int BAD_ARGUMENT = 0xF0000001;
    /** Result of {@code RAISE_EVENTS} when no event callback is registered. */
    public static final int NO_CALLBACK = 0xF0000002;
    /** Result of {@code WAIT_EVENTS} when the time ran out. */
    public static final int TIMEOUT = 0xF0000003;

    /** The shortest event record the simulator raises. */
    public static final int MIN_EVENT_LENGTH = 26;
    /** The simulator copies at most this many data (or transfer) bytes into a record. */
    public static final int RECORD_COPY_LIMIT = 4096;

    private static final int RECORD_ANSWER_SIZE = 44 + 2 * RECORD_COPY_LIMIT;
    private static final int SNAPSHOTS_ANSWER_SIZE = 64 * 1024;

    /** Whatever sends a command array to the plug-in: {@code processNativeCommand}. */
    @FunctionalInterface
    public interface CommandSender {
        /**
         * Sends one command array.
         *
         * @param command the array
         * @return what {@code processNativeCommand} answered
         */
        boolean send(byte[] command);
    }

    /** A control command answered with a code other than success. */
    public static final class ControlException extends RuntimeException {
        private static final long serialVersionUID = 1L;
        /** The code the command answered. */
        private final int result;

        ControlException(String command, int result) {
            super(command + " answered " + NativeCommandBuffer.resultText(result));
            this.result = result;
        }

        /**
         * The code the control command answered.
         *
         * @return the result code
         */
        public int result() {
            return result;
        }
    }

    /**
     * The simulator's event counters.
     *
     * @param raised callbacks entered
     * @param returned callbacks returned
     * @param returnedOne callbacks that returned exactly 1
     * @param activeThreads raising threads not yet finished
     */
    public record EventStatus(int raised, int returned, int returnedOne, int activeThreads) {}

    /**
     * A snapshot the simulator created: one line of its snapshot list.
     *
     * @param ctrlId the controller
     * @param targetId the drive
     * @param sequenceNumber the drive's sequence number in the creation command
     * @param name the snapshot's name
     */
    public record Snapshot(long ctrlId, int targetId, int sequenceNumber, String name) {}

    /**
     * One packet as the simulator received it: the 36 packet bytes, the data bytes at {@code pData}
     * and, for a direct command, the transfer bytes, each copied when the call arrived.
     *
     * @param packet the 36 packet bytes
     * @param data the data bytes, at most 4096
     * @param xfer the transfer bytes, at most 4096
     */
    public record Record(byte[] packet, byte[] data, byte[] xfer) {
        /**
         * The packet's command family.
         *
         * @return packet byte 0
         */
        public int cmdType() {
            return LittleEndian.u8(packet, 0);
        }

        /**
         * The packet's command.
         *
         * @return packet byte 1
         */
        public int cmd() {
            return LittleEndian.u8(packet, 1);
        }

        /**
         * The packet's {@code cmdParam}.
         *
         * @return packet byte 2
         */
        public int cmdParam() {
            return LittleEndian.u8(packet, 2);
        }

        /**
         * The packet's controller id.
         *
         * @return packet bytes 4-7
         */
        public int ctrlId() {
            return LittleEndian.i32(packet, 4);
        }

        /**
         * The packet's target id.
         *
         * @return packet byte 10
         */
        public int targetId() {
            return LittleEndian.u8(packet, 10);
        }

        /**
         * The packet's {@code aenRegistration}: the block's address as the library got it.
         *
         * @return packet bytes 16-19
         */
        public int aenRegistration() {
            return LittleEndian.i32(packet, 16);
        }

        /**
         * The packet's {@code dataSize}.
         *
         * @return packet bytes 28-31
         */
        public int dataSize() {
            return LittleEndian.i32(packet, 28);
        }

        /**
         * The packet's {@code pData}: the data's address as the library got it.
         *
         * @return packet bytes 32-35
         */
        public int pData() {
            return LittleEndian.i32(packet, 32);
        }

        /**
         * The frame of a direct command ({@code cmdType} 6, {@code cmd} 3) as the library received
         * it: the first 32 data bytes.
         *
         * @return the frame
         * @throws IllegalArgumentException if fewer than 32 data bytes were recorded
         */
        public DcmdFrame dcmdFrame() {
            return DcmdFrame.read(data, 0);
        }

        /**
         * The entries of a snapshot-creation command (a direct command with opcode {@link
         * NativeCommandBuffer#OPCODE_SNAPSHOT_CREATE}) as the library received them: the
         * transfer bytes, read as whole 72-byte entries.
         *
         * @return the entries, in order
         */
        public List<SnapshotEntry> snapshotEntries() {
            return SnapshotEntry.readAll(xfer);
        }

        @Override
        public String toString() {
            return String.format("Record[cmdType=%d, cmd=%d, dataSize=%d, %d data bytes, %d transfer bytes]",
                    cmdType(), cmd(), Integer.toUnsignedLong(dataSize()), data.length, xfer.length);
        }
    }

    /** Reads the fields of an event record as the simulator raises it. */
    public static final class Event {
        /** Offset of the raising thread's index within its {@code RAISE_EVENTS}, u32. */
        public static final int THREAD_INDEX = 0;
        /** Offset of the event's index within its thread, u32. */
        public static final int SEQUENCE = 4;
        /** Offset of the event's serial, unique over the process, u32. */
        public static final int SERIAL = 8;
        /** Offset of the event id, u32, where the plug-in's event log reads it. */
        public static final int EVENT_ID = 20;
        /** Offset of the category bits, u16, where the plug-in's event log reads them. */
        public static final int CATEGORY_BITS = 24;
        /** Offset from which byte i of the event is (serial + i) &amp; 0xFF. */
        public static final int PATTERN = 26;

        private Event() {}

        /**
         * The raising thread's index within its {@code RAISE_EVENTS}.
         *
         * @param event an event record as the simulator raised it
         * @return bytes 0-3
         */
        public static int threadIndex(byte[] event) {
            return LittleEndian.i32(event, THREAD_INDEX);
        }

        /**
         * The event's index within its thread.
         *
         * @param event an event record as the simulator raised it
         * @return bytes 4-7
         */
        public static int sequence(byte[] event) {
            return LittleEndian.i32(event, SEQUENCE);
        }

        /**
         * The event's serial, unique over the process.
         *
         * @param event an event record as the simulator raised it
         * @return bytes 8-11
         */
        public static int serial(byte[] event) {
            return LittleEndian.i32(event, SERIAL);
        }

        /**
         * The event id.
         *
         * @param event an event record as the simulator raised it
         * @return bytes 20-23
         */
        public static int eventId(byte[] event) {
            return LittleEndian.i32(event, EVENT_ID);
        }

        /**
         * The category bits.
         *
         * @param event an event record as the simulator raised it
         * @return bytes 24-25
         */
        public static int categoryBits(byte[] event) {
            return LittleEndian.u16(event, CATEGORY_BITS);
        }

        /**
         * Byte {@code index} (26 or more) of the event with the given serial.
         *
         * @param serial the event's serial
         * @param index the byte's offset in the event
         * @return the byte
         */
        public static byte patternByte(int serial, int index) {
            return (byte) (serial + index);
        }

        /**
         * The first {@code length} bytes of the event the simulator raises with these fields; what
         * a delivery into an array of that length must show.
         *
         * @param threadIndex the raising thread's index
         * @param sequence the event's index within its thread
         * @param serial the event's serial
         * @param eventId the event id
         * @param categoryBits the category bits
         * @param length the bytes wanted
         * @return the bytes
         */
        public static byte[] expected(int threadIndex, int sequence, int serial, int eventId, int categoryBits,
                int length) {
            byte[] full = new byte[Math.max(length, PATTERN)];
            LittleEndian.putI32(full, THREAD_INDEX, threadIndex);
            LittleEndian.putI32(full, SEQUENCE, sequence);
            LittleEndian.putI32(full, SERIAL, serial);
            LittleEndian.putI32(full, EVENT_ID, eventId);
            LittleEndian.putU16(full, CATEGORY_BITS, categoryBits);
            for (int i = PATTERN; i < full.length; i++) {
                full[i] = patternByte(serial, i);
            }
            return Arrays.copyOf(full, length);
        }

        /**
         * One line describing the event, for logs and the demo; the event id in unsigned
         * hexadecimal, as the event log shows it.
         *
         * @param event an event record as the simulator raised it
         * @return the line
         */
        public static String describe(byte[] event) {
            if (event.length < PATTERN) {
                return event.length + " bytes: " + LittleEndian.hex(event, 0, event.length);
            }
            return String.format("serial %d from thread %d (#%d), event id 0x%08X, category 0x%04X, %d bytes",
                    Integer.toUnsignedLong(serial(event)), threadIndex(event), sequence(event), eventId(event),
                    categoryBits(event), event.length);
        }
    }

    private final CommandSender sender;

    /**
     * Sends the control commands through {@code sender}.
     *
     * @param sender what sends a command array to the plug-in
     */
    public SimulatorControl(CommandSender sender) {
        this.sender = sender;
    }

    /**
     * Sends the control commands through {@code plugin.processNativeCommand}.
     *
     * @param plugin the plug-in, initialised with the simulator bound
     */
    public SimulatorControl(QuarndexPlugin plugin) {
        this(plugin::processNativeCommand);
    }

    /**
     * Steers the simulator through a session's {@link QuarndexSession#send}.
     *
     * @param session an open session
     */
    public SimulatorControl(QuarndexSession session) {
        this(command -> {
            session.send(NativeCommandBuffer.wrap(command));
            return true;
        });
    }

    /**
     * Sends control command {@code cmd} with a data area of {@code dataSize} bytes that starts with
     * {@code dataIn}, and answers the array as it came back, whatever the result.
     *
     * @param cmd the control command
     * @param dataIn the input, copied to the start of the data area
     * @param dataSize the data area's size, input and output
     * @return the command as it came back
     */
    public NativeCommandBuffer send(int cmd, byte[] dataIn, int dataSize) {
        NativeCommandBuffer command = NativeCommandBuffer.command(CONTROL_COMMAND_TYPE, cmd, dataSize);
        command.setData(0, dataIn);
        sender.send(command.array());
        return command;
    }

    private NativeCommandBuffer sendChecked(String name, int cmd, byte[] dataIn, int dataSize) {
        NativeCommandBuffer answer = send(cmd, dataIn, dataSize);
        if (answer.resultWord() != OK) {
            throw new ControlException(name, answer.resultWord());
        }
        return answer;
    }

    private static byte[] words(int... values) {
        byte[] bytes = new byte[values.length * 4];
        for (int i = 0; i < values.length; i++) {
            LittleEndian.putI32(bytes, i * 4, values[i]);
        }
        return bytes;
    }

    /**
     * Resets the simulator to its defaults, then applies the scenario text.
     *
     * @param scenarioText the scenario, {@code key=value} lines (docs/simulator.md)
     */
    public void configure(String scenarioText) {
        byte[] text = scenarioText.getBytes(StandardCharsets.US_ASCII);
        byte[] terminated = Arrays.copyOf(text, text.length + 1);
        sendChecked("CONFIGURE", CONFIGURE, terminated, terminated.length);
    }

    /**
     * What one {@link #raiseEvents} asks of the simulator, every field by its name, so that no two
     * numbers can change places unnoticed: {@code RaiseEvents.threads(4).eventsPerThread(100)
     * .eventLength(48).eventId(7)}. The number of threads, the events per thread and the event
     * length must be given (the length need not be with {@link #withNoData}); the event id and
     * the category bits are 0 unless given.
     *
     * <p>A value is immutable: each method answers a copy with one field changed, so one base can
     * serve several raisings.
     */
    public static final class RaiseEvents {
        // Not given yet; raiseEvents refuses a request that still holds it.
        private static final int UNSET = -1;

        private final int threads;
        private final int eventsPerThread;
        private final int eventLength;
        private final int eventId;
        private final int categoryBits;
        private final boolean noData;

        private RaiseEvents(int threads, int eventsPerThread, int eventLength, int eventId, int categoryBits,
                boolean noData) {
            this.threads = threads;
            this.eventsPerThread = eventsPerThread;
            this.eventLength = eventLength;
            this.eventId = eventId;
            this.categoryBits = categoryBits;
            this.noData = noData;
        }

        /**
         * A request for {@code count} raising threads, the simulator's own, started at once.
         *
         * @param count the number of threads, not negative (the simulator takes at most 64)
         * @return a request with no other field given yet
         * @throws IllegalArgumentException if {@code count} is negative
         */
        public static RaiseEvents threads(int count) {
            return new RaiseEvents(notNegative("threads", count), UNSET, UNSET, 0, 0, false);
        }

        /**
         * Each thread raises {@code count} events, one after another.
         *
         * @param count the events per thread, not negative
         * @return a copy with this field changed
         * @throws IllegalArgumentException if {@code count} is negative
         */
        public RaiseEvents eventsPerThread(int count) {
            return new RaiseEvents(threads, notNegative("eventsPerThread", count), eventLength, eventId, categoryBits,
                    noData);
        }

        /**
         * Each event record is {@code bytes} long: at least as long as the event buffer lent to
         * {@code startCallbackThread}, since the plug-in copies that many bytes of every event.
         *
         * @param bytes the record length (the simulator takes 26 to 65536)
         * @return a copy with this field changed
         * @throws IllegalArgumentException if {@code bytes} is negative
         */
        public RaiseEvents eventLength(int bytes) {
            return new RaiseEvents(threads, eventsPerThread, notNegative("eventLength", bytes), eventId, categoryBits,
                    noData);
        }

        /**
         * The event id every record carries at bytes 20-23.
         *
         * @param id the id, any 32-bit pattern
         * @return a copy with this field changed
         */
        public RaiseEvents eventId(int id) {
            return new RaiseEvents(threads, eventsPerThread, eventLength, id, categoryBits, noData);
        }

        /**
         * The category bits every record carries at bytes 24-25.
         *
         * @param bits the bits, 0 to 0xFFFF
         * @return a copy with this field changed
         * @throws IllegalArgumentException if {@code bits} does not fit 16 bits
         */
        public RaiseEvents categoryBits(int bits) {
            if (bits < 0 || bits > 0xFFFF) {
                throw new IllegalArgumentException("categoryBits " + bits + " does not fit 16 bits");
            }
            return new RaiseEvents(threads, eventsPerThread, eventLength, eventId, bits, noData);
        }

        /**
         * The callback gets a null pointer in place of each event record, as a storage library
         * may pass; the event length is then {@link #MIN_EVENT_LENGTH} unless given.
         *
         * @return a copy with this field changed
         */
        public RaiseEvents withNoData() {
            return new RaiseEvents(threads, eventsPerThread, eventLength, eventId, categoryBits, true);
        }

        private static int notNegative(String field, int value) {
            if (value < 0) {
                throw new IllegalArgumentException(field + " " + value + " is negative");
            }
            return value;
        }

        /** The 20 bytes of RAISE_EVENTS' data, once every field that must be given is. */
        private byte[] wire() {
            if (eventsPerThread == UNSET) {
                throw new IllegalStateException("RaiseEvents: eventsPerThread was not given");
            }
            if (eventLength == UNSET && !noData) {
                throw new IllegalStateException("RaiseEvents: eventLength was not given");
            }
            byte[] data = new byte[20];
            LittleEndian.putI32(data, 0, threads);
            LittleEndian.putI32(data, 4, eventsPerThread);
            LittleEndian.putI32(data, 8, eventLength == UNSET ? MIN_EVENT_LENGTH : eventLength);
            LittleEndian.putI32(data, 12, eventId);
            LittleEndian.putU16(data, 16, categoryBits);
            LittleEndian.putU16(data, 18, noData ? FLAG_NO_DATA : 0);
            return data;
        }

        @Override
        public String toString() {
            return String.format("RaiseEvents[threads=%d, eventsPerThread=%d, eventLength=%d, eventId=0x%08X, "
                    + "categoryBits=0x%04X%s]", threads, eventsPerThread, eventLength, eventId, categoryBits,
                    noData ? ", no data" : "");
        }
    }

    private static final int FLAG_NO_DATA = 0x0001;

    /**
     * Starts the simulator threads the request names; each raises its events through the
     * registered callback. Returns at once.
     *
     * @param request what to raise
     * @throws IllegalStateException if the request lacks a field that must be given
     * @throws ControlException if the simulator refuses (no callback registered, a field out of
     *     its range)
     */
    public void raiseEvents(RaiseEvents request) {
        sendChecked("RAISE_EVENTS", RAISE_EVENTS, request.wire(), 20);
    }

    /**
     * The simulator's event counters.
     *
     * @return the counters
     */
    public EventStatus eventStatus() {
        NativeCommandBuffer answer = sendChecked("EVENT_STATUS", EVENT_STATUS, new byte[0], 16);
        return new EventStatus(answer.dataI32(0), answer.dataI32(4), answer.dataI32(8), answer.dataI32(12));
    }

    /**
     * Waits until no raising thread is active.
     *
     * @param timeout how long to wait at most, not negative; cut to about 24 days
     * @return true, or false when the time ran out first
     * @throws IllegalArgumentException if {@code timeout} is negative
     */
    public boolean waitEvents(Duration timeout) {
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("negative timeout " + timeout);
        }
        int timeoutMs = timeout.compareTo(Duration.ofMillis(Integer.MAX_VALUE)) > 0 ? Integer.MAX_VALUE
                : (int) timeout.toMillis();
        NativeCommandBuffer answer = send(WAIT_EVENTS, words(timeoutMs), 4);
        if (answer.resultWord() == TIMEOUT) {
            return false;
        }
        if (answer.resultWord() != OK) {
            throw new ControlException("WAIT_EVENTS", answer.resultWord());
        }
        return true;
    }

    /**
     * How many storage commands the simulator has recorded.
     *
     * @return the count
     */
    public int recordCount() {
        return sendChecked("RECORD_COUNT", RECORD_COUNT, new byte[0], 4).dataI32(0);
    }

    /**
     * One recorded storage command.
     *
     * @param index from 0, in order of arrival
     * @return the record
     */
    public Record record(int index) {
        NativeCommandBuffer answer = sendChecked("GET_RECORD", GET_RECORD, words(index), RECORD_ANSWER_SIZE);
        int dataBytes = answer.dataI32(36);
        int xferBytes = answer.dataI32(40);
        return new Record(answer.data(0, 36), answer.data(44, dataBytes), answer.data(44 + dataBytes, xferBytes));
    }

    /**
     * Every packet recorded so far, oldest first.
     *
     * @return the records
     */
    public List<Record> records() {
        int count = recordCount();
        List<Record> all = new ArrayList<>(count);
        for (int i = 0; i < count; i++) {
            all.add(record(i));
        }
        return all;
    }

    /** Forgets every recorded storage command. */
    public void clearRecord() {
        sendChecked("CLEAR_RECORD", CLEAR_RECORD, new byte[0], 0);
    }

    /**
     * The snapshots created since the last {@link #configure}, in the order of creation: as many as
     * the 64 KiB answer holds. The simulator cuts a longer list anywhere, so a last line without
     * its newline is a cut one and is left out.
     *
     * @return the snapshots
     */
    public List<Snapshot> snapshots() {
        NativeCommandBuffer answer = sendChecked("GET_SNAPSHOTS", GET_SNAPSHOTS, new byte[0], SNAPSHOTS_ANSWER_SIZE);
        String text = answer.dataText(0, SNAPSHOTS_ANSWER_SIZE);
        text = text.substring(0, text.lastIndexOf('\n') + 1);
        List<Snapshot> snapshots = new ArrayList<>();
        for (String line : text.split("\n")) {
            if (line.isEmpty()) {
                continue;
            }
            String[] fields = line.split(" ", 4);
            if (fields.length != 4) {
                throw new IllegalStateException("unexpected snapshot line: " + line);
            }
            snapshots.add(new Snapshot(Long.parseLong(fields[0]), Integer.parseInt(fields[1]),
                    Integer.parseInt(fields[2]), fields[3]));
        }
        return snapshots;
    }
}
