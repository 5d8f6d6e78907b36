package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.EventStatus;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * startCallbackThread on an object whose class has no pluginCallback. A subclass of the real
 * class always inherits the method, so this class loads a build of plugins.QuarndexPlugin that
 * lacks it through a class loader of its own; the natives bind to it by their JNI names. This
 * JVM never loads the real class, so the plug-in library belongs to that loader alone.
 */
class EventMissingCallbackTest {
    private static final int BUFFER_LENGTH = 32;

    /** The variant's methods, called reflectively. */
    private static final class Variant {
        private final Class<?> type;
        private final Object instance;

        Variant() throws ReflectiveOperationException, MalformedURLException {
            URL jar = Paths.get(JvmTestSupport.property("quarndex.test.variantJar")).toUri().toURL();
            ClassLoader loader = new URLClassLoader(new URL[] {jar}, ClassLoader.getPlatformClassLoader());
            type = Class.forName("plugins.QuarndexPlugin", true, loader);
            instance = type.getConstructor().newInstance();
        }

        Object call(String name, Object... arguments) {
            try {
                Class<?>[] parameters = new Class<?>[arguments.length];
                for (int i = 0; i < arguments.length; i++) {
                    parameters[i] = arguments[i].getClass();
                }
                Method method = type.getMethod(name, parameters);
                return method.invoke(instance, arguments);
            } catch (InvocationTargetException e) {
                throw new IllegalStateException(name + " threw", e.getCause());
            } catch (ReflectiveOperationException e) {
                throw new IllegalStateException(name, e);
            }
        }
    }

    @Test
    void theLoopRunsWithoutCallingJavaAndLetsEveryEventGo() throws Exception {
        Variant plugin = new Variant();
        assertThrows(NoSuchMethodException.class, () -> plugin.type.getMethod("pluginCallback", byte[].class));
        SimulatorControl simulator =
                new SimulatorControl(command -> (Boolean) plugin.call("processNativeCommand", (Object) command));

        JvmTestSupport.assertInitialised((Boolean) plugin.call("quarndexInit"));
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        plugin.call("processNativeCommand", (Object) registration.array());
        assertEquals(0, registration.resultWord());

        Thread delivery = JvmTestSupport.startDelivery(
                () -> plugin.call("startCallbackThread", (Object) new byte[BUFFER_LENGTH]));
        // A stream console line: flushed at once, so this JVM's own output file shows it.
        JvmTestSupport.awaitCondition(() -> JvmTestSupport.readOwnOutput().contains("Mid is null\n"),
                () -> "no \"Mid is null\" line; output so far:\n" + JvmTestSupport.readOwnOutput());

        simulator.raiseEvents(RaiseEvents.threads(2).eventsPerThread(25).eventLength(BUFFER_LENGTH).eventId(81));
        EventChecks.awaitEventsDone(simulator);
        assertEquals(new EventStatus(50, 50, 50, 0), simulator.eventStatus(), "every library thread got 1");

        plugin.call("stopCallbackThread");
        JvmTestSupport.joinOrFail(delivery, "startCallbackThread after the stop");
        assertTrue((Boolean) plugin.call("quarndexExit"));
    }
}
