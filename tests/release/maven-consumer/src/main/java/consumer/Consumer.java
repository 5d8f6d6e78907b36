package consumer;

import plugins.support.AlertCategory;
import plugins.support.NativeCommandBuffer;
import plugins.support.QuarndexSession;

/** Compiles only against the jar's API: a session, a command, an alert's category. */
public final class Consumer {
    private Consumer() {}

    public static void main(String[] args) throws Exception {
        try (QuarndexSession session = QuarndexSession.open(48, event -> {})) {
            session.send(NativeCommandBuffer.hostInformation());
            System.out.println(AlertCategory.ofBits(0x0008));
        }
    }
}
