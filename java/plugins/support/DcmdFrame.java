package plugins.support;

import java.util.Arrays;

/**
 * The 32-byte frame of a direct command ({@code cmdType} 6, {@code cmd} 3) read out of bytes: in a
 * command array at {@link NativeCommandBuffer#DCMD_FRAME}, or in the data the storage library
 * received (as the simulator records it). Offsets are from the frame's start; every number is
 * little-endian.
 *
 * <pre>{@code
 * DcmdFrame frame = DcmdFrame.read(command.array(), NativeCommandBuffer.DCMD_FRAME);
 * if (frame.opcode() == NativeCommandBuffer.OPCODE_SNAPSHOT_CREATE) { ... }
 * }</pre>
 */
public final class DcmdFrame {
    /** The frame's size. */
    public static final int SIZE = NativeCommandBuffer.DCMD_FRAME_SIZE;
    /** Offset of {@code xferLength}, u32. */
    public static final int XFER_LENGTH = 0;
    /** Offset of {@code opcode}, u32. */
    public static final int OPCODE = 4;
    /** Offset of {@code xferFlags}, u8. */
    public static final int XFER_FLAGS = 12;
    /** Offset of the 12-byte {@code mbox}. */
    public static final int MBOX = 16;
    /** Offset of {@code pXferData}, a 4-byte address. */
    public static final int P_XFER_DATA = 28;

    private final long xferLength;
    private final int opcode;
    private final int xferFlags;
    private final byte[] mbox;
    private final long pXferData;

    private DcmdFrame(byte[] bytes, int offset) {
        xferLength = LittleEndian.u32(bytes, offset + XFER_LENGTH);
        opcode = LittleEndian.i32(bytes, offset + OPCODE);
        xferFlags = LittleEndian.u8(bytes, offset + XFER_FLAGS);
        mbox = Arrays.copyOfRange(bytes, offset + MBOX, offset + MBOX + NativeCommandBuffer.MBOX_SIZE);
        pXferData = LittleEndian.u32(bytes, offset + P_XFER_DATA);
    }

    /**
     * Reads the frame that starts at {@code offset}; the bytes are copied, so the frame stays as it
     * was read.
     *
     * @param bytes the bytes that hold the frame
     * @param offset where it starts
     * @return the frame
     * @throws IllegalArgumentException if fewer than 32 bytes follow {@code offset}
     */
    public static DcmdFrame read(byte[] bytes, int offset) {
        if (offset < 0 || bytes.length - offset < SIZE) {
            throw new IllegalArgumentException("a direct command's frame is " + SIZE + " bytes; " + bytes.length
                    + " bytes hold none at offset " + offset);
        }
        return new DcmdFrame(bytes, offset);
    }

    /**
     * The bytes of the transfer buffer.
     *
     * @return frame bytes 0-3, unsigned
     */
    public long xferLength() {
        return xferLength;
    }

    /**
     * The direct command's opcode ({@link NativeCommandBuffer#OPCODE_CTRL_TIME}, {@link
     * NativeCommandBuffer#OPCODE_SNAPSHOT_CREATE}, ...).
     *
     * @return frame bytes 4-7
     */
    public int opcode() {
        return opcode;
    }

    /**
     * The transfer's direction flags.
     *
     * @return frame byte 12
     */
    public int xferFlags() {
        return xferFlags;
    }

    /**
     * The command mailbox.
     *
     * @return a copy of frame bytes 16-27
     */
    public byte[] mbox() {
        return mbox.clone();
    }

    /**
     * The transfer buffer's address, as the plug-in set it (in the hosted form an address of the
     * host process).
     *
     * @return frame bytes 28-31, unsigned
     */
    public long pXferData() {
        return pXferData;
    }

    /** The frame's fields, the opcode and the address in hexadecimal. */
    @Override
    public String toString() {
        return String.format("DcmdFrame[opcode=0x%08X, xferLength=%d, xferFlags=0x%02X, mbox=%s, pXferData=0x%08X]",
                opcode, xferLength, xferFlags, LittleEndian.hex(mbox, 0, mbox.length), pXferData);
    }
}
