package jvmtests;

import static org.junit.jupiter.api.Assertions.assertTrue;

import plugins.QuarndexPlugin;

/**
 * The plug-in's console bytes written during one action, read from this JVM's own output. Its
 * formatted output stays in the C runtime's buffer until a stream console line flushes it, so
 * the action is framed by two flushing calls: systemLogWin with no array writes its first line
 * (flushed) and leaves its fragments in the buffer for the next flush. Nothing else may write
 * to the console meanwhile.
 */
final class ConsoleCapture {
    private static final String FLUSH_LINE = "Inside systemLogWin\n";
    private static final String FLUSH_FRAGMENTS = "sysLoggerWin is nullSeverity U32 -> 0Severity U8 -> \0";

    private ConsoleCapture() {}

    /** The console bytes the action wrote, one char per byte. */
    static synchronized String of(QuarndexPlugin plugin, Runnable action) {
        plugin.systemLogWin(null, null, 0);
        int start = JvmTestSupport.readOwnOutput().length();
        action.run();
        plugin.systemLogWin(null, null, 0);
        String framed = JvmTestSupport.readOwnOutput().substring(start);
        assertTrue(framed.startsWith(FLUSH_FRAGMENTS) && framed.endsWith(FLUSH_LINE),
                "unexpected console output around the call: " + framed);
        return framed.substring(FLUSH_FRAGMENTS.length(), framed.length() - FLUSH_LINE.length());
    }
}
