package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The lifecycle seen from outside: each case runs in child JVMs, whose whole console output can
 * be read once they end and which meet each other's named objects. This JVM never initialises
 * the plug-in, so the objects are free for the children.
 */
class LifecycleProcessesTest {
    private static final String ALREADY_RUNNING = "Some instance of quarndexjni already running...exiting\n";

    @Test
    void aSecondInitInTheSameProcessFindsTheObjectsTaken() {
        ChildJvm.Result child = ChildJvm.named("twice").actions("init", "exit", "init", "exit").run().assertClean();
        assertEquals(List.of("init=true", "exit=true", "init=false", "exit=true"), child.reports(), child.output());
        assertTrue(child.output().contains(ALREADY_RUNNING), child.output());
    }

    @Test
    void anInitInASecondJvmFailsWhileTheFirstHoldsTheObjects() {
        ChildJvm.Running first = ChildJvm.named("holder").actions("init", "hold", "exit").start();
        first.awaitOutput("probe hold=");

        ChildJvm.Result second = ChildJvm.named("intruder").actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=false", "exit=true"), second.reports(), second.output());
        assertTrue(second.output().contains(ALREADY_RUNNING), second.output());
        assertTrue(second.trace().endsWith("Initialize library for VQ returned: 0.\n"), second.trace());

        ChildJvm.Result holder = first.finish().assertClean();
        assertEquals(List.of("init=true", "hold=waiting", "exit=true"), holder.reports(), holder.output());
        assertFalse(holder.output().contains(ALREADY_RUNNING), holder.output());

        // The names die with the process that held them, so nothing stale is left behind.
        ChildJvm.Result after = ChildJvm.named("successor").actions("init", "exit").run().assertClean();
        assertEquals(List.of("init=true", "exit=true"), after.reports(), after.output());
    }

    static Stream<Arguments> failedInitialisations() {
        String missing = JvmTestSupport.workDir().resolve("no-library-here").toString();
        String fallbackName = "./ostrel_vq.conf\\quarndex.dll";
        return Stream.of(
                Arguments.of("no-controllers", JvmTestSupport.simulatorDir().toString(), "controllers=0\n",
                        "Initialize library for VQ returned: 0.\nNo VQ Controllers found in the system!\n", true),
                Arguments.of("init-refused", JvmTestSupport.simulatorDir().toString(), "result.init=5\n",
                        "Initialize library for VQ returned: 5.\nNo VQ Controllers found in the system!\n", true),
                Arguments.of("library-missing", missing, null,
                        "libraryName value: " + missing + "\\quarndex.dll\n", false),
                Arguments.of("registry-empty", null, null,
                        "libraryName value: " + fallbackName + "\n", false));
    }

    /**
     * A failed quarndexInit answers false with its reason in the trace; quarndexExit then
     * answers whether a bound library accepted the shutdown (false when none was bound).
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("failedInitialisations")
    void aFailedInitAnswersFalse(String name, String registryLocation, String scenario, String traceHolds,
            boolean exitResult) {
        ChildJvm.Result child = ChildJvm.named(name)
                .registryLocation(registryLocation)
                .scenario(scenario)
                .actions("init", "exit")
                .run()
                .assertClean();
        assertEquals(List.of("init=false", "exit=" + exitResult), child.reports(), child.output());
        assertTrue(child.trace().contains(traceHolds), child.trace());
        assertFalse(child.trace().contains("QuarndexInit returns true."), child.trace());
        if (!exitResult) {
            assertTrue(child.trace().endsWith("dllInstance value: 0\nLoad library function returned false.\n"),
                    child.trace());
        }
    }
}
