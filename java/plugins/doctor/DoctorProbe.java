package plugins.doctor;

import plugins.QuarndexPlugin;

/**
 * What the doctor's child JVM runs. "initialise" calls {@code quarndexInit}, then, when it
 * answered true, {@code getVersion}, and always ends with {@code quarndexExit}; "alert" writes one
 * test alert through {@code systemLogWin}. Each answer is a line "doctor-probe NAME=RESULT"; the
 * plug-in's own console lines come in between or, being buffered by its C runtime, at the end.
 */
final class DoctorProbe {
    static final String PREFIX = "doctor-probe ";
    static final String ALERT_TEXT = "quarndexjni doctor: test alert, nothing is wrong";
    /** The event record of the test alert: event id 0, no category bits. */
    static final int ALERT_RECORD_LENGTH = 26;

    private DoctorProbe() {}

    /**
     * Runs the actions named by the arguments in order and reports each answer on the console, for
     * the doctor that started this JVM.
     *
     * @param args the actions
     */
    public static void main(String[] args) {
        QuarndexPlugin plugin;
        try {
            plugin = new QuarndexPlugin();
        } catch (LinkageError e) {
            report("load", String.valueOf(e.getMessage()));
            System.exit(3);
            return;
        }
        for (String action : args) {
            switch (action) {
                case "initialise" -> initialise(plugin);
                case "alert" -> {
                    // Severity 0: an informational event.
                    plugin.systemLogWin(new byte[ALERT_RECORD_LENGTH], ALERT_TEXT, 0);
                    System.out.println();
                    report("alert", "sent");
                }
                default -> throw new IllegalArgumentException("unknown action " + action);
            }
        }
    }

    // The objects stay held only for as long as this JVM lives, which ends right after.
    private static void initialise(QuarndexPlugin plugin) {
        boolean initialised = false;
        try {
            initialised = plugin.quarndexInit();
            report("init", Boolean.toString(initialised));
            if (initialised) {
                report("version", plugin.getVersion());
            }
        } finally {
            report("exit", Boolean.toString(plugin.quarndexExit()));
        }
    }

    private static void report(String action, String result) {
        System.out.println(PREFIX + action + "=" + result);
    }
}
