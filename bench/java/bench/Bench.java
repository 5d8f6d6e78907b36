package bench;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.function.Consumer;
import plugins.QuarndexPlugin;
import plugins.support.NativeCommandBuffer;
import plugins.support.SimulatorControl;
import plugins.support.SimulatorControl.RaiseEvents;

/**
 * The plug-in's benchmarks, side by side with the floors and the JNA peers (scripts/bench.sh
 * runs it). One JVM per mode, since the plug-in binds one storage library per process:
 *
 * <ul>
 *   <li>{@code main}: commands, direct command, host information, snapshot requests, event
 *       delivery and scaling, against the simulator;
 *   <li>{@code nulllib}: scaling against a storage library that shares nothing between threads;
 *   <li>{@code memory}: heap bytes per command and per event (with the allocation counter
 *       preloaded) and the resident size over a long run;
 *   <li>{@code hosted}, {@code hosted-partner}, {@code hostedmemory}: the hosted form, in a
 *       64-bit JVM, with the in-process figures of the same run from an i386 JVM beside it (see
 *       {@link Hosted});
 *   <li>{@code report}: puts the figures of the others together into results.md.
 * </ul>
 *
 * <p>Every timed case runs a batch per round; the cases of a round run one after another, each
 * round starting at the next case, after warm-up rounds that are thrown away. A ratio is taken in
 * each round against its floor of the same round; a figure is the median over the rounds with
 * the minimum and maximum.
 */
public final class Bench {
    static final int EVENT_LENGTH = 512;
    static final String FIGURES = ".figures";
    static final String ROUNDS = ".rounds";

    final Path out;
    final int rounds = Integer.getInteger("bench.rounds", 15);
    final int warmup = Integer.getInteger("bench.warmup", 3);
    final double scale = Double.parseDouble(System.getProperty("bench.scale", "1"));
    final StringBuilder md = new StringBuilder();
    final Map<String, double[]> figures = new LinkedHashMap<>();
    // Figures kept round by round, for ratios that the report takes across two JVMs.
    final Map<String, double[]> perRound = new LinkedHashMap<>();

    QuarndexPlugin plugin;
    SimulatorControl control;

    Bench(Path out) {
        this.out = out;
    }

    public static void main(String[] args) throws Exception {
        String mode = System.getProperty("bench.mode", "main");
        Bench bench = new Bench(Paths.get(System.getProperty("bench.out", ".")));
        switch (mode) {
            case "main" -> bench.runMain();
            case "nulllib" -> bench.runNullLibrary();
            case "memory" -> bench.runMemory();
            case "hosted" -> new Hosted(bench).runHosted();
            case "hosted-partner" -> new Hosted(bench).runPartner();
            case "hostedmemory" -> new Hosted(bench).runMemory();
            case "report" -> Report.write(bench.out);
            case "profile" -> bench.runProfile();
            default -> throw new IllegalArgumentException("unknown bench.mode " + mode);
        }
        // Leaves the JVM without waiting for the threads parked in the plug-in and the floor.
        System.exit(0);
    }

    // ---- cases, rounds and statistics ---------------------------------------------------------

    interface Body {
        void run(int n) throws Exception;
    }

    /** A process whose CPU time a case reports per operation beside its time (pid 0: this JVM). */
    record Clock(String process, long pid) {
        long nanos() {
            return Floor.cpuNanos(pid);
        }
    }

    /**
     * Two JVMs taking turns round by round, so that the figures of both are taken in the same
     * stretch of time: each waits for a byte on bench.turnIn before its round and writes one to
     * bench.turnOut after it, two FIFOs that scripts/bench.sh made and started one of them on.
     */
    static final class Turn {
        final RandomAccessFile in;
        final RandomAccessFile out;

        Turn(String in, String out) throws IOException {
            // Read and write: opening a FIFO so does not wait for the other end.
            this.in = new RandomAccessFile(in, "rw");
            this.out = new RandomAccessFile(out, "rw");
        }

        static Turn fromProperties() throws IOException {
            String in = System.getProperty("bench.turnIn");
            return in == null ? null : new Turn(in, System.getProperty("bench.turnOut"));
        }

        void await() throws IOException {
            in.read();
        }

        void pass() throws IOException {
            out.write('t');
        }
    }

    /** A timed case: a batch of {@code batch} operations per round, nanoseconds per operation. */
    static final class Case {
        final String name;
        final int batch;
        final Body body;
        Runnable prepare = () -> {};
        Runnable after = () -> {};
        final List<Clock> clocks = new ArrayList<>();
        double[] ns;
        double[][] cpu; // per clock, per round: CPU nanoseconds per operation

        Case(String name, int batch, Body body) {
            this.name = name;
            this.batch = Math.max(1, batch);
            this.body = body;
        }

        Case prepare(Runnable r) {
            prepare = r;
            return this;
        }

        Case after(Runnable r) {
            after = r;
            return this;
        }

        Case cpu(Clock... processes) {
            clocks.addAll(List.of(processes));
            return this;
        }
    }

    /** The machine's own speed-up: native threads that share nothing, doing what the JVM does per command. */
    void machineSection(List<Case> machine) {
        md.append("\nWhat this machine itself gives: native threads that share nothing, each copying 400 bytes "
                + "into memory from malloc and back and freeing it, as the JVM does for each command's elements:\n\n");
        md.append("| threads | copies/s | × 1 thread |\n|---|---|---|\n");
        double[] one = throughput(machine.get(0).ns);
        for (int i = 0; i < THREADS.length; i++) {
            double[] thr = throughput(machine.get(i).ns);
            double[] rel = perRoundOver(thr, one);
            md.append("| ").append(THREADS[i]).append(" | ").append(spanM(stats(thr))).append(" | ")
                    .append(span(stats(rel))).append(" |\n");
            if (THREADS[i] == 8) {
                efficiencyFigure("scaling-machine", rel);
            }
        }
    }

    /** key.eff8: 8 threads' speed-up over one thread's, per round, as a share of 8. */
    void efficiencyFigure(String key, double[] speedUpOf8) {
        double[] eff = speedUpOf8.clone();
        for (int r = 0; r < eff.length; r++) {
            eff[r] /= 8;
        }
        figure(key + ".eff8", eff);
    }

    int batch(int n) {
        return (int) Math.max(1, Math.round(n * scale));
    }

    void runRounds(List<Case> cases) throws Exception {
        runRounds(cases, null);
    }

    /** As {@link #runRounds(List)}, each round in turn with another JVM when turn is not null. */
    void runRounds(List<Case> cases, Turn turn) throws Exception {
        for (Case c : cases) {
            c.ns = new double[rounds];
            c.cpu = new double[c.clocks.size()][rounds];
        }
        for (int round = -warmup; round < rounds; round++) {
            if (turn != null) {
                turn.await();
            }
            for (int k = 0; k < cases.size(); k++) {
                Case c = cases.get(Math.floorMod(k + round, cases.size()));
                c.prepare.run();
                long[] cpuBefore = cpuNow(c);
                long start = System.nanoTime();
                c.body.run(c.batch);
                long elapsed = System.nanoTime() - start;
                long[] cpuAfter = cpuNow(c);
                c.after.run();
                if (round >= 0) {
                    c.ns[round] = (double) elapsed / c.batch;
                    for (int j = 0; j < cpuAfter.length; j++) {
                        c.cpu[j][round] = (double) (cpuAfter[j] - cpuBefore[j]) / c.batch;
                    }
                }
            }
            if (turn != null) {
                turn.pass();
            }
            System.err.printf("bench: round %d of %d done%n", round + 1, rounds);
        }
    }

    static long[] cpuNow(Case c) {
        long[] now = new long[c.clocks.size()];
        for (int j = 0; j < now.length; j++) {
            now[j] = c.clocks.get(j).nanos();
        }
        return now;
    }

    /** key.ns and key.cpu.PROCESS for each clock, and key.cpu.total, kept round by round too. */
    void caseFigures(String key, Case c) {
        figure(key + ".ns", c.ns);
        perRound.put(key + ".ns", c.ns);
        double[] total = new double[c.ns.length];
        for (int j = 0; j < c.clocks.size(); j++) {
            figure(key + ".cpu." + c.clocks.get(j).process(), c.cpu[j]);
            for (int r = 0; r < total.length; r++) {
                total[r] += c.cpu[j][r];
            }
        }
        if (c.clocks.size() > 1) {
            figure(key + ".cpu.total", total);
        }
    }

    /** {median, min, max}. */
    static double[] stats(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        int n = sorted.length;
        double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        return new double[] {median, sorted[0], sorted[n - 1]};
    }

    static double[] ratios(Case a, Case b) {
        double[] r = new double[a.ns.length];
        for (int i = 0; i < r.length; i++) {
            r[i] = a.ns[i] / b.ns[i];
        }
        return r;
    }

    static String fmt(double v) {
        if (v >= 1000) {
            return String.format(Locale.ROOT, "%.0f", v);
        }
        if (v >= 100) {
            return String.format(Locale.ROOT, "%.1f", v);
        }
        return String.format(Locale.ROOT, "%.2f", v);
    }

    static String span(double[] s) {
        return fmt(s[0]) + " (" + fmt(s[1]) + "–" + fmt(s[2]) + ")";
    }

    static String time(double[] ns) {
        return timeOfStats(stats(ns));
    }

    /** {median, min, max} of nanoseconds, in µs from 100 µs on. */
    static String timeOfStats(double[] s) {
        if (s[0] >= 100_000) {
            return span(new double[] {s[0] / 1000, s[1] / 1000, s[2] / 1000}) + " µs";
        }
        return span(s) + " ns";
    }

    void figure(String key, double[] perRound) {
        figures.put(key, stats(perRound));
    }

    void writeOutputs(String mode) throws IOException {
        Files.createDirectories(out);
        Files.writeString(out.resolve(mode + ".md"), md.toString(), StandardCharsets.UTF_8);
        StringBuilder f = new StringBuilder();
        for (Map.Entry<String, double[]> e : figures.entrySet()) {
            double[] s = e.getValue();
            f.append(String.format(Locale.ROOT, "%s\t%.6g\t%.6g\t%.6g%n", e.getKey(), s[0], s[1], s[2]));
        }
        Files.writeString(out.resolve(mode + FIGURES), f.toString(), StandardCharsets.UTF_8);
        StringBuilder r = new StringBuilder();
        for (Map.Entry<String, double[]> e : perRound.entrySet()) {
            r.append(e.getKey());
            for (double v : e.getValue()) {
                r.append(String.format(Locale.ROOT, "\t%.6g", v));
            }
            r.append('\n');
        }
        Files.writeString(out.resolve(mode + ROUNDS), r.toString(), StandardCharsets.UTF_8);
    }

    // ---- the plug-in and the simulator ----------------------------------------------------------

    void initPlugin(boolean simulator) {
        plugin = new QuarndexPlugin();
        if (!plugin.quarndexInit()) {
            throw new IllegalStateException("quarndexInit failed: see quarndexjnidebug.txt");
        }
        if (simulator) {
            control = new SimulatorControl(plugin);
            // Answers at once: no packet record, which would copy and keep every command.
            control.configure("record=0\n");
        }
    }

    void registerPlugin() {
        NativeCommandBuffer registration = NativeCommandBuffer.eventRegistration(40);
        plugin.processNativeCommand(registration.array());
        check(registration.resultWord() == 0, "event registration answered " + registration.resultWord());
    }

    static void check(boolean condition, String what) {
        if (!condition) {
            throw new IllegalStateException(what);
        }
    }

    static Thread parked(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    /** An ordinary command of {@code length} array bytes that the simulator answers at once. */
    static byte[] ordinary(int length) {
        return NativeCommandBuffer.command(2, 7, length - NativeCommandBuffer.DATA).array();
    }

    void raiseAndWait(int threads, int n) {
        control.raiseEvents(RaiseEvents.threads(threads).eventsPerThread(Math.max(1, n / threads))
                .eventLength(EVENT_LENGTH).eventId(0x1234).categoryBits(0x21));
        check(control.waitEvents(Duration.ofMinutes(10)), "events not delivered within 10 minutes");
    }

    static String scenarioWithDrives(int drives) {
        StringBuilder s = new StringBuilder("record=0\n");
        for (int t = 0; t < drives; t++) {
            s.append("ld.0.").append(t).append('=').append(100 + t).append('\n');
        }
        return s.toString();
    }

    static int[] targets(int n) {
        int[] ids = new int[n];
        for (int i = 0; i < n; i++) {
            ids[i] = i;
        }
        return ids;
    }

    /** T threads, each with its own array, doing m operations at once; the caller times it. */
    static final class Pool {
        final int threads;
        final CyclicBarrier start;
        final CyclicBarrier done;
        volatile int perThread;

        Pool(int threads, int arrayLength, Consumer<byte[]> op) {
            this.threads = threads;
            start = new CyclicBarrier(threads + 1);
            done = new CyclicBarrier(threads + 1);
            for (int i = 0; i < threads; i++) {
                parked("bench-worker", () -> {
                    try {
                        for (;;) {
                            start.await();
                            // Made afresh for each round on its own thread, so in that thread's
                            // allocation buffer. Arrays that lie side by side share cache lines at
                            // their ends, which every command writes back: arrays made one after
                            // another on one thread do, and so can arrays that a garbage
                            // collection has copied together.
                            byte[] array = ordinary(arrayLength);
                            for (int k = perThread; k > 0; k--) {
                                op.accept(array);
                            }
                            done.await();
                        }
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                });
            }
        }

        /** n operations in all, n / threads on each thread. */
        void run(int n) throws Exception {
            perThread = Math.max(1, n / threads);
            start.await();
            done.await();
        }
    }

    List<Case> scalingCases(String prefix, Consumer<byte[]> op, int[] threadCounts, int perThread) {
        List<Case> cases = new ArrayList<>();
        for (int t : threadCounts) {
            Pool pool = new Pool(t, 400, op);
            cases.add(new Case(prefix + t, batch(perThread) * t, pool::run));
        }
        return cases;
    }

    void scalingSection(String title, String key, List<Case> plugin, List<Case> floor, int[] threadCounts)
            throws IOException {
        md.append("\n### ").append(title).append("\n\n");
        md.append("| threads | plug-in, commands/s | plug-in, × 1 thread | floor, commands/s | floor, × 1 thread |\n");
        md.append("|---|---|---|---|---|\n");
        StringBuilder dat = new StringBuilder("# threads plugin_median plugin_min plugin_max floor_median floor_min floor_max\n");
        for (int i = 0; i < threadCounts.length; i++) {
            double[] pThr = throughput(plugin.get(i).ns);
            double[] fThr = throughput(floor.get(i).ns);
            double[] pRel = perRoundOver(pThr, throughput(plugin.get(0).ns));
            double[] fRel = perRoundOver(fThr, throughput(floor.get(0).ns));
            md.append("| ").append(threadCounts[i]).append(" | ").append(spanM(stats(pThr))).append(" | ")
                    .append(span(stats(pRel))).append(" | ").append(spanM(stats(fThr))).append(" | ")
                    .append(span(stats(fRel))).append(" |\n");
            double[] ps = stats(pThr);
            double[] fs = stats(fThr);
            dat.append(String.format(Locale.ROOT, "%d %.0f %.0f %.0f %.0f %.0f %.0f%n", threadCounts[i], ps[0], ps[1],
                    ps[2], fs[0], fs[1], fs[2]));
            if (threadCounts[i] == 8) {
                efficiencyFigure(key, pRel);
            }
        }
        Files.createDirectories(out);
        Files.writeString(out.resolve(key + ".dat"), dat.toString(), StandardCharsets.UTF_8);
    }

    static double[] throughput(double[] nsPerOp) {
        double[] r = new double[nsPerOp.length];
        for (int i = 0; i < r.length; i++) {
            r[i] = 1e9 / nsPerOp[i];
        }
        return r;
    }

    static double[] perRoundOver(double[] a, double[] b) {
        double[] r = new double[a.length];
        for (int i = 0; i < r.length; i++) {
            r[i] = a[i] / b[i];
        }
        return r;
    }

    static String spanM(double[] s) {
        return String.format(Locale.ROOT, "%.2f M (%.2f–%.2f)", s[0] / 1e6, s[1] / 1e6, s[2] / 1e6);
    }

    static final int[] THREADS = {1, 2, 4, 8};
    // Commands per thread and round, about a tenth of a second: the threads' start and end at the
    // barriers take up to a millisecond, which a batch of a few milliseconds would count as time
    // the commands took.
    static final int SCALING_BATCH = 1_000_000;

    // ---- mode main ------------------------------------------------------------------------------

    void runMain() throws Exception {
        String simulatorPath = System.getProperty("bench.simulator");
        String emptyMountTable = System.getProperty("bench.emptyMountinfo");
        check(Floor.bind(System.getProperty("bench.empty"), simulatorPath), "the floor's libraries did not load");
        initPlugin(true);
        JnaPeer.bind(simulatorPath);
        registerPlugin();

        // The lent delivery thread and the floor's parked Java thread stay for the whole run.
        parked("plugin-delivery", () -> plugin.startCallbackThread(new byte[EVENT_LENGTH]));
        Floor floorSink = new Floor();
        parked("floor-delivery", () -> floorSink.handoffLoop(new byte[EVENT_LENGTH]));

        // 1, 2: commands.
        List<Case> commands = new ArrayList<>();
        Map<Integer, Case[]> bySize = new LinkedHashMap<>();
        for (int size : new int[] {64, 400, 4096}) {
            // One array for the floors, the plug-in and the peer: the JVM's copy of the elements
            // costs more or less with where the array lies.
            byte[] a = ordinary(size);
            byte[] b = a;
            byte[] c = a;
            JnaPeer.Command peer = new JnaPeer.Command(a);
            int n = batch(size == 4096 ? 50_000 : 100_000);
            Case floor = new Case("floor " + size, n, k -> {
                for (int i = 0; i < k; i++) {
                    Floor.command(a);
                }
            });
            Case floorLib = new Case("floor into simulator " + size, n, k -> {
                for (int i = 0; i < k; i++) {
                    Floor.commandToLibrary(b);
                }
            });
            Case plug = new Case("plug-in " + size, n, k -> {
                for (int i = 0; i < k; i++) {
                    plugin.processNativeCommand(c);
                }
            });
            Case jna = new Case("JNA peer " + size, n, k -> {
                for (int i = 0; i < k; i++) {
                    peer.send();
                }
            });
            bySize.put(size, new Case[] {floor, floorLib, plug, jna});
            commands.addAll(List.of(floor, floorLib, plug, jna));
        }
        byte[] direct = NativeCommandBuffer.directCommand(0x01020304, 64).array();
        byte[] directFloorArray = direct;
        byte[] host = NativeCommandBuffer.hostInformation().array();
        byte[] hostFloorArray = host;
        Case directFloor = new Case("floor, the direct-command array", batch(50_000), k -> {
            for (int i = 0; i < k; i++) {
                Floor.command(directFloorArray);
            }
        });
        Case directPlugin = new Case("plug-in direct command", batch(50_000), k -> {
            for (int i = 0; i < k; i++) {
                plugin.processNativeCommand(direct);
            }
        });
        Case hostFloor = new Case("floor, the host-information array", batch(20_000), k -> {
            for (int i = 0; i < k; i++) {
                Floor.command(hostFloorArray);
            }
        });
        Case hostPlugin = new Case("plug-in host information", batch(500), k -> {
            for (int i = 0; i < k; i++) {
                plugin.processNativeCommand(host);
            }
        });
        commands.addAll(List.of(directFloor, directPlugin, hostFloor, hostPlugin));
        runRounds(commands);

        md.append("\n## Commands (ns per command; ratios taken per round)\n\n");
        md.append("| array bytes | floor | floor into simulator | plug-in | JNA peer | plug-in / floor | plug-in / (floor into simulator) | JNA / floor | plug-in / JNA |\n");
        md.append("|---|---|---|---|---|---|---|---|---|\n");
        StringBuilder ratioDat = new StringBuilder("# label median min max\n");
        for (Map.Entry<Integer, Case[]> e : bySize.entrySet()) {
            Case[] c = e.getValue();
            double[] pf = ratios(c[2], c[0]);
            double[] pl = ratios(c[2], c[1]);
            double[] jf = ratios(c[3], c[0]);
            double[] pj = ratios(c[2], c[3]);
            md.append("| ").append(e.getKey()).append(" | ").append(time(c[0].ns)).append(" | ").append(time(c[1].ns))
                    .append(" | ").append(time(c[2].ns)).append(" | ").append(time(c[3].ns)).append(" | ")
                    .append(span(stats(pf))).append(" | ").append(span(stats(pl))).append(" | ")
                    .append(span(stats(jf))).append(" | ").append(span(stats(pj))).append(" |\n");
            figure("cmd" + e.getKey() + ".plugin_over_floor", pf);
            figure("cmd" + e.getKey() + ".plugin_over_floorlib", pl);
            figure("cmd" + e.getKey() + ".plugin_over_jna", pj);
            ratioDat.append(datLine("plug-in " + e.getKey() + " B", pf));
            ratioDat.append(datLine("JNA " + e.getKey() + " B", jf));
        }
        double[] df = ratios(directPlugin, directFloor);
        double[] hf = ratios(hostPlugin, hostFloor);
        md.append("\n| command | floor (the same array) | plug-in | plug-in / floor |\n|---|---|---|---|\n");
        md.append("| direct command (prints its opcode line), ").append(direct.length).append(" B | ")
                .append(time(directFloor.ns)).append(" | ").append(time(directPlugin.ns)).append(" | ")
                .append(span(stats(df))).append(" |\n");
        md.append("| host information (queries the OS), ").append(host.length).append(" B | ")
                .append(time(hostFloor.ns)).append(" | ").append(time(hostPlugin.ns)).append(" | ")
                .append(span(stats(hf))).append(" |\n");
        figure("direct.plugin_over_floor", df);
        figure("host.plugin_over_floor", hf);
        ratioDat.append(datLine("direct", df));
        ratioDat.append(datLine("host info", hf));

        // 3: snapshot requests, the flush scripted to do nothing (an empty mount table), then the
        // real flush of this machine's fixed drives.
        List<Case> snapshots = new ArrayList<>();
        for (int drives : new int[] {1, 8, 64}) {
            byte[] request = NativeCommandBuffer.snapshotRequest(0, targets(drives)).array();
            String scenario = scenarioWithDrives(drives);
            snapshots.add(new Case("snapshot " + drives, batch(drives == 64 ? 500 : 2000), k -> {
                for (int i = 0; i < k; i++) {
                    plugin.processNativeCommand(request);
                }
            }).prepare(() -> control.configure(scenario)));
        }
        byte[] realRequest = NativeCommandBuffer.snapshotRequest(0, targets(1)).array();
        String oneDrive = scenarioWithDrives(1);
        Case realFlush = new Case("snapshot 1, real flush", batch(20), k -> {
            for (int i = 0; i < k; i++) {
                plugin.processNativeCommand(realRequest);
            }
        }).prepare(() -> {
            control.configure(oneDrive);
            Floor.setEnvironment("QUARNDEX_MOUNTINFO", null);
        }).after(() -> Floor.setEnvironment("QUARNDEX_MOUNTINFO", emptyMountTable));
        snapshots.add(realFlush);
        runRounds(snapshots);
        check(control.snapshots().size() > 0, "the snapshot requests created no snapshot");
        md.append("\n## Snapshot requests (time per request)\n\n| drives | flush | time per request | per drive |\n|---|---|---|---|\n");
        for (int i = 0; i < 3; i++) {
            Case c = snapshots.get(i);
            int drives = new int[] {1, 8, 64}[i];
            double[] perDrive = c.ns.clone();
            for (int r = 0; r < perDrive.length; r++) {
                perDrive[r] /= drives;
            }
            md.append("| ").append(drives).append(" | scripted to do nothing | ").append(time(c.ns)).append(" | ")
                    .append(time(perDrive)).append(" |\n");
        }
        md.append("| 1 | this machine's fixed drives (").append(fixedDrives()).append(") | ")
                .append(time(realFlush.ns)).append(" | |\n");

        // 4: event delivery.
        List<Case> events = new ArrayList<>();
        JnaPeer.Receiver detaching = new JnaPeer.Receiver(EVENT_LENGTH, false);
        JnaPeer.Receiver attached = new JnaPeer.Receiver(EVENT_LENGTH, true);
        Map<Integer, Case[]> byThreads = new LinkedHashMap<>();
        for (int threads : new int[] {1, 4}) {
            int t = threads;
            Case floor = new Case("hand-off floor, " + t, batch(20_000), k -> check(
                    Floor.handoffRaise(t, Math.max(1, k / t), EVENT_LENGTH), "floor threads"));
            Case plug = new Case("plug-in, " + t, batch(20_000), k -> raiseAndWait(t, k))
                    .prepare(this::registerPlugin);
            Case jnaDetach = new Case("JNA attach/detach per call, " + t, batch(5_000), k -> raiseAndWait(t, k))
                    .prepare(() -> check(JnaPeer.register(detaching) == 0, "JNA registration"));
            Case jnaAttached = new Case("JNA kept attached, " + t, batch(20_000), k -> raiseAndWait(t, k))
                    .prepare(() -> check(JnaPeer.register(attached) == 0, "JNA registration"));
            byThreads.put(t, new Case[] {floor, plug, jnaDetach, jnaAttached});
            events.addAll(List.of(floor, plug, jnaDetach, jnaAttached));
        }
        SimulatorControl.EventStatus before = control.eventStatus();
        runRounds(events);
        registerPlugin();
        SimulatorControl.EventStatus after = control.eventStatus();
        check(after.raised() - before.raised() == after.returnedOne() - before.returnedOne(),
                "an event callback did not answer 1");
        md.append("\n## Event delivery (").append(EVENT_LENGTH)
                .append("-byte events to an empty callback; round trip per event)\n\n");
        md.append("| library threads | hand-off floor | plug-in | JNA, attach/detach per call | JNA, kept attached | plug-in / floor | JNA detach / floor | JNA attached / floor | plug-in events/s |\n");
        md.append("|---|---|---|---|---|---|---|---|---|\n");
        for (Map.Entry<Integer, Case[]> e : byThreads.entrySet()) {
            Case[] c = e.getValue();
            double[] pf = ratios(c[1], c[0]);
            double[] rate = throughput(c[1].ns);
            md.append("| ").append(e.getKey()).append(" | ").append(time(c[0].ns)).append(" | ").append(time(c[1].ns))
                    .append(" | ").append(time(c[2].ns)).append(" | ").append(time(c[3].ns)).append(" | ")
                    .append(span(stats(pf))).append(" | ").append(span(stats(ratios(c[2], c[0])))).append(" | ")
                    .append(span(stats(ratios(c[3], c[0])))).append(" | ")
                    .append(String.format(Locale.ROOT, "%.0f", stats(rate)[0])).append(" |\n");
            figure("events" + e.getKey() + ".plugin_over_floor", pf);
            ratioDat.append(datLine("events, " + e.getKey() + " thr", pf));
            ratioDat.append(datLine("JNA kept, " + e.getKey() + " thr", ratios(c[3], c[0])));
        }
        Files.createDirectories(out);
        Files.writeString(out.resolve("ratios.dat"), ratioDat.toString(), StandardCharsets.UTF_8);

        // 5: scaling against the simulator.
        List<Case> plugScaling = scalingCases("plug-in threads ", plugin::processNativeCommand, THREADS, SCALING_BATCH);
        List<Case> floorScaling = scalingCases("floor threads ", Floor::command, THREADS, SCALING_BATCH);
        List<Case> machineScaling = new ArrayList<>();
        for (int t : THREADS) {
            machineScaling.add(new Case("machine threads " + t, batch(SCALING_BATCH) * t,
                    k -> check(Floor.machineLoop(t, Math.max(1, k / t)), "machine threads")));
        }
        List<Case> all = new ArrayList<>(plugScaling);
        all.addAll(floorScaling);
        all.addAll(machineScaling);
        runRounds(all);
        scalingSection("Scaling against the simulator (400-byte commands, all threads at once)", "scaling-simulator",
                plugScaling, floorScaling, THREADS);
        machineSection(machineScaling);

        plugin.stopCallbackThread();
        Floor.handoffStop();
        writeOutputs("main");
    }

    static String datLine(String label, double[] perRound) {
        double[] s = stats(perRound);
        return String.format(Locale.ROOT, "\"%s\" %.4f %.4f %.4f%n", label, s[0], s[1], s[2]);
    }

    static String fixedDrives() {
        try {
            long n = Files.readAllLines(Paths.get("/proc/self/mountinfo")).stream()
                    .filter(l -> l.contains(" - ") && l.split(" - ")[1].split(" ")[1].startsWith("/dev/"))
                    .count();
            return n + " block-device mounts";
        } catch (IOException | RuntimeException e) {
            return "unknown";
        }
    }

    // ---- mode profile: untimed operations for an instruction profile ------------------------------

    /**
     * Runs bench.count operations of each kind, untimed, for valgrind --tool=callgrind with
     * --toggle-collect on the native method of interest (scripts/bench-profile.sh).
     */
    void runProfile() throws Exception {
        check(Floor.bind(System.getProperty("bench.empty"), System.getProperty("bench.simulator")),
                "the floor's libraries did not load");
        initPlugin(true);
        registerPlugin();
        parked("plugin-delivery", () -> plugin.startCallbackThread(new byte[EVENT_LENGTH]));
        Floor floorSink = new Floor();
        parked("floor-delivery", () -> floorSink.handoffLoop(new byte[EVENT_LENGTH]));
        int n = Integer.getInteger("bench.count", 2000);
        byte[] command = ordinary(400);
        byte[] direct = NativeCommandBuffer.directCommand(0x01020304, 64).array();
        byte[] host = NativeCommandBuffer.hostInformation().array();
        switch (System.getProperty("bench.op", "command")) {
            case "command" -> repeat(n, () -> plugin.processNativeCommand(command));
            case "floor" -> repeat(n, () -> Floor.command(command));
            case "floorlib" -> repeat(n, () -> Floor.commandToLibrary(command));
            case "direct" -> repeat(n, () -> plugin.processNativeCommand(direct));
            case "host" -> repeat(n, () -> plugin.processNativeCommand(host));
            case "events" -> raiseAndWait(1, n);
            case "floorevents" -> check(Floor.handoffRaise(1, n, EVENT_LENGTH), "floor threads");
            default -> throw new IllegalArgumentException("unknown bench.op");
        }
        plugin.stopCallbackThread();
        Floor.handoffStop();
    }

    static void repeat(int n, Runnable op) {
        for (int i = 0; i < n; i++) {
            op.run();
        }
    }

    // ---- mode nulllib ---------------------------------------------------------------------------

    void runNullLibrary() throws Exception {
        check(Floor.bind(System.getProperty("bench.empty"), System.getProperty("bench.storage")),
                "the floor's libraries did not load");
        initPlugin(false);
        byte[] a = ordinary(400);
        byte[] b = a;
        Case floor = new Case("floor 400", batch(100_000), k -> {
            for (int i = 0; i < k; i++) {
                Floor.command(a);
            }
        });
        Case plug = new Case("plug-in 400, library sharing nothing", batch(100_000), k -> {
            for (int i = 0; i < k; i++) {
                plugin.processNativeCommand(b);
            }
        });
        runRounds(List.of(floor, plug));
        double[] pf = ratios(plug, floor);
        md.append("\n## The plug-in's own command path: against a storage library that answers at once and shares nothing\n\n");
        md.append("| array bytes | floor | plug-in | plug-in / floor |\n|---|---|---|---|\n");
        md.append("| 400 | ").append(time(floor.ns)).append(" | ").append(time(plug.ns)).append(" | ")
                .append(span(stats(pf))).append(" |\n");
        figure("cmd400null.plugin_over_floor", pf);

        List<Case> plugScaling = scalingCases("plug-in threads ", plugin::processNativeCommand, THREADS, SCALING_BATCH);
        List<Case> floorScaling = scalingCases("floor threads ", Floor::command, THREADS, SCALING_BATCH);
        List<Case> all = new ArrayList<>(plugScaling);
        all.addAll(floorScaling);
        runRounds(all);
        scalingSection("Scaling against a storage library that shares nothing (400-byte commands)", "scaling-null",
                plugScaling, floorScaling, THREADS);
        writeOutputs("nulllib");
    }

    // ---- mode memory ----------------------------------------------------------------------------

    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    /** {armed calls, armed bytes, thread calls, thread bytes} per operation over n operations. */
    static double[] allocationsPer(int n, Runnable op) {
        long[] before = Floor.allocCounts();
        for (int i = 0; i < n; i++) {
            op.run();
        }
        long[] after = Floor.allocCounts();
        double[] per = new double[4];
        for (int i = 0; i < 4; i++) {
            per[i] = (double) (after[i] - before[i]) / n;
        }
        return per;
    }

    void runMemory() throws Exception {
        check(Floor.bind(System.getProperty("bench.empty"), System.getProperty("bench.simulator")),
                "the floor's libraries did not load");
        initPlugin(true);
        registerPlugin();
        parked("plugin-delivery", () -> plugin.startCallbackThread(new byte[EVENT_LENGTH]));
        boolean counting = Floor.allocArm("libquarndexjni.so");

        // Resident size at checkpoints: a leak grows with the count, noise and warm-up do not.
        byte[] command = ordinary(400);
        StringBuilder rss = new StringBuilder("\n| JVM resident size after | KiB |\n|---|---|\n");
        int done = 0;
        long rssFirst = 0;
        long rssTenth = 0;
        for (int checkpoint : new int[] {1000, 10_000, 100_000, 250_000, 500_000, 750_000, 1_000_000}) {
            for (; done < checkpoint; done++) {
                plugin.processNativeCommand(command);
            }
            if (checkpoint == 1000) {
                raiseAndWait(1, 1000);
            }
            long kib = rssKiB();
            rssFirst = checkpoint == 1000 ? kib : rssFirst;
            rssTenth = checkpoint == 100_000 ? kib : rssTenth;
            rss.append(String.format(Locale.ROOT, "| %,d commands%s | %d |%n", checkpoint,
                    checkpoint == 1000 ? " and 1,000 events" : "", kib));
        }
        long kib = 0;
        for (int events = 25_000; events <= 100_000; events += 25_000) {
            raiseAndWait(1, 25_000);
            kib = rssKiB();
            rss.append(String.format(Locale.ROOT, "| 1,000,000 commands and %,d events more | %d |%n", events, kib));
        }
        rss.append(String.format(Locale.ROOT, "| growth from the first 1,000 | %+d KiB |%n| growth from 100,000 commands on | %+d KiB |%n",
                kib - rssFirst, kib - rssTenth));
        figures.put("rss.growth_kib", new double[] {kib - rssTenth, kib - rssTenth, kib - rssTenth});
        figures.put("rss.growth_first_kib", new double[] {kib - rssFirst, kib - rssFirst, kib - rssFirst});

        md.append("\n## Memory\n\n");
        if (counting) {
            byte[] floorArray = ordinary(400);
            for (int i = 0; i < 100_000; i++) { // warm, so that the JIT's own work is done
                plugin.processNativeCommand(command);
                Floor.command(floorArray);
            }
            double[] plug = allocationsPer(100_000, () -> plugin.processNativeCommand(command));
            double[] floor = allocationsPer(100_000, () -> Floor.command(floorArray));
            byte[] direct = NativeCommandBuffer.directCommand(0x01020304, 64).array();
            double[] dir = allocationsPer(20_000, () -> plugin.processNativeCommand(direct));
            byte[] host = NativeCommandBuffer.hostInformation().array();
            double[] hst = allocationsPer(500, () -> plugin.processNativeCommand(host));
            control.configure(scenarioWithDrives(8));
            byte[] snap = NativeCommandBuffer.snapshotRequest(0, targets(8)).array();
            double[] snp = allocationsPer(2_000, () -> plugin.processNativeCommand(snap));
            long[] eBefore = Floor.allocCounts();
            raiseAndWait(1, 20_000);
            long[] eAfter = Floor.allocCounts();
            double eventCalls = (eAfter[0] - eBefore[0]) / 20_000.0;
            double eventBytes = (eAfter[1] - eBefore[1]) / 20_000.0;
            md.append("Counted by an allocation counter preloaded into the JVM (bench/native/alloc_counter.cpp): "
                    + "\"plug-in\" counts the allocations whose caller is the plug-in's own code, on any thread; "
                    + "\"calling thread\" counts every allocation on the Java thread that made the calls "
                    + "(the JVM's copy of the array elements included, which the floor makes too).\n\n");
            md.append("| operation | plug-in: allocations | plug-in: bytes | calling thread: allocations | calling thread: bytes |\n");
            md.append("|---|---|---|---|---|\n");
            md.append(allocRow("ordinary command, 400 B", plug));
            md.append(allocRow("floor, 400 B", floor));
            md.append(allocRow("direct command", dir));
            md.append(allocRow("host information", hst));
            md.append(allocRow("snapshot request, 8 drives", snp));
            md.append(String.format(Locale.ROOT, "| event, 1 library thread | %.3f | %.1f | | |%n", eventCalls, eventBytes));
            figures.put("heap.command.plugin_bytes", new double[] {plug[1], plug[1], plug[1]});
            figures.put("heap.command.thread_bytes_over_floor",
                    new double[] {plug[3] - floor[3], plug[3] - floor[3], plug[3] - floor[3]});
            figures.put("heap.event.plugin_bytes", new double[] {eventBytes, eventBytes, eventBytes});
        } else {
            md.append("(The allocation counter was not preloaded: no heap counts.)\n");
        }
        md.append(rss);
        plugin.stopCallbackThread();
        writeOutputs("memory");
    }

    static String allocRow(String name, double[] per) {
        return String.format(Locale.ROOT, "| %s | %.3f | %.1f | %.3f | %.1f |%n", name, per[0], per[1], per[2], per[3]);
    }
}
