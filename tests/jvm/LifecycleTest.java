package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import plugins.QuarndexPlugin;

/** The plug-in's life inside this JVM, against the simulator with its default scenario. */
class LifecycleTest {
    // The simulator's default version fields: second "QXSIM-2", first "5.0.112".
    private static final String VERSION = "1.14 Quarndex Version QXSIM-2.5.0.112";

    @Test
    void initialisesReportsTheVersionShutsDownAndCannotStartTwice() {
        QuarndexPlugin plugin = new QuarndexPlugin();
        JvmTestSupport.assertInitialised(plugin.quarndexInit());

        String libraryName = JvmTestSupport.simulatorDir() + "\\quarndex.dll";
        String initTrace = JvmTestSupport.readTrace();
        Pattern expected = Pattern.compile(Pattern.quote("libraryName value: " + libraryName + "\n"
                + "libraryName.c_str() value: " + libraryName + "\n")
                + "dllInstance value: (?!0\n)[^\n]+\n"
                + "pfnProcessLibCommand value: (?!0\n)[^\n]+\n"
                + Pattern.quote("Initialize library for VQ returned: 0.\n" + "QuarndexInit returns true.\n"));
        assertTrue(expected.matcher(initTrace).matches(), "trace after quarndexInit:\n" + initTrace);

        assertEquals(VERSION, plugin.getVersion());
        assertEquals(initTrace + VERSION + "\n", JvmTestSupport.readTrace(), "the version query's trace");

        assertTrue(plugin.quarndexExit(), "the simulator accepts the shutdown");

        // quarndexExit leaves the named objects open: a second quarndexInit binds and initialises
        // the library again, then finds the first object taken.
        String beforeSecond = JvmTestSupport.readTrace();
        assertFalse(plugin.quarndexInit(), "a second quarndexInit in the same process");
        String secondTrace = JvmTestSupport.readTrace().substring(beforeSecond.length());
        assertTrue(secondTrace.startsWith("libraryName value: " + libraryName + "\n"), secondTrace);
        assertTrue(secondTrace.endsWith("Initialize library for VQ returned: 0.\n"), secondTrace);

        assertTrue(plugin.quarndexExit(), "the second binding is released by a shutdown the library accepts");
    }
}
