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
        for (String mode : List.of("main", "nulllib", "memory")) {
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
        for (String mode : List.of("main", "nulllib", "memory")) {
            Path p = out.resolve(mode + ".md");
            if (Files.exists(p)) {
                md.append(Files.readString(p));
            }
        }
        Files.writeString(out.resolve("results.md"), md.toString(), StandardCharsets.UTF_8);
    }

    interface Test {
        boolean holds(double v);
    }

    private static void row(StringBuilder md, String what, String must, double[] s, Test test) {
        md.append("| ").append(what).append(" | ").append(must).append(" | ");
        if (s == null) {
            md.append("not measured | — |\n");
            return;
        }
        md.append(s[1] == s[2] ? Bench.fmt(s[0]) : Bench.span(s)).append(" | ")
                .append(test.holds(s[0]) ? "yes" : "**no**").append(" |\n");
    }
}
