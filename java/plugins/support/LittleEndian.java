package plugins.support;

/**
 * Little-endian reads and writes of fixed-width fields at byte offsets of an array.
 *
 * <p>Every record the plug-in exchanges is little-endian. Unsigned 32-bit fields (addresses,
 * sizes, controller ids) are handled as {@code int} bit patterns; {@link #u32} widens one to its
 * unsigned value where that is wanted.
 */
public final class LittleEndian {
    private LittleEndian() {}

    /**
     * An unsigned byte.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @return the byte, 0 to 255
     */
    public static int u8(byte[] bytes, int offset) {
        return bytes[offset] & 0xFF;
    }

    /**
     * An unsigned 16-bit field.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @return the field, 0 to 65535
     */
    public static int u16(byte[] bytes, int offset) {
        return (bytes[offset] & 0xFF) | (bytes[offset + 1] & 0xFF) << 8;
    }

    /**
     * A signed 16-bit field.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @return the field
     */
    public static short i16(byte[] bytes, int offset) {
        return (short) u16(bytes, offset);
    }

    /**
     * A 32-bit field, signed or the bit pattern of an unsigned one.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @return the field
     */
    public static int i32(byte[] bytes, int offset) {
        return (bytes[offset] & 0xFF)
                | (bytes[offset + 1] & 0xFF) << 8
                | (bytes[offset + 2] & 0xFF) << 16
                | (bytes[offset + 3] & 0xFF) << 24;
    }

    /**
     * An unsigned 32-bit field, widened to its value.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @return the field, 0 to 4294967295
     */
    public static long u32(byte[] bytes, int offset) {
        return Integer.toUnsignedLong(i32(bytes, offset));
    }

    /**
     * Writes a byte.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @param value the value; its low 8 bits are written
     */
    public static void putU8(byte[] bytes, int offset, int value) {
        bytes[offset] = (byte) value;
    }

    /**
     * Writes a 16-bit field.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @param value the value; its low 16 bits are written
     */
    public static void putU16(byte[] bytes, int offset, int value) {
        bytes[offset] = (byte) value;
        bytes[offset + 1] = (byte) (value >>> 8);
    }

    /**
     * Writes a 32-bit field, signed or unsigned.
     *
     * @param bytes the array
     * @param offset the field's first byte
     * @param value the value or bit pattern
     */
    public static void putI32(byte[] bytes, int offset, int value) {
        bytes[offset] = (byte) value;
        bytes[offset + 1] = (byte) (value >>> 8);
        bytes[offset + 2] = (byte) (value >>> 16);
        bytes[offset + 3] = (byte) (value >>> 24);
    }

    /**
     * The bytes as upper-case hexadecimal pairs separated by blanks, for messages.
     *
     * @param bytes the array
     * @param offset the first byte shown
     * @param length how many bytes are shown
     * @return the text, such as "0A 80 00 00"
     */
    public static String hex(byte[] bytes, int offset, int length) {
        StringBuilder text = new StringBuilder(length * 3);
        for (int i = 0; i < length; i++) {
            if (i > 0) {
                text.append(' ');
            }
            text.append(String.format("%02X", bytes[offset + i] & 0xFF));
        }
        return text.toString();
    }
}
