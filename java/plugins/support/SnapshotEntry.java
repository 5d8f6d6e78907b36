package plugins.support;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * One drive's entry of the snapshot-creation command (the direct command with opcode {@link
 * NativeCommandBuffer#OPCODE_SNAPSHOT_CREATE}): the plug-in puts one per drive of a snapshot
 * request, end to end, into the command's transfer buffer. Offsets are from the entry's start;
 * every number is little-endian.
 *
 * <pre>{@code
 * for (SnapshotEntry entry : SnapshotEntry.readAll(record.xfer())) {
 *     System.out.println(entry.targetId() + " " + entry.sequenceNumber() + " " + entry.snapshotName());
 * }
 * }</pre>
 *
 * @param targetId the drive's target id, 0 to 255
 * @param sequenceNumber the drive's sequence number, 0 to 65535
 * @param snapshotName the snapshot's name, "VD_&lt;target&gt;_&lt;h&gt;:&lt;m&gt;:&lt;s&gt;" as
 *     the plug-in makes it; at most 59 characters of ISO-8859-1
 */
public record SnapshotEntry(int targetId, int sequenceNumber, String snapshotName) {
    /** An entry's size. */
    public static final int SIZE = 72;
    /** Offset of {@code targetId}, u8. */
    public static final int TARGET_ID = 0;
    /** Offset of {@code sequenceNumber}, u16. */
    public static final int SEQUENCE_NUMBER = 2;
    /** Offset of {@code snapshotName}, NUL-terminated and zero-filled behind its end. */
    public static final int SNAPSHOT_NAME = 12;
    /** The name field's size, its terminating NUL included. */
    public static final int SNAPSHOT_NAME_SIZE = 60;

    /**
     * Checks the fields' ranges.
     *
     * @param targetId the drive's target id, 0 to 255
     * @param sequenceNumber the drive's sequence number, 0 to 65535
     * @param snapshotName the snapshot's name, at most 59 characters of ISO-8859-1
     * @throws IllegalArgumentException if a field does not fit its place in the entry
     */
    public SnapshotEntry {
        if (targetId < 0 || targetId > 0xFF) {
            throw new IllegalArgumentException("target id " + targetId + " is not a byte");
        }
        if (sequenceNumber < 0 || sequenceNumber > 0xFFFF) {
            throw new IllegalArgumentException("sequence number " + sequenceNumber + " does not fit 16 bits");
        }
        if (snapshotName.length() >= SNAPSHOT_NAME_SIZE
                || !StandardCharsets.ISO_8859_1.newEncoder().canEncode(snapshotName)
                || snapshotName.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("snapshot name \"" + snapshotName + "\" is not at most "
                    + (SNAPSHOT_NAME_SIZE - 1) + " characters of ISO-8859-1 without a NUL");
        }
    }

    /**
     * Reads the entry that starts at {@code offset}.
     *
     * @param bytes the bytes that hold it, a transfer buffer
     * @param offset where it starts
     * @return the entry
     * @throws IllegalArgumentException if fewer than 72 bytes follow {@code offset}
     */
    public static SnapshotEntry read(byte[] bytes, int offset) {
        if (offset < 0 || bytes.length - offset < SIZE) {
            throw new IllegalArgumentException("a snapshot entry is " + SIZE + " bytes; " + bytes.length
                    + " bytes hold none at offset " + offset);
        }
        int name = offset + SNAPSHOT_NAME;
        int end = name;
        while (end < name + SNAPSHOT_NAME_SIZE - 1 && bytes[end] != 0) {
            end++;
        }
        return new SnapshotEntry(LittleEndian.u8(bytes, offset + TARGET_ID),
                LittleEndian.u16(bytes, offset + SEQUENCE_NUMBER),
                new String(bytes, name, end - name, StandardCharsets.ISO_8859_1));
    }

    /**
     * Reads every whole entry of a transfer buffer, from its start: as many as its length holds
     * whole 72-byte entries.
     *
     * @param transfer the transfer buffer, as the storage library received it
     * @return the entries, in order
     */
    public static List<SnapshotEntry> readAll(byte[] transfer) {
        List<SnapshotEntry> entries = new ArrayList<>();
        for (int offset = 0; transfer.length - offset >= SIZE; offset += SIZE) {
            entries.add(read(transfer, offset));
        }
        return entries;
    }

    /**
     * Writes the entry at {@code offset}, its reserved bytes and the name's rest zero, as the
     * plug-in lays it out.
     *
     * @param bytes the bytes to write into, a transfer buffer
     * @param offset where the entry starts
     * @throws IllegalArgumentException if fewer than 72 bytes follow {@code offset}
     */
    public void write(byte[] bytes, int offset) {
        if (offset < 0 || bytes.length - offset < SIZE) {
            throw new IllegalArgumentException("a snapshot entry is " + SIZE + " bytes; " + bytes.length
                    + " bytes hold none at offset " + offset);
        }
        Arrays.fill(bytes, offset, offset + SIZE, (byte) 0);
        LittleEndian.putU8(bytes, offset + TARGET_ID, targetId);
        LittleEndian.putU16(bytes, offset + SEQUENCE_NUMBER, sequenceNumber);
        byte[] name = snapshotName.getBytes(StandardCharsets.ISO_8859_1);
        System.arraycopy(name, 0, bytes, offset + SNAPSHOT_NAME, name.length);
    }
}
