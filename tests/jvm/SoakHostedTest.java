package jvmtests;

import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import plugins.support.NativeCommandBuffer;

// form: hosted
// jvm-options: -Xms64m -Xmx64m -XX:+AlwaysPreTouch
// processors: 2
/**
 * SoakTest's load through the host's channel on two processors (the smallest machine CI may
 * have), where the threads that wait on the channel in both processes far outnumber the
 * processors: 16 Java threads send their commands while 4 simulator threads raise 100,000 events
 * of 4 KiB, and every eighth command is a direct command whose array fills a slot's data area
 * exactly or needs two or three of them, so that requests and replies go in parts beside the
 * other calls. Nothing is lost, duplicated or crossed, the events are done within the run's
 * limit, and both the JVM's and the host's resident sizes stay flat after the warm-up (see
 * {@link SoakLoad}).
 */
class SoakHostedTest {
    private static final int EVENTS_PER_THREAD = 25_000;
    private static final int EVENT_LENGTH = 4096;
    /** A slot's data area (channel/channel.h). */
    private static final int SLOT_DATA_SIZE = 64 * 1024;
    private static final List<Integer> LARGE_XFER_LENGTHS = List.of(
            SLOT_DATA_SIZE - NativeCommandBuffer.XFER_DATA,  // the whole array in one slot, to the byte
            SLOT_DATA_SIZE + 12_345,                         // a part and a rest of odd length
            2 * SLOT_DATA_SIZE + 1);                         // two parts and a rest of one byte

    @Test
    @Timeout(value = 300, unit = TimeUnit.SECONDS)
    void commandsAndEventsThroughTheHostOnTwoProcessorsKeepTheirOwnBytes() throws InterruptedException {
        SoakLoad.run(new SoakLoad.Shape(EVENTS_PER_THREAD, EVENT_LENGTH, LARGE_XFER_LENGTHS, true));
    }
}
