package bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/** Puts the figures of the bench's runs together into results.md, the check table first. */
final class Report {
    private Report() {}

    static void write(Path out) throws IOException {
        Map<String, double[]> f = new HashMap<>();
        for (String mode : List.of("main", "nulllib", "memory", "hosted", "hosted-partner", "hostedmemory")) {
            Path p = out.resolve(mode + Bench.FIGURES);
            if (!Files.exists(p)) {
                continue;
            }
            for (String line : Files.readAllLines(p)) {
                String[] parts = line.split("\t");
                if (parts.length == 4) {
                    f.put(parts[0], new double[] {Double.parseDouble(parts[1]), Double.parseDouble(parts[2]),
                            Double.parseDouble(parts[3])});
                }
            }
        }
        int cores = Runtime.getRuntime().availableProcessors();
        StringBuilder md = new StringBuilder();
        md.append("# Benchmark results\n\n");
        Path machine = out.resolve("machine.md");
        if (Files.exists(machine)) {
            md.append(Files.readString(machine)).append('\n');
        }
        md.append("Medians over the rounds, with the minimum and maximum in brackets; each ratio is taken "
                + "within one round against its floor of the same round.\n\n");
        if (f.containsKey("cmd400.plugin_over_floor") || f.containsKey("cmd400null.plugin_over_floor")
                || f.containsKey("rss.growth_kib")) {
            inProcess(md, f, cores);
        }
        for (String mode : List.of("main", "nulllib", "memory")) {
            Path p = out.resolve(mode + ".md");
            if (Files.exists(p)) {
                md.append(Files.readString(p));
            }
        }
        if (f.containsKey("hosted.cmd400.ns") || f.containsKey("hosted.rss.growth_kib")) {
            hosted(md, f, out, cores);
        }
        Files.writeString(out.resolve("results.md"), md.toString(), StandardCharsets.UTF_8);
    }

    /** The in-process form's figures to reach. */
    private static void inProcess(StringBuilder md, Map<String, double[]> f, int cores) {
        md.append("## The figures to reach\n\n| what | must be | measured | holds |\n|---|---|---|---|\n");
        row(md, "ordinary command, 400 bytes, / floor", "≤ 1.10", f.get("cmd400.plugin_over_floor"), v -> v <= 1.10);
        row(md, "ordinary command, 400 bytes, / JNA peer", "< 1", f.get("cmd400.plugin_over_jna"), v -> v < 1);
        row(md, "direct command / floor", "≤ 1.5", f.get("direct.plugin_over_floor"), v -> v <= 1.5);
        row(md, "host information / floor", "≤ 1.5", f.get("host.plugin_over_floor"), v -> v <= 1.5);
        row(md, "event delivery, 1 library thread, / bare hand-off", "≤ 1.10", f.get("events1.plugin_over_floor"),
                v -> v <= 1.10);
        String coreNote = cores >= 8 ? "" : " (this machine has " + cores + " cores, fewer than 8)";
        row(md, "8 threads / (8 × 1 thread), against the simulator" + coreNote, "≥ 0.8",
                f.get("scaling-simulator.eff8"), v -> v >= 0.8);
        row(md, "8 threads / (8 × 1 thread), against a library that shares nothing" + coreNote, "≥ 0.8",
                f.get("scaling-null.eff8"), v -> v >= 0.8);
        row(md, "8 threads / (8 × 1 thread), native threads that share nothing: what this machine gives", "(≥ 0.8 to judge)",
                f.get("scaling-machine.eff8"), v -> v >= 0.8);
        row(md, "heap bytes the plug-in allocates per event", "0", f.get("heap.event.plugin_bytes"), v -> v == 0);
        row(md, "heap bytes the plug-in allocates per ordinary command", "(0 expected)",
                f.get("heap.command.plugin_bytes"), v -> v == 0);
        row(md, "ordinary command, 400 bytes, / floor, against a library that shares nothing", "≤ 1.10",
                f.get("cmd400null.plugin_over_floor"), v -> v <= 1.10);
        row(md, "resident size growth, 100,000 to 1,000,000 commands and 100,000 events, KiB", "noise", f.get("rss.growth_kib"),
                v -> Math.abs(v) < 1024);
    }

    /** The hosted form's section: its figures to reach, then time and CPU per operation. */
    private static void hosted(StringBuilder md, Map<String, double[]> f, Path out, int cores) throws IOException {
        Map<String, double[]> rounds = new HashMap<>();
        for (String mode : List.of("hosted", "hosted-partner")) {
            Path p = out.resolve(mode + Bench.ROUNDS);
            if (!Files.exists(p)) {
                continue;
            }
            for (String line : Files.readAllLines(p)) {
                String[] parts = line.split("\t");
                double[] values = new double[parts.length - 1];
                for (int i = 1; i < parts.length; i++) {
                    values[i - 1] = Double.parseDouble(parts[i]);
                }
                rounds.put(parts[0], values);
            }
        }
        // The two JVMs took turns round by round: round r of one beside round r of the other.
        double[] events = across(rounds.get("hosted.events1.ns"), rounds.get("inprocess.events1.ns"));
        double[] commands = across(rounds.get("hosted.cmd400.ns"), rounds.get("inprocess.cmd400.ns"));
        md.append("\n## The hosted form\n\n");
        md.append("A 64-bit JVM through the host, beside an i386 JVM with the in-process plug-in taking turns with it round by round. This machine has "
                + cores + " cores.\n\n");
        md.append("| what | must be | measured | holds |\n|---|---|---|---|\n");
        row(md, "ordinary 400-byte command through the host / bare request-reply of the same 400 bytes over the "
                + "channel (the same wake-up), same run", "≤ 1.3", f.get("hosted.cmd400_over_channel"), v -> v <= 1.3);
        row(md, "the same command / request-reply of the same bytes over a Unix socket pair", "≤ 0.5",
                f.get("hosted.cmd400_over_socket"), v -> v <= 0.5);
        row(md, "event round trip through the host / in-process event round trip, same run (aim 1.3)", "≤ 2.0",
                events == null ? null : Bench.stats(events), v -> v <= 2.0);
        String coreNote = cores >= 16 ? "" : " (this machine has " + cores + " cores: 8 pairs keep 16 threads busy)";
        row(md, "8 calling threads / (8 × 1 thread), over what 8 independent request-reply pairs over the channel "
                + "give, same run" + coreNote, "≥ 0.8", f.get("scaling-hosted.over_pairs"), v -> v >= 0.8);
        row(md, "8 calling threads / (8 × 1 thread) through the host", "(informative)", f.get("scaling-hosted.eff8"),
                null);
        row(md, "8 request-reply pairs / (8 × 1 pair) over the channel: what this machine gives", "(informative)",
                f.get("scaling-hosted.pairs.eff8"), null);
        // The JVM's calling thread and the JVM as a whole count the JVM's own allocations too (the
        // compiler's requests, its threads): they inform, the product's own code must hold.
        String[][] heap = {
            {"command", "bridge", "the bridge's own code (in the JVM)", "0"},
            {"command", "host_own", "the host's own code", "0"},
            {"command", "host", "the host, whole process", "0"},
            {"command", "thread", "the JVM's calling thread, the JVM's own included", "(0 expected)"},
            {"event", "bridge", "the bridge's own code (in the JVM)", "0"},
            {"event", "host_own", "the host's own code", "0"},
            {"event", "host", "the host, whole process", "0"},
        };
        for (String[] h : heap) {
            double[] v = f.get("hosted.heap." + h[0] + "." + h[1]);
            md.append("| heap allocations per ").append(h[0].equals("command") ? "ordinary command" : "event")
                    .append(", steady state, ").append(h[2]).append(" | ").append(h[3]).append(" | ")
                    .append(v == null ? "not measured | — |" : String.format(Locale.ROOT, "%.5f | %s |", v[0],
                            h[3].equals("0") ? (v[0] == 0 ? "yes" : "**no**") : "—"))
                    .append('\n');
        }
        row(md, "host resident size growth, 100,000 to 1,000,000 commands, KiB", "flat (≤ 64)",
                f.get("hosted.rss.growth_kib"), v -> Math.abs(v) <= 64);

        md.append("\n### Time and CPU per operation (400-byte commands; 512-byte events to an empty callback, "
                + "1 library thread)\n\n");
        md.append("CPU is what each process spent over the batch (all its threads, from its CPU clock), divided by the "
                + "operations: the other process is the host, or the floors' peer.\n\n");
        md.append("| operation | time | CPU, JVM | CPU, other process | CPU, both |\n|---|---|---|---|---|\n");
        timeRow(md, f, "in-process command (i386 JVM, same run)", "inprocess.cmd400");
        timeRow(md, f, "command through the host", "hosted.cmd400");
        timeRow(md, f, "bare request-reply over the channel (the floor)", "hosted.floor.channel");
        timeRow(md, f, "the same, as a JNI method with the array's length, its bytes in and back", "hosted.floor.channeljni");
        timeRow(md, f, "request-reply over a socket pair", "hosted.floor.socket");
        timeRow(md, f, "in-process event round trip (i386 JVM, same run)", "inprocess.events1");
        timeRow(md, f, "event round trip through the host", "hosted.events1");
        if (commands != null) {
            md.append("\nCommand through the host / in-process command, round by round: ")
                    .append(Bench.span(Bench.stats(commands))).append(".\n");
        }
        for (String mode : List.of("hosted", "hostedmemory")) {
            Path p = out.resolve(mode + ".md");
            if (Files.exists(p)) {
                md.append(Files.readString(p));
            }
        }
    }

    /** a[r] / b[r] for the rounds both have; null when either is missing. */
    private static double[] across(double[] a, double[] b) {
        if (a == null || b == null) {
            return null;
        }
        double[] r = new double[Math.min(a.length, b.length)];
        for (int i = 0; i < r.length; i++) {
            r[i] = a[i] / b[i];
        }
        return r;
    }

    private static void timeRow(StringBuilder md, Map<String, double[]> f, String what, String key) {
        double[] ns = f.get(key + ".ns");
        if (ns == null) {
            return;
        }
        double[] jvm = f.get(key + ".cpu.jvm");
        double[] other = f.get(key + ".cpu.other");
        double[] total = f.get(key + ".cpu.total");
        md.append("| ").append(what).append(" | ").append(Bench.timeOfStats(ns)).append(" | ")
                .append(jvm == null ? "" : Bench.timeOfStats(jvm)).append(" | ")
                .append(other == null ? "—" : Bench.timeOfStats(other)).append(" | ")
                .append(total == null ? (jvm == null ? "" : Bench.timeOfStats(jvm)) : Bench.timeOfStats(total))
                .append(" |\n");
    }

    interface Test {
        boolean holds(double v);
    }

    /** A figure against what it must be; test null for a figure that only informs. */
    private static void row(StringBuilder md, String what, String must, double[] s, Test test) {
        md.append("| ").append(what).append(" | ").append(must).append(" | ");
        if (s == null) {
            md.append("not measured | — |\n");
            return;
        }
        md.append(s[1] == s[2] ? Bench.fmt(s[0]) : Bench.span(s)).append(" | ")
                .append(test == null ? "—" : test.holds(s[0]) ? "yes" : "**no**").append(" |\n");
    }
}
