package jvmtests;

import java.util.ArrayList;
import java.util.List;
import plugins.QuarndexPlugin;

/**
 * Keeps a copy of every event delivered to pluginCallback: the plug-in fills the same array for
 * every event, so each one is copied as it arrives.
 */
final class EventRecorder implements QuarndexPlugin.EventListener {
    private final List<byte[]> events = new ArrayList<>();

    @Override
    public synchronized void onEvent(byte[] event) {
        events.add(event.clone());
    }

    synchronized List<byte[]> events() {
        return new ArrayList<>(events);
    }

    synchronized int count() {
        return events.size();
    }

    synchronized void clear() {
        events.clear();
    }
}
