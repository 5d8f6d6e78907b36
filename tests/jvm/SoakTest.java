package jvmtests;

import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

// jvm-options: -Xms64m -Xmx64m -XX:+AlwaysPreTouch
/**
 * Load on the real JVM: 16 Java threads send a mix of ordinary commands (a logical drive of their
 * own, a missing one), direct commands, host-information queries and snapshot requests while 4
 * simulator threads raise 100,000 events of 64 bytes through the delivery loop; what is checked
 * is listed in {@link SoakLoad}: every event delivered once with its own bytes, every answer its
 * command's own, the JVM's resident size flat after the warm-up, no wait unbounded.
 *
 * <p>QUARNDEX_SOAK_EVENTS_PER_THREAD raises more events per simulator thread for a longer run
 * (docs/reliability.md).
 */
class SoakTest {
    private static final int BUFFER_LENGTH = 64;

    private static int eventsPerThread() {
        String value = System.getenv("QUARNDEX_SOAK_EVENTS_PER_THREAD");
        return value != null ? Integer.parseInt(value) : 25_000;
    }

    @Test
    @Timeout(value = 300, unit = TimeUnit.SECONDS)
    void commandsAndEventsUnderLoadKeepTheirOwnBytes() throws InterruptedException {
        SoakLoad.run(new SoakLoad.Shape(eventsPerThread(), BUFFER_LENGTH, List.of(), false));
    }
}
