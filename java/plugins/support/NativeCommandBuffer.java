package plugins.support;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The Java byte array of a command for {@code processNativeCommand}, laid out byte by byte.
 *
 * <p>An ordinary command array holds the result word at bytes 0-3, the 36-byte library command
 * packet at bytes 4-39, four reserved bytes and the data area from byte 44. The plug-in points the
 * packet's {@code pData} at byte 44, patches the event-registration and direct commands, and
 * writes the library's result code into the result word. An array whose byte 0 is 77 is a
 * snapshot request instead; {@link #snapshotRequest} builds one.
 *
 * <p>All fields are little-endian. Unsigned 32-bit fields (sizes, ids, addresses) are given and
 * taken as {@code int} bit patterns. Setters answer {@code this}, so a command reads as one chain.
 *
 * <p>The builders ({@link #ofLength}, {@link #command}, {@link #eventRegistration}, {@link
 * #directCommand}, {@link #withLength}) and the data-area and transfer-data accessors refuse, with
 * an {@link IllegalArgumentException} that names the rule, a length, size or offset the array
 * cannot hold. The field setters write whatever they are given: an array that the plug-in must
 * refuse can still be laid out on purpose, field by field.
 */
public final class NativeCommandBuffer {
    // ---- the array envelope -----------------------------------------------------------------
    /** Array offset of the result word, i32: the library's result code or a refusal code. */
    public static final int RESULT_WORD = 0;
    /** Array offset of the 36-byte library command packet. */
    public static final int PACKET = 4;
    /** Size of the library command packet. */
    public static final int PACKET_SIZE = 36;
    /** Array offset of four bytes the plug-in neither reads nor writes. */
    public static final int RESERVED = 40;
    /** Array offset of the data area, at which the plug-in points {@code pData}. */
    public static final int DATA = 44;

    // ---- the packet's fields, as array offsets ------------------------------------------------
    /** Array offset of {@code cmdType}, u8: the command family. */
    public static final int CMD_TYPE = PACKET;
    /** Array offset of {@code cmd}, u8: the command within its family. */
    public static final int CMD = PACKET + 1;
    /** Array offset of {@code cmdParam}, u8: a command-specific byte. */
    public static final int CMD_PARAM = PACKET + 2;
    /** Array offset of {@code ctrlId}, u32: the controller id. */
    public static final int CTRL_ID = PACKET + 4;
    /** Array offset of {@code targetId}, u8: the logical drive's target id. */
    public static final int TARGET_ID = PACKET + 10;
    /**
     * Array offset of {@code aenRegistration}: the registration block's offset from array byte 4,
     * its address after the call.
     */
    public static final int AEN_REGISTRATION = PACKET + 16;
    /** Array offset of {@code dataSize}, u32: the bytes of the data area the library may use. */
    public static final int DATA_SIZE = PACKET + 28;
    /** Array offset of {@code pData}, a pointer the plug-in sets to array byte 44. */
    public static final int P_DATA = PACKET + 32;

    // ---- the event-registration block ---------------------------------------------------------
    /** Size of the event-registration block. */
    public static final int AEN_BLOCK_SIZE = 776;
    /**
     * Offset of {@code aenCallback} in the block, where the plug-in writes its callback's address.
     */
    public static final int AEN_CALLBACK = 772;

    // ---- the direct-command frame, at array byte 44, its transfer data behind it ------------
    /** Array offset of the 32-byte direct-command frame. */
    public static final int DCMD_FRAME = DATA;
    /** Size of the direct-command frame. */
    public static final int DCMD_FRAME_SIZE = 32;
    /** Array offset of {@code xferLength}, u32: the bytes of the transfer buffer. */
    public static final int XFER_LENGTH = DCMD_FRAME;
    /** Array offset of {@code opcode}, u32: the direct command's opcode. */
    public static final int OPCODE = DCMD_FRAME + 4;
    /** Array offset of {@code xferFlags}, u8. */
    public static final int XFER_FLAGS = DCMD_FRAME + 12;
    /** Array offset of the 12-byte command mailbox. */
    public static final int MBOX = DCMD_FRAME + 16;
    /** Size of the command mailbox. */
    public static final int MBOX_SIZE = 12;
    /** Array offset of {@code pXferData}, a pointer the plug-in sets to array byte 76. */
    public static final int P_XFER_DATA = DCMD_FRAME + 28;
    /** Array offset of the transfer buffer, right behind the frame. */
    public static final int XFER_DATA = DCMD_FRAME + DCMD_FRAME_SIZE;

    // ---- the host-information block, at array bytes 44-363 ------------------------------------
    /** Size of the host-information block. */
    public static final int HOST_INFO_SIZE = 320;
    /** The length a host-information array needs: 364 bytes. */
    public static final int HOST_INFO_LENGTH = DATA + HOST_INFO_SIZE;
    /** Array offset of the operating-system text. */
    public static final int OS_TEXT = DATA;
    /** Size of the operating-system text's field, NUL included. */
    public static final int OS_TEXT_SIZE = 200;
    /** Array offset of the processor text. */
    public static final int PROCESSOR_TEXT = DATA + 200;
    /** Size of the processor text's field, NUL included. */
    public static final int PROCESSOR_TEXT_SIZE = 60;
    /** Array offset of the memory text. */
    public static final int MEMORY_TEXT = DATA + 260;
    /** Size of the memory text's field, NUL included. */
    public static final int MEMORY_TEXT_SIZE = 60;

    // ---- the snapshot request ------------------------------------------------------------------
    /** Byte 0 of a snapshot request: 77, the letter M. */
    public static final int SNAPSHOT_MARKER = 77;
    /** Offset of a snapshot request's 64 target ids, u8 each. */
    public static final int SNAPSHOT_TARGET_IDS = 1;
    /** How many target ids a snapshot request holds. */
    public static final int SNAPSHOT_TARGET_ID_COUNT = 64;
    /** Offset of a snapshot request's {@code targetCount}, i16. */
    public static final int SNAPSHOT_TARGET_COUNT = 65;
    /** Offset of a snapshot request's {@code ctrlId}, u32. */
    public static final int SNAPSHOT_CTRL_ID = 67;
    /** The bytes of a snapshot request that the plug-in reads. */
    public static final int SNAPSHOT_REQUEST_SIZE = 71;

    // ---- the event record, as systemLogWin reads it -----------------------------------------------
    /** Offset of an event record's event id, u32, written into the event log unchanged. */
    public static final int EVENT_RECORD_EVENT_ID = 20;
    /** Offset of an event record's {@code categoryBits}, u16, mapped to the category ({@link AlertCategory}). */
    public static final int EVENT_RECORD_CATEGORY_BITS = 24;
    /** The bytes of an event record that {@code systemLogWin} reads; a shorter record logs nothing. */
    public static final int EVENT_RECORD_LOGGED_SIZE = 26;

    // ---- command numbers -----------------------------------------------------------------------
    /** Command family of the library's own commands (event registration). */
    public static final int CMD_TYPE_LIBRARY = 0;
    /** The event-registration command, in family 0. */
    public static final int CMD_REGISTER_EVENTS = 1;
    /** Command family of the host-information command. */
    public static final int CMD_TYPE_HOST = 1;
    /** The host-information command, in family 1, answered by the plug-in itself. */
    public static final int CMD_HOST_INFO = 60;
    /** Command family of the logical-drive commands. */
    public static final int CMD_TYPE_LD = 3;
    /**
     * The logical-drive information command, in family 3: 384 bytes of data, the sequence number at
     * data bytes 2-3.
     */
    public static final int CMD_LD_INFO = 0;
    /** Command family of the direct command. */
    public static final int CMD_TYPE_DIRECT = 6;
    /** The direct command, in family 6: a frame and its transfer buffer. */
    public static final int CMD_DIRECT = 3;

    /** Direct-command opcode of the controller time. */
    public static final int OPCODE_CTRL_TIME = 0x01080101;
    /** Direct-command opcode of snapshot creation; the plug-in flushes the fixed drives first. */
    public static final int OPCODE_SNAPSHOT_CREATE = 0x030F0300;

    // ---- result codes --------------------------------------------------------------------------
    /** The library's result code for success. */
    public static final int RESULT_SUCCESS = 0;
    /** The library's result code: snapshots are not enabled. */
    public static final int RESULT_SNAPSHOT_NOT_ENABLED = 3;
    /** The library's result code: the sequence number is out of sync. */
    public static final int RESULT_SEQUENCE_OUT_OF_SYNC = 4;
    /** The library's result code: invalid target id or logical-drive id. */
    public static final int RESULT_INVALID_TARGET = 12;
    /** The library's result code: no space on the snapshot drive. */
    public static final int RESULT_NO_SNAPSHOT_SPACE = 91;
    /** The library's result code: invalid controller. */
    public static final int RESULT_INVALID_CONTROLLER = 0x800A;
    /**
     * Refused by the plug-in, in a range the library does not use: no storage library is bound, the
     * command was not sent.
     */
    public static final int RESULT_LIBRARY_NOT_BOUND = 0xE0510001;
    /** Refused by the plug-in: the array is shorter than 44 bytes plus {@code dataSize}. */
    public static final int RESULT_COMMAND_TOO_SHORT = 0xE0510002;
    /** Refused by the plug-in: the event-registration block does not lie inside the array. */
    public static final int RESULT_AEN_BLOCK_OUTSIDE = 0xE0510003;
    /**
     * Refused by the plug-in: a direct command's array is shorter than 76 bytes plus {@code
     * xferLength}.
     */
    public static final int RESULT_DIRECT_COMMAND_TOO_SHORT = 0xE0510004;
    /** Refused by the plug-in: a host-information array is shorter than 364 bytes. */
    public static final int RESULT_HOST_INFO_TOO_SHORT = 0xE0510005;

    private final byte[] array;
    // Where the registration block starts, taken from the builder: once the plug-in has turned
    // aenRegistration into an address, the array itself no longer tells.
    private final int aenBlockOffset;

    private NativeCommandBuffer(byte[] array, int aenBlockOffset) {
        this.array = array;
        this.aenBlockOffset = aenBlockOffset;
    }

    /** The longest array a builder makes: the largest length an {@code int} holds. */
    private static final long LONGEST_ARRAY = Integer.MAX_VALUE;

    /**
     * Views an existing array; its bytes are neither copied nor changed.
     *
     * @param array the array
     * @return a view of it
     */
    public static NativeCommandBuffer wrap(byte[] array) {
        return new NativeCommandBuffer(array, -1);
    }

    /**
     * A zero-filled array of the given length, for commands laid out field by field.
     *
     * @param length the array length in bytes
     * @return the command, all zero
     * @throws IllegalArgumentException if {@code length} is negative
     */
    public static NativeCommandBuffer ofLength(int length) {
        if (length < 0) {
            throw new IllegalArgumentException("array length " + length + " is negative");
        }
        return new NativeCommandBuffer(new byte[length], -1);
    }

    /**
     * An ordinary command with a zero-filled data area of {@code dataSize} bytes.
     *
     * @param cmdType the command family
     * @param cmd the command within the family
     * @param dataSize the data area's size, which the array holds exactly
     * @return the command
     * @throws IllegalArgumentException if {@code dataSize} is negative, or the 44-byte header and
     *     the data area together are longer than an array can be
     */
    public static NativeCommandBuffer command(int cmdType, int cmd, int dataSize) {
        return ofLength(arrayLength("dataSize", DATA, dataSize)).setCmdType(cmdType).setCmd(cmd).setDataSize(dataSize);
    }

    /**
     * An event registration whose 776-byte block starts at packet byte {@code blockOffset} (array
     * byte 4 + {@code blockOffset}); the array ends with the block, and {@code dataSize} covers
     * the data area up to there.
     *
     * <p>The offset counts from the packet's first byte, and the block is part of the data area:
     * an offset below 40 would lay the block over the packet and its four reserved bytes, whose
     * fields the block's bytes would then be.
     *
     * @param blockOffset where the block starts, from packet byte 0: 40 (array byte 44) or more
     * @return the registration, its block zero-filled
     * @throws IllegalArgumentException if the block would not start in the data area, or would
     *     end beyond the longest array
     */
    public static NativeCommandBuffer eventRegistration(int blockOffset) {
        int firstOffset = DATA - PACKET;
        if (blockOffset < firstOffset) {
            throw new IllegalArgumentException("block offset " + blockOffset + " lays the registration block over the "
                    + "packet: the block starts in the data area, at packet byte " + firstOffset + " (array byte "
                    + DATA + ") or beyond");
        }
        int length = arrayLength("block offset", PACKET + AEN_BLOCK_SIZE, blockOffset);
        NativeCommandBuffer buffer = new NativeCommandBuffer(new byte[length], blockOffset);
        return buffer.setCmdType(CMD_TYPE_LIBRARY)
                .setCmd(CMD_REGISTER_EVENTS)
                .setAenRegistration(blockOffset)
                .setDataSize(length - DATA);
    }

    /**
     * A direct command: the frame at byte 44 and {@code xferLength} transfer bytes at 76.
     *
     * @param opcode the direct-command opcode
     * @param xferLength the number of transfer bytes, which the array holds exactly
     * @return the command
     * @throws IllegalArgumentException if {@code xferLength} is negative, or the array would be
     *     longer than an array can be
     */
    public static NativeCommandBuffer directCommand(int opcode, int xferLength) {
        NativeCommandBuffer buffer = ofLength(arrayLength("xferLength", XFER_DATA, xferLength));
        return buffer.setCmdType(CMD_TYPE_DIRECT)
                .setCmd(CMD_DIRECT)
                .setDataSize(DCMD_FRAME_SIZE)
                .setXferLength(xferLength)
                .setOpcode(opcode);
    }

    /**
     * The host-information command: 364 bytes, answered by the plug-in itself.
     *
     * @return the command
     */
    public static NativeCommandBuffer hostInformation() {
        return command(CMD_TYPE_HOST, CMD_HOST_INFO, HOST_INFO_SIZE);
    }

    /**
     * A snapshot request for the given target ids on one controller; the count is theirs.
     *
     * @param ctrlId the controller
     * @param targetIds the drives' target ids, at most 64
     * @return the 71-byte request
     */
    public static NativeCommandBuffer snapshotRequest(int ctrlId, int... targetIds) {
        if (targetIds.length > SNAPSHOT_TARGET_ID_COUNT) {
            throw new IllegalArgumentException(targetIds.length + " target ids, at most 64 fit");
        }
        return snapshotRequest(ctrlId, (short) targetIds.length, targetIds);
    }

    /**
     * A snapshot request with a count of its own, which need not match the ids given (the plug-in
     * reads it as a signed 16-bit number); ids beyond the 64 that fit are refused.
     *
     * @param ctrlId the controller
     * @param targetCount the count written into the request
     * @param targetIds the target ids, at most 64
     * @return the 71-byte request
     */
    public static NativeCommandBuffer snapshotRequest(int ctrlId, short targetCount, int... targetIds) {
        if (targetIds.length > SNAPSHOT_TARGET_ID_COUNT) {
            throw new IllegalArgumentException(targetIds.length + " target ids, at most 64 fit");
        }
        byte[] array = new byte[SNAPSHOT_REQUEST_SIZE];
        array[0] = (byte) SNAPSHOT_MARKER;
        for (int i = 0; i < targetIds.length; i++) {
            array[SNAPSHOT_TARGET_IDS + i] = (byte) targetIds[i];
        }
        LittleEndian.putU16(array, SNAPSHOT_TARGET_COUNT, targetCount);
        LittleEndian.putI32(array, SNAPSHOT_CTRL_ID, ctrlId);
        return wrap(array);
    }

    /**
     * A copy of this command cut or zero-extended to {@code length} bytes; its fields are copied
     * as they are, also where the new length no longer holds what they describe.
     *
     * @param length the copy's length in bytes
     * @return the copy
     * @throws IllegalArgumentException if {@code length} is negative
     */
    public NativeCommandBuffer withLength(int length) {
        if (length < 0) {
            throw new IllegalArgumentException("array length " + length + " is negative");
        }
        return new NativeCommandBuffer(Arrays.copyOf(array, length), aenBlockOffset);
    }

    /** {@code fixed} bytes plus {@code size}, a length the caller gave, as an array length. */
    private static int arrayLength(String what, int fixed, int size) {
        if (size < 0) {
            throw new IllegalArgumentException(what + " " + size + " is negative");
        }
        if (fixed + (long) size > LONGEST_ARRAY) {
            throw new IllegalArgumentException(what + " " + size + " makes the array longer than "
                    + LONGEST_ARRAY + " bytes");
        }
        return fixed + size;
    }

    /**
     * The array index of {@code length} bytes at {@code offset} of the area that starts at array
     * byte {@code start}, once they are known to lie inside the array.
     */
    private int checkedRange(String area, int start, int offset, int length) {
        if (offset < 0 || length < 0) {
            throw new IllegalArgumentException(area + " range at offset " + offset + " of length " + length
                    + ": neither may be negative");
        }
        if (start + (long) offset + length > array.length) {
            throw new IllegalArgumentException(length + " bytes at " + area + " offset " + offset
                    + " pass the end of the " + area + ", which holds " + Math.max(0, array.length - start)
                    + " bytes in this " + array.length + "-byte array");
        }
        return start + offset;
    }

    /**
     * The array to hand to {@code processNativeCommand}; the plug-in writes its answer into it.
     *
     * @return the array itself, not a copy
     */
    public byte[] array() {
        return array;
    }

    /**
     * The array's length.
     *
     * @return its length in bytes
     */
    public int length() {
        return array.length;
    }

    // ---- result word and packet fields ---------------------------------------------------------

    /**
     * The result word: the library's result code or a refusal code, after the call.
     *
     * @return the result word field
     */
    public int resultWord() {
        return LittleEndian.i32(array, RESULT_WORD);
    }

    /**
     * Sets the result word.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setResultWord(int value) {
        LittleEndian.putI32(array, RESULT_WORD, value);
        return this;
    }

    /**
     * The command family, {@code cmdType}.
     *
     * @return the cmdType field
     */
    public int cmdType() {
        return LittleEndian.u8(array, CMD_TYPE);
    }

    /**
     * Sets the command family, {@code cmdType}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setCmdType(int value) {
        LittleEndian.putU8(array, CMD_TYPE, value);
        return this;
    }

    /**
     * The command within its family, {@code cmd}.
     *
     * @return the cmd field
     */
    public int cmd() {
        return LittleEndian.u8(array, CMD);
    }

    /**
     * Sets the command within its family, {@code cmd}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setCmd(int value) {
        LittleEndian.putU8(array, CMD, value);
        return this;
    }

    /**
     * The command-specific byte {@code cmdParam}.
     *
     * @return the cmdParam field
     */
    public int cmdParam() {
        return LittleEndian.u8(array, CMD_PARAM);
    }

    /**
     * Sets the command-specific byte {@code cmdParam}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setCmdParam(int value) {
        LittleEndian.putU8(array, CMD_PARAM, value);
        return this;
    }

    /**
     * The controller id {@code ctrlId}.
     *
     * @return the controller id, an unsigned bit pattern
     */
    public int ctrlId() {
        return LittleEndian.i32(array, CTRL_ID);
    }

    /**
     * Sets the controller id {@code ctrlId}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setCtrlId(int value) {
        LittleEndian.putI32(array, CTRL_ID, value);
        return this;
    }

    /**
     * The logical drive's target id {@code targetId}.
     *
     * @return the targetId field
     */
    public int targetId() {
        return LittleEndian.u8(array, TARGET_ID);
    }

    /**
     * Sets the logical drive's target id {@code targetId}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setTargetId(int value) {
        LittleEndian.putU8(array, TARGET_ID, value);
        return this;
    }

    /**
     * The block's offset from packet byte 0 before the call; its address after it.
     *
     * @return the field
     */
    public int aenRegistration() {
        return LittleEndian.i32(array, AEN_REGISTRATION);
    }

    /**
     * Sets {@code aenRegistration}: the registration block's offset from packet byte 0.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setAenRegistration(int value) {
        LittleEndian.putI32(array, AEN_REGISTRATION, value);
        return this;
    }

    /**
     * The data area's size {@code dataSize}.
     *
     * @return the size, an unsigned bit pattern
     */
    public int dataSize() {
        return LittleEndian.i32(array, DATA_SIZE);
    }

    /**
     * Sets the data area's size {@code dataSize}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setDataSize(int value) {
        LittleEndian.putI32(array, DATA_SIZE, value);
        return this;
    }

    /**
     * After the call: the address of array byte 44 in the plug-in's process.
     *
     * @return the address, an unsigned bit pattern
     */
    public int pData() {
        return LittleEndian.i32(array, P_DATA);
    }

    /**
     * Sets {@code pData}; the plug-in overwrites it.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setPData(int value) {
        LittleEndian.putI32(array, P_DATA, value);
        return this;
    }

    /**
     * The address that array byte {@code index} had during the call, worked out from {@code pData};
     * meaningful only after the plug-in has set {@code pData}.
     *
     * @param index an array offset
     * @return its address, an unsigned bit pattern
     */
    public int addressOfArrayByte(int index) {
        return pData() + (index - DATA);
    }

    // ---- the data area -------------------------------------------------------------------------

    /**
     * A byte of the data area.
     *
     * @param offset the offset in the data area
     * @return the byte, 0 to 255
     */
    public int dataByte(int offset) {
        return LittleEndian.u8(array, DATA + offset);
    }

    /**
     * Sets a byte of the data area.
     *
     * @param offset the offset in the data area
     * @param value the byte
     * @return this buffer
     */
    public NativeCommandBuffer setDataByte(int offset, int value) {
        LittleEndian.putU8(array, DATA + offset, value);
        return this;
    }

    /**
     * An unsigned 16-bit field of the data area.
     *
     * @param offset the offset in the data area
     * @return the field
     */
    public int dataU16(int offset) {
        return LittleEndian.u16(array, DATA + offset);
    }

    /**
     * Sets a 16-bit field of the data area.
     *
     * @param offset the offset in the data area
     * @param value the value
     * @return this buffer
     */
    public NativeCommandBuffer setDataU16(int offset, int value) {
        LittleEndian.putU16(array, DATA + offset, value);
        return this;
    }

    /**
     * A 32-bit field of the data area.
     *
     * @param offset the offset in the data area
     * @return the field
     */
    public int dataI32(int offset) {
        return LittleEndian.i32(array, DATA + offset);
    }

    /**
     * Sets a 32-bit field of the data area.
     *
     * @param offset the offset in the data area
     * @param value the value
     * @return this buffer
     */
    public NativeCommandBuffer setDataI32(int offset, int value) {
        LittleEndian.putI32(array, DATA + offset, value);
        return this;
    }

    /**
     * A copy of {@code length} data bytes from data offset {@code offset}.
     *
     * @param offset where the bytes start, from array byte 44
     * @param length how many bytes
     * @return the copy
     * @throws IllegalArgumentException if either is negative or the bytes pass the array's end
     */
    public byte[] data(int offset, int length) {
        int from = checkedRange("data area", DATA, offset, length);
        return Arrays.copyOfRange(array, from, from + length);
    }

    /**
     * Writes {@code bytes} into the data area from data offset {@code offset}.
     *
     * @param offset where the bytes go, from array byte 44
     * @param bytes what to write
     * @return this command
     * @throws IllegalArgumentException if {@code offset} is negative or the bytes pass the array's
     *     end
     */
    public NativeCommandBuffer setData(int offset, byte[] bytes) {
        System.arraycopy(bytes, 0, array, checkedRange("data area", DATA, offset, bytes.length), bytes.length);
        return this;
    }

    /**
     * The data area from {@code offset} up to its first NUL, as ASCII text.
     *
     * @param offset the offset in the data area
     * @param maximumLength the most bytes read
     * @return the text
     */
    public String dataText(int offset, int maximumLength) {
        return text(array, DATA + offset, maximumLength);
    }

    // ---- the event-registration block ------------------------------------------------------

    /**
     * The array byte at which the registration block starts (4 + the builder's offset).
     *
     * @return the array offset of the block
     */
    public int aenBlockStart() {
        if (aenBlockOffset < 0) {
            throw new IllegalStateException("not built by eventRegistration");
        }
        return PACKET + aenBlockOffset;
    }

    /**
     * The block's {@code aenCallback} field: the plug-in's event callback after the call.
     *
     * @return the address, an unsigned bit pattern
     */
    public int aenCallback() {
        return LittleEndian.i32(array, aenBlockStart() + AEN_CALLBACK);
    }

    /**
     * Writes one byte of the registration block.
     *
     * @param offset the byte's offset in the block, 0 to 775
     * @param value the byte, its low 8 bits taken
     * @return this command
     * @throws IndexOutOfBoundsException if {@code offset} lies outside the block
     * @throws IllegalStateException if the command was not built by {@link #eventRegistration}
     */
    public NativeCommandBuffer setAenBlockByte(int offset, int value) {
        LittleEndian.putU8(array, aenBlockStart() + checkedIndex("registration block byte", offset, AEN_BLOCK_SIZE),
                value);
        return this;
    }

    /**
     * One byte of the registration block.
     *
     * @param offset the byte's offset in the block, 0 to 775
     * @return the byte, 0 to 255
     * @throws IndexOutOfBoundsException if {@code offset} lies outside the block
     * @throws IllegalStateException if the command was not built by {@link #eventRegistration}
     */
    public int aenBlockByte(int offset) {
        return LittleEndian.u8(array,
                aenBlockStart() + checkedIndex("registration block byte", offset, AEN_BLOCK_SIZE));
    }

    // ---- the direct-command frame --------------------------------------------------------------

    /**
     * The transfer buffer's size {@code xferLength}.
     *
     * @return the xferLength field
     */
    public int xferLength() {
        return LittleEndian.i32(array, XFER_LENGTH);
    }

    /**
     * Sets the transfer buffer's size {@code xferLength}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setXferLength(int value) {
        LittleEndian.putI32(array, XFER_LENGTH, value);
        return this;
    }

    /**
     * The direct command's opcode.
     *
     * @return the opcode field
     */
    public int opcode() {
        return LittleEndian.i32(array, OPCODE);
    }

    /**
     * Sets the direct command's opcode.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setOpcode(int value) {
        LittleEndian.putI32(array, OPCODE, value);
        return this;
    }

    /**
     * The frame's {@code xferFlags}.
     *
     * @return the xferFlags field
     */
    public int xferFlags() {
        return LittleEndian.u8(array, XFER_FLAGS);
    }

    /**
     * Sets the frame's {@code xferFlags}.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setXferFlags(int value) {
        LittleEndian.putU8(array, XFER_FLAGS, value);
        return this;
    }

    /**
     * One byte of the direct-command frame's mailbox.
     *
     * @param index the mailbox byte, 0 to 11 (frame bytes 16 to 27)
     * @return the byte, 0 to 255
     * @throws IndexOutOfBoundsException if {@code index} lies outside the mailbox
     */
    public int mbox(int index) {
        return LittleEndian.u8(array, MBOX + checkedIndex("mailbox byte", index, MBOX_SIZE));
    }

    /**
     * Writes one byte of the direct-command frame's mailbox.
     *
     * @param index the mailbox byte, 0 to 11 (frame bytes 16 to 27)
     * @param value the byte, its low 8 bits taken
     * @return this command
     * @throws IndexOutOfBoundsException if {@code index} lies outside the mailbox
     */
    public NativeCommandBuffer setMbox(int index, int value) {
        LittleEndian.putU8(array, MBOX + checkedIndex("mailbox byte", index, MBOX_SIZE), value);
        return this;
    }

    /**
     * After the call: the address of array byte 76, the transfer data.
     *
     * @return the address, an unsigned bit pattern
     */
    public int pXferData() {
        return LittleEndian.i32(array, P_XFER_DATA);
    }

    /**
     * Sets {@code pXferData}; the plug-in overwrites it.
     *
     * @param value the new value
     * @return this buffer
     */
    public NativeCommandBuffer setPXferData(int value) {
        LittleEndian.putI32(array, P_XFER_DATA, value);
        return this;
    }

    /**
     * A copy of {@code length} transfer bytes from transfer offset {@code offset}.
     *
     * @param offset where the bytes start, from array byte 76
     * @param length how many bytes
     * @return the copy
     * @throws IllegalArgumentException if either is negative or the bytes pass the array's end
     */
    public byte[] xferData(int offset, int length) {
        int from = checkedRange("transfer data", XFER_DATA, offset, length);
        return Arrays.copyOfRange(array, from, from + length);
    }

    /**
     * Writes {@code bytes} into the transfer data from transfer offset {@code offset}.
     *
     * @param offset where the bytes go, from array byte 76
     * @param bytes what to write
     * @return this command
     * @throws IllegalArgumentException if {@code offset} is negative or the bytes pass the array's
     *     end
     */
    public NativeCommandBuffer setXferData(int offset, byte[] bytes) {
        System.arraycopy(bytes, 0, array, checkedRange("transfer data", XFER_DATA, offset, bytes.length),
                bytes.length);
        return this;
    }

    private static int checkedIndex(String what, int index, int size) {
        if (index < 0 || index >= size) {
            throw new IndexOutOfBoundsException(what + " " + index + " (0 to " + (size - 1) + ")");
        }
        return index;
    }

    // ---- the host-information block --------------------------------------------------------

    /**
     * The host information's operating-system text: 20 blanks, the facts and a newline.
     *
     * @return the text
     */
    public String osText() {
        return text(array, OS_TEXT, OS_TEXT_SIZE);
    }

    /**
     * The host information's processor text.
     *
     * @return the text
     */
    public String processorText() {
        return text(array, PROCESSOR_TEXT, PROCESSOR_TEXT_SIZE);
    }

    /**
     * The host information's memory text.
     *
     * @return the text
     */
    public String memoryText() {
        return text(array, MEMORY_TEXT, MEMORY_TEXT_SIZE);
    }

    // ---- the snapshot request ------------------------------------------------------------------

    /**
     * Whether the plug-in takes the array as a snapshot request: byte 0 is 77.
     *
     * @return true for a snapshot request
     */
    public boolean isSnapshotRequest() {
        return array.length > 0 && LittleEndian.u8(array, 0) == SNAPSHOT_MARKER;
    }

    /**
     * A target id of the snapshot request.
     *
     * @param index 0 to 63
     * @return the id, 0 to 255
     */
    public int snapshotTargetId(int index) {
        if (index < 0 || index >= SNAPSHOT_TARGET_ID_COUNT) {
            throw new IndexOutOfBoundsException("target id " + index);
        }
        return LittleEndian.u8(array, SNAPSHOT_TARGET_IDS + index);
    }

    /**
     * The snapshot request's {@code targetCount}.
     *
     * @return the count, signed
     */
    public short snapshotTargetCount() {
        return LittleEndian.i16(array, SNAPSHOT_TARGET_COUNT);
    }

    /**
     * The snapshot request's controller id.
     *
     * @return the id, an unsigned bit pattern
     */
    public int snapshotCtrlId() {
        return LittleEndian.i32(array, SNAPSHOT_CTRL_ID);
    }

    // ---- texts ---------------------------------------------------------------------------------

    /** ASCII text from {@code offset} up to its first NUL or {@code maximumLength} bytes. */
    static String text(byte[] bytes, int offset, int maximumLength) {
        int end = offset;
        int limit = Math.min(bytes.length, offset + maximumLength);
        while (end < limit && bytes[end] != 0) {
            end++;
        }
        return new String(bytes, offset, end - offset, StandardCharsets.ISO_8859_1);
    }

    /**
     * A result code as the plug-in prints it: upper-case hexadecimal with a 0x prefix.
     *
     * @param result the code
     * @return the text, such as "0x800A"
     */
    public static String resultText(int result) {
        return "0x" + Integer.toHexString(result).toUpperCase();
    }

    @Override
    public String toString() {
        if (isSnapshotRequest()) {
            return String.format("SnapshotRequest[ctrlId=%d, count=%d]",
                    Integer.toUnsignedLong(snapshotCtrlId()), snapshotTargetCount());
        }
        if (array.length < DATA) {
            return "NativeCommandBuffer[" + array.length + " bytes]";
        }
        return String.format("NativeCommandBuffer[cmdType=%d, cmd=%d, dataSize=%d, result=%s, %d bytes]",
                cmdType(), cmd(), Integer.toUnsignedLong(dataSize()), resultText(resultWord()), array.length);
    }
}
