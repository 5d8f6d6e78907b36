package jvmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;
import plugins.support.NativeCommandBuffer;

/**
 * Any number of Java threads may be inside the plug-in at once: a thousand commands that the
 * library holds are all inside it at the same moment, and meanwhile a version query, a log call
 * and a delivery loop started and stopped all come back, in both forms. Through the host that
 * takes a channel grown well past its first segment of 64 slots while every slot is held.
 */
class ManyCallersTest {
    private static final int CALLERS = 1000;
    // Long enough for every caller to be started and to arrive while none has come back; the
    // case takes this long.
    private static final int HELD_MS = 8000;
    private static final String VERSION = "1.14 Quarndex Version QXSIM-2.5.0.112";

    @RegisterExtension
    static final CommandSession session = new CommandSession();

    @Test
    void aThousandHeldCommandsAreAllInsideAtOnceAndOtherCallsGoOn() throws InterruptedException {
        session.simulator.configure("delay.9.7=" + HELD_MS + "\n");
        AtomicInteger returned = new AtomicInteger();
        AtomicInteger answered = new AtomicInteger();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<Thread> callers = new ArrayList<>();
        for (int i = 0; i < CALLERS; i++) {
            Thread caller = new Thread(() -> {
                try {
                    NativeCommandBuffer command = NativeCommandBuffer.command(9, 7, 4);
                    if (session.plugin.processNativeCommand(command.array()) && command.resultWord() == 0) {
                        answered.incrementAndGet();
                    }
                } catch (Throwable t) {
                    failure.compareAndSet(null, t);
                }
                returned.incrementAndGet();
            }, "held-" + i);
            caller.setDaemon(true);
            caller.start();
            callers.add(caller);
        }
        // The simulator records a command when it arrives, before its delay.
        JvmTestSupport.awaitCondition(() -> session.simulator.recordCount() == CALLERS || returned.get() > 0,
                () -> "only " + session.simulator.recordCount() + " of " + CALLERS + " commands reached the library");
        assertEquals(0, returned.get(), "a held command came back before all had arrived");

        assertEquals(VERSION, session.plugin.getVersion());
        session.plugin.systemLogWin(null, "many callers", 4);
        Thread delivery = JvmTestSupport.startDelivery(session.plugin, new byte[40]);
        session.plugin.stopCallbackThread();
        JvmTestSupport.joinOrFail(delivery, "the delivery loop stopped while every command is held");
        assertEquals(0, returned.get(), "the other calls came back only after a held command");

        for (Thread caller : callers) {
            caller.join(HELD_MS + JvmTestSupport.PATIENCE.toMillis());
        }
        assertEquals(null, failure.get());
        assertEquals(CALLERS, answered.get(), "held commands answered true with result 0");
        assertTrue(session.exit());
    }
}
