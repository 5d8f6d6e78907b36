package demo;

import plugins.support.NativeCommandBuffer;
import plugins.support.QuarndexSession;
import plugins.support.QuarndexSessionException;

/** An application that runs until it is stopped: docs/java.md shows this file as it is. */
public final class ShutdownSample {
    public static void main(String[] args) throws QuarndexSessionException, InterruptedException {
        QuarndexSession session = QuarndexSession.open(48, event -> System.out.println("event"));
        // Ctrl-C, kill (SIGTERM) and a service's stop end the JVM through its shutdown hooks:
        // the session is closed there. A close that runs already elsewhere is waited for.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                session.close();
                System.out.println("closed: quarndexExit answered true");
            } catch (QuarndexSessionException e) {
                System.out.println("close: " + e.reason() + ": " + e.getMessage());
            }
        }, "quarndex-close"));
        session.send(NativeCommandBuffer.eventRegistration(40));
        System.out.println("running: " + session.version());
        Thread.currentThread().join();  // the application's work, until the JVM is told to end
    }
}
