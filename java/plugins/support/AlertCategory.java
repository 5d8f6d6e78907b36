package plugins.support;

/**
 * The event-log category of an alert, 1 to 10, and the {@code categoryBits} of an event record
 * that select it.
 *
 * <p>The plug-in turns the 16-bit {@code categoryBits} at bytes 24-25 of the event record into the
 * category by the first rule that holds, in this order (the first two compare the whole value,
 * the others test single bits of its low byte, so bit 0x40 wins over 0x01):
 *
 * <table class="striped">
 * <caption>categoryBits to category</caption>
 * <thead><tr><th>categoryBits</th><th>category</th></tr></thead>
 * <tbody>
 * <tr><td>exactly 0xFFFF</td><td>9</td></tr>
 * <tr><td>exactly 0x00F0</td><td>10</td></tr>
 * <tr><td>bit 0x40 set</td><td>7</td></tr>
 * <tr><td>bit 0x01 set</td><td>1</td></tr>
 * <tr><td>bit 0x02 set</td><td>2</td></tr>
 * <tr><td>bit 0x04 set</td><td>3</td></tr>
 * <tr><td>bit 0x08 set</td><td>4</td></tr>
 * <tr><td>bit 0x10 set</td><td>5</td></tr>
 * <tr><td>bit 0x20 set</td><td>6</td></tr>
 * <tr><td>bit 0x80 set</td><td>8</td></tr>
 * <tr><td>anything else (0, bits of the high byte only)</td><td>9</td></tr>
 * </tbody>
 * </table>
 *
 * <p>The names the event viewer shows for the ten categories come from the registration of the
 * event source {@code VQ_MONITOR}, which the storage library's installation makes; the plug-in
 * writes only the number, and on Linux the system-log message carries it as {@code category=N}.
 */
public enum AlertCategory {
    /** Category 1, selected by bit 0x01. */
    CATEGORY_1(1, 0x0001),
    /** Category 2, selected by bit 0x02. */
    CATEGORY_2(2, 0x0002),
    /** Category 3, selected by bit 0x04. */
    CATEGORY_3(3, 0x0004),
    /** Category 4, selected by bit 0x08. */
    CATEGORY_4(4, 0x0008),
    /** Category 5, selected by bit 0x10. */
    CATEGORY_5(5, 0x0010),
    /** Category 6, selected by bit 0x20. */
    CATEGORY_6(6, 0x0020),
    /** Category 7, selected by bit 0x40, which is tested before every other bit. */
    CATEGORY_7(7, 0x0040),
    /** Category 8, selected by bit 0x80. */
    CATEGORY_8(8, 0x0080),
    /** Category 9: no bit of the low byte (0 here), or exactly 0xFFFF. */
    CATEGORY_9(9, 0x0000),
    /** Category 10, selected by exactly 0x00F0. */
    CATEGORY_10(10, 0x00F0);

    // The bit tests after the two whole-value comparisons, in the plug-in's order.
    private static final AlertCategory[] BIT_ORDER = {
        CATEGORY_7, CATEGORY_1, CATEGORY_2, CATEGORY_3, CATEGORY_4, CATEGORY_5, CATEGORY_6, CATEGORY_8,
    };

    private final int number;
    private final int bits;

    AlertCategory(int number, int bits) {
        this.number = number;
        this.bits = bits;
    }

    /**
     * The category's number, as the event log and the system-log message show it.
     *
     * @return 1 to 10
     */
    public int number() {
        return number;
    }

    /**
     * The {@code categoryBits} that give this category; {@code ofBits(bits())} is this category.
     *
     * @return a 16-bit value
     */
    public int bits() {
        return bits;
    }

    /**
     * The category that the plug-in writes for an event record's {@code categoryBits}, by the rule
     * of the class description.
     *
     * @param categoryBits the record's bytes 24-25, 0 to 0xFFFF (higher bits are ignored, as the
     *     field holds 16)
     * @return the category
     */
    public static AlertCategory ofBits(int categoryBits) {
        int bitsOfField = categoryBits & 0xFFFF;
        if (bitsOfField == 0xFFFF) {
            return CATEGORY_9;
        }
        if (bitsOfField == 0x00F0) {
            return CATEGORY_10;
        }
        for (AlertCategory category : BIT_ORDER) {
            if ((bitsOfField & category.bits) != 0) {
                return category;
            }
        }
        return CATEGORY_9;
    }
}
