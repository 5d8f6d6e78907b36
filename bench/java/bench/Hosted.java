package bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * The hosted form's benchmarks (scripts/bench.sh, modes hosted and hostedmemory), on the
 * harness of {@link Bench}:
 *
 * <ul>
 *   <li>{@code hosted}, in the 64-bit JVM through the host: a 400-byte command, the bare
 *       request-reply floors over the channel and over a socket pair, and the event round trip,
 *       with the CPU time each process spends per operation; then the scaling through the host
 *       against that of independent request-reply pairs over the channel;
 *   <li>{@code hosted-partner}, in the i386 JVM at the same time, in-process: the same command
 *       and event round trip, each of its rounds in turn with a round of {@code hosted} (see
 *       {@link Bench.Turn}), so that the report can take their ratio round by round;
 *   <li>{@code hostedmemory}, in the 64-bit JVM with the allocation counter preloaded into both
 *       processes: heap allocations per command and event, and the host's resident size.
 * </ul>
 */
final class Hosted {
    // Commands per thread and round in the scaling run: about a tenth of a second through the
    // host, as Bench.SCALING_BATCH is in-process.
    static final int SCALING_BATCH = 100_000;
    static final int LENGTH = 400;

    final Bench bench;

    Hosted(Bench bench) {
        this.bench = bench;
    }

    /** The host this JVM's plug-in started: the child process running quarndexhost. */
    static long hostPid() {
        return ProcessHandle.current().children()
                .filter(p -> p.info().command().map(c -> c.endsWith("/quarndexhost")).orElse(false))
                .findFirst()
                .orElseThrow(() -> new IllegalStateException("no quarndexhost beside this JVM"))
                .pid();
    }

    void startPlugin() {
        bench.initPlugin(true);
        bench.registerPlugin();
        Bench.parked("plugin-delivery", () -> bench.plugin.startCallbackThread(new byte[Bench.EVENT_LENGTH]));
    }

    Bench.Case commands(String name, int n) {
        byte[] array = Bench.ordinary(LENGTH);
        return new Bench.Case(name, bench.batch(n), k -> {
            for (int i = 0; i < k; i++) {
                bench.plugin.processNativeCommand(array);
            }
        });
    }

    /**
     * The calling thread and every thread of the other process each on a processor of its own
     * while the case runs (bench.cpus, two processors): a request-reply between two processes
     * costs the time a cache line takes from one processor to the other, which on a virtual
     * machine differs several times over between pairs of processors and from moment to moment,
     * so the command and its floors are timed between the same two.
     */
    static Bench.Case pinned(Bench.Case c, long... others) {
        String[] cpus = System.getProperty("bench.cpus", "").split(",");
        if (cpus.length != 2) {
            return c;
        }
        int mine = Integer.parseInt(cpus[0].trim());
        int theirs = Integer.parseInt(cpus[1].trim());
        Runnable before = c.prepare;
        Runnable afterwards = c.after;
        return c.prepare(() -> {
            before.run();
            Bench.check(Floor.pin(0, mine), "pinning");
            for (long other : others) {
                Bench.check(Floor.pin(other, theirs), "pinning");
            }
        }).after(() -> {
            Bench.check(Floor.pin(0, -1), "unpinning");
            for (long other : others) {
                Bench.check(Floor.pin(other, -1), "unpinning");
            }
            afterwards.run();
        });
    }

    /**
     * Cases timed in turn within one batch, a chunk of each at a time: the time a cache line takes
     * between two processors of this virtual machine changes several times over from one second
     * to the next, so the command and its floors are timed over the same moments, and a round's
     * ratio is taken between figures of the same stretch of time. Each part keeps its own time and
     * CPU per operation, round by round, in a Case of its own. This JVM's CPU is read around each
     * chunk; another process's over the whole batch, since the kernel brings the CPU time of a
     * thread running on another processor up to date only now and then: each other process must
     * serve one part alone, and the spin that follows its last chunk counts to it.
     */
    final class Alternation {
        // About 2 to 10 ms of each part at a time: far shorter than the changes it evens out.
        static final int CHUNK = 10_000;
        static final int SETTLE_MS = 2;
        final List<Bench.Case> parts;
        final long[] nanos;
        final long[][] cpu;
        int batch;
        int calls;

        Alternation(List<Bench.Case> parts) {
            this.parts = parts;
            nanos = new long[parts.size()];
            cpu = new long[parts.size()][];
            for (Bench.Case p : parts) {
                p.ns = new double[bench.rounds];
                p.cpu = new double[p.clocks.size()][bench.rounds];
            }
        }

        /** n operations of each part. */
        Bench.Case asCase(String name, int n) {
            Bench.Case c = new Bench.Case(name, bench.batch(n), this::run);
            c.after(this::keep);
            return c;
        }

        void run(int n) throws Exception {
            Arrays.fill(nanos, 0);
            for (int i = 0; i < parts.size(); i++) {
                cpu[i] = new long[parts.get(i).clocks.size()];
                accrue(i, false, -1);
            }
            for (int done = 0; done < n; done += CHUNK) {
                int k = Math.min(CHUNK, n - done);
                for (int i = 0; i < parts.size(); i++) {
                    accrue(i, true, -1);
                    long start = System.nanoTime();
                    parts.get(i).body.run(k);
                    nanos[i] += System.nanoTime() - start;
                    accrue(i, true, 1);
                    // The other process spins a while after its last request before it sleeps;
                    // the next part's, pinned to the same processor, starts once it has.
                    Thread.sleep(SETTLE_MS);
                }
            }
            for (int i = 0; i < parts.size(); i++) {
                accrue(i, false, 1);
            }
            batch = n;
        }

        /** Adds sign × the CPU clocks of part i: this JVM's (own) or the other processes'. */
        void accrue(int i, boolean own, int sign) {
            List<Bench.Clock> clocks = parts.get(i).clocks;
            for (int j = 0; j < clocks.size(); j++) {
                if ((clocks.get(j).pid() == 0) == own) {
                    cpu[i][j] += sign * clocks.get(j).nanos();
                }
            }
        }

        void keep() {
            int round = calls++ - bench.warmup;
            if (round < 0) {
                return;
            }
            for (int i = 0; i < parts.size(); i++) {
                Bench.Case p = parts.get(i);
                p.ns[round] = (double) nanos[i] / batch;
                for (int j = 0; j < p.clocks.size(); j++) {
                    p.cpu[j][round] = (double) cpu[i][j] / batch;
                }
            }
        }
    }

    Bench.Case events(String name, int n) {
        return new Bench.Case(name, bench.batch(n), k -> bench.raiseAndWait(1, k));
    }

    // ---- mode hosted-partner: the in-process figures of the same run ----------------------------

    void runPartner() throws Exception {
        startPlugin();
        Bench.Clock jvm = new Bench.Clock("jvm", 0);
        Bench.Case command = commands("in-process command", 100_000).cpu(jvm);
        Bench.Case event = events("in-process event", 20_000).cpu(jvm);
        bench.runRounds(List.of(command, event), Bench.Turn.fromProperties());
        bench.caseFigures("inprocess.cmd400", command);
        bench.caseFigures("inprocess.events1", event);
        bench.plugin.stopCallbackThread();
        bench.writeOutputs("hosted-partner");
    }

    // ---- mode hosted --------------------------------------------------------------------------------

    void runHosted() throws Exception {
        startPlugin();
        String peer = System.getProperty("bench.peer");
        long channelPeer = Floor.channelPeerStart(0, peer, Bench.THREADS[Bench.THREADS.length - 1]);
        long jniPeer = Floor.channelPeerStart(1, peer, 1);
        long socketPeer = Floor.socketPeerStart(peer);
        Bench.check(channelPeer > 0 && jniPeer > 0 && socketPeer > 0, "the floors' peer " + peer + " did not start");
        long hostPid = hostPid();
        Bench.Clock jvm = new Bench.Clock("jvm", 0);
        Bench.Clock host = new Bench.Clock("other", hostPid);
        Bench.Case command = commands("command through the host", 1).cpu(jvm, host);
        Bench.Case channel = new Bench.Case("channel floor", 1,
                k -> Bench.check(Floor.channelRoundTrips(0, 1, k, LENGTH), "channel floor"))
                .cpu(jvm, new Bench.Clock("other", channelPeer));
        byte[] array = Bench.ordinary(LENGTH);
        Bench.Case channelJni = new Bench.Case("channel floor with JNI", 1, k -> {
            for (int i = 0; i < k; i++) {
                Floor.channelCommand(1, array);
            }
        }).cpu(jvm, new Bench.Clock("other", jniPeer));
        Bench.Case commandAndFloors = pinned(new Alternation(List.of(command, channel, channelJni))
                .asCase("command and its channel floors, in turn", 100_000), hostPid, channelPeer, jniPeer);
        Bench.Case socket = pinned(new Bench.Case("socket floor", bench.batch(10_000),
                k -> Bench.check(Floor.socketRoundTrips(k, LENGTH), "socket floor")), socketPeer)
                .cpu(jvm, new Bench.Clock("other", socketPeer));
        Bench.Case event = events("event through the host", 20_000).cpu(jvm, host);
        bench.runRounds(List.of(commandAndFloors, socket, event), Bench.Turn.fromProperties());
        bench.caseFigures("hosted.cmd400", command);
        bench.caseFigures("hosted.floor.channel", channel);
        bench.caseFigures("hosted.floor.channeljni", channelJni);
        bench.caseFigures("hosted.floor.socket", socket);
        bench.caseFigures("hosted.events1", event);
        bench.figure("hosted.cmd400_over_channel", Bench.ratios(command, channel));
        bench.figure("hosted.cmd400_over_socket", Bench.ratios(command, socket));

        // Scaling: Java threads through the host, each with an array of its own, against pairs of
        // native threads over slots of their own that share nothing.
        List<Bench.Case> through = bench.scalingCases("hosted threads ", bench.plugin::processNativeCommand,
                Bench.THREADS, SCALING_BATCH);
        List<Bench.Case> pairs = new ArrayList<>();
        for (int t : Bench.THREADS) {
            pairs.add(new Bench.Case("channel pairs " + t, bench.batch(SCALING_BATCH) * t,
                    k -> Bench.check(Floor.channelRoundTrips(0, t, Math.max(1, k / t), LENGTH), "channel pairs")));
        }
        List<Bench.Case> all = new ArrayList<>(through);
        all.addAll(pairs);
        bench.runRounds(all);
        bench.scalingSection("Scaling through the host (400-byte commands, all threads at once; "
                + "floor: a pair of native threads per slot, bare request-replies over the channel)",
                "scaling-hosted", through, pairs, Bench.THREADS);
        // The 8 threads' speed-up over one thread's, through the host over that of the pairs, per round.
        int last = Bench.THREADS.length - 1;
        double[] throughSpeedUp = Bench.perRoundOver(Bench.throughput(through.get(last).ns),
                Bench.throughput(through.get(0).ns));
        double[] pairsSpeedUp = Bench.perRoundOver(Bench.throughput(pairs.get(last).ns),
                Bench.throughput(pairs.get(0).ns));
        bench.efficiencyFigure("scaling-hosted.pairs", pairsSpeedUp);
        bench.figure("scaling-hosted.over_pairs", Bench.perRoundOver(throughSpeedUp, pairsSpeedUp));
        bench.plugin.stopCallbackThread();
        bench.writeOutputs("hosted");
    }

    // ---- mode hostedmemory --------------------------------------------------------------------------

    static long rssKiB(long pid) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/" + pid + "/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    /** {library calls, library bytes, process calls, process bytes} that the host's counter keeps. */
    static long[] hostCounts(Path dir, long pid) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(dir.resolve("allocs." + pid))).order(ByteOrder.LITTLE_ENDIAN);
        return new long[] {b.getLong(0), b.getLong(8), b.getLong(16), b.getLong(24)};
    }

    interface Operations {
        void run(int n) throws Exception;
    }

    /**
     * Per operation over n: the bridge's own code, the calling thread, the JVM as a whole, the
     * host's own code, the host as a whole: {calls, bytes} each.
     */
    static double[] allocationsPer(int n, Path dir, long host, Operations op) throws Exception {
        long[][] counts = countsOver(n, dir, host, op);
        double[] per = new double[10];
        for (int i = 0; i < per.length; i++) {
            per[i] = (double) (counts[1][i] - counts[0][i]) / n;
        }
        return per;
    }

    /** The JVM's six counts and the host's four, before and after n operations. */
    static long[][] countsOver(int n, Path dir, long host, Operations op) throws Exception {
        long[][] counts = new long[2][10];
        // The host's file is read outside the JVM's counts: reading it allocates on this thread.
        System.arraycopy(hostCounts(dir, host), 0, counts[0], 6, 4);
        System.arraycopy(Floor.allocCounts(), 0, counts[0], 0, 6);
        op.run(n);
        System.arraycopy(Floor.allocCounts(), 0, counts[1], 0, 6);
        System.arraycopy(hostCounts(dir, host), 0, counts[1], 6, 4);
        return counts;
    }

    /**
     * Per event, steady state: each raise starts a thread in the storage library and sends two
     * commands, so the counts of a short and a long raise are taken and the difference is divided
     * by the difference of their events.
     */
    double[] allocationsPerEvent(int shortRaise, int longRaise, Path dir, long host) throws Exception {
        long[][] few = countsOver(shortRaise, dir, host, n -> bench.raiseAndWait(1, n));
        long[][] many = countsOver(longRaise, dir, host, n -> bench.raiseAndWait(1, n));
        double[] per = new double[10];
        for (int i = 0; i < per.length; i++) {
            per[i] = (double) ((many[1][i] - many[0][i]) - (few[1][i] - few[0][i])) / (longRaise - shortRaise);
        }
        return per;
    }

    static String allocRow(String name, double[] p, boolean thread) {
        String threadCells = thread ? String.format(Locale.ROOT, "%.5f | %.1f", p[2], p[3]) : "— | —";
        return String.format(Locale.ROOT, "| %s | %.5f | %.1f | %s | %.5f | %.1f | %.5f | %.1f | %.5f | %.1f |%n", name,
                p[0], p[1], threadCells, p[4], p[5], p[6], p[7], p[8], p[9]);
    }

    void runMemory() throws Exception {
        startPlugin();
        long host = hostPid();
        String dirName = System.getenv("QUARNDEX_BENCH_ALLOC_DIR");
        Path dir = dirName == null ? null : Paths.get(dirName);
        boolean counting = Floor.allocArm("libquarndexjni.so") && dir != null
                && Files.exists(dir.resolve("allocs." + host));
        byte[] command = Bench.ordinary(LENGTH);

        // Resident size of both processes at checkpoints: a leak grows with the count, noise and
        // warm-up do not.
        StringBuilder rss = new StringBuilder("\n| after | host resident size, KiB | JVM resident size, KiB |\n|---|---|---|\n");
        long hostAtTenth = 0;
        long hostAtEnd = 0;
        int done = 0;
        List<Integer> checkpoints = new ArrayList<>(List.of(1000));
        for (int c = 100_000; c <= 1_000_000; c += 100_000) {
            checkpoints.add(c);
        }
        for (int checkpoint : checkpoints) {
            for (; done < checkpoint; done++) {
                bench.plugin.processNativeCommand(command);
            }
            if (checkpoint == 1000) {
                bench.raiseAndWait(1, 1000);
            }
            long kib = rssKiB(host);
            hostAtTenth = checkpoint == 100_000 ? kib : hostAtTenth;
            hostAtEnd = kib;
            rss.append(String.format(Locale.ROOT, "| %,d commands%s | %d | %d |%n", checkpoint,
                    checkpoint == 1000 ? " and 1,000 events" : "", kib, rssKiB(ProcessHandle.current().pid())));
        }
        long growth = hostAtEnd - hostAtTenth;
        for (int events = 25_000; events <= 100_000; events += 25_000) {
            bench.raiseAndWait(1, 25_000);
            rss.append(String.format(Locale.ROOT, "| 1,000,000 commands and %,d events more | %d | %d |%n", events,
                    rssKiB(host), rssKiB(ProcessHandle.current().pid())));
        }
        rss.append(String.format(Locale.ROOT, "| host: growth from 100,000 to 1,000,000 commands | %+d KiB | |%n", growth));
        bench.figures.put("hosted.rss.growth_kib", new double[] {growth, growth, growth});

        bench.md.append("\n### Memory through the host\n\n");
        if (counting) {
            for (int i = 0; i < 100_000; i++) { // warm, so that the JIT's own work is done
                bench.plugin.processNativeCommand(command);
            }
            bench.raiseAndWait(1, 5_000);
            double[] cmd = allocationsPer(100_000, dir, host, n -> {
                for (int i = 0; i < n; i++) {
                    bench.plugin.processNativeCommand(command);
                }
            });
            double[] ev = allocationsPerEvent(5_000, 25_000, dir, host);
            bench.md.append("Counted by the allocation counter (bench/native/alloc_counter.cpp), preloaded into the "
                    + "64-bit JVM and, through the environment it inherits, into the 32-bit host: \"bridge\" counts "
                    + "the allocations whose caller is the 64-bit plug-in's own code, on any thread; \"calling "
                    + "thread\" every allocation on the Java thread that made the calls; \"host's own code\" the "
                    + "allocations whose caller is quarndexhost itself (the host and the core, linked into it); "
                    + "\"whole process\" every allocation in that process, the JVM's and the storage library's "
                    + "included. Events are delivered on the lent thread, whose own counts cannot be read from "
                    + "here; per event is the difference between a raise of 25,000 events and one of 5,000, "
                    + "divided by 20,000, since each raise also starts a thread in the storage library and "
                    + "sends two commands. Allocations per operation, then bytes.\n\n");
            bench.md.append("| operation | bridge | bytes | calling thread | bytes | JVM, whole process | bytes "
                    + "| host's own code | bytes | host, whole process | bytes |\n");
            bench.md.append("|---|---|---|---|---|---|---|---|---|---|---|\n");
            bench.md.append(allocRow("ordinary command, 400 B", cmd, true));
            bench.md.append(allocRow("event, 1 library thread", ev, false));
            put("hosted.heap.command.bridge", cmd[0]);
            put("hosted.heap.command.thread", cmd[2]);
            put("hosted.heap.command.jvm", cmd[4]);
            put("hosted.heap.command.host_own", cmd[6]);
            put("hosted.heap.command.host", cmd[8]);
            put("hosted.heap.event.bridge", ev[0]);
            put("hosted.heap.event.jvm", ev[4]);
            put("hosted.heap.event.host_own", ev[6]);
            put("hosted.heap.event.host", ev[8]);
        } else {
            bench.md.append("(The allocation counter was not preloaded into both processes: no heap counts.)\n");
        }
        bench.md.append(rss);
        bench.plugin.stopCallbackThread();
        bench.writeOutputs("hostedmemory");
    }

    void put(String key, double v) {
        bench.figures.put(key, new double[] {v, v, v});
    }
}
