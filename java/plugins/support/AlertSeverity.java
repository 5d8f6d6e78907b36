package plugins.support;

/**
 * How grave an alert is: the severity that {@code systemLogWin} takes, and the type of the record
 * it writes. On Windows the type is the event log's (information, warning, error); on Linux the
 * system-log priority with facility user ({@code <14>}, {@code <12>}, {@code <11>}).
 *
 * <p>The plug-in reads only the low byte of the severity it is given: 0 is information, 1 a
 * warning, 2 to 4 an error, anything else a warning. This type offers one code of each kind.
 */
public enum AlertSeverity {
    /** An information record: severity 0, system-log priority {@code <14>}. */
    INFORMATION(0),
    /** A warning record: severity 1, system-log priority {@code <12>}. */
    WARNING(1),
    /** An error record: severity 2, system-log priority {@code <11>}. */
    ERROR(2);

    private final int code;

    AlertSeverity(int code) {
        this.code = code;
    }

    /**
     * The severity as {@code systemLogWin} takes it.
     *
     * @return 0, 1 or 2
     */
    public int code() {
        return code;
    }

    /**
     * The type of record the plug-in writes for a raw severity, as it maps it: its low byte 0
     * gives information, 1 a warning, 2 to 4 an error, anything else a warning.
     *
     * @param severity the severity as an application passed it to {@code systemLogWin}
     * @return the severity of the record written
     */
    public static AlertSeverity ofCode(int severity) {
        return switch (severity & 0xFF) {
            case 0 -> INFORMATION;
            case 2, 3, 4 -> ERROR;
            default -> WARNING;
        };
    }
}
