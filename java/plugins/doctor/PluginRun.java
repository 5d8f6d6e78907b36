package plugins.doctor;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * The plug-in run in a child JVM whose standard output and working directory the doctor owns, so
 * that it reads the plug-in's words exactly as they were written: everything on the console
 * (the C runtime's buffer is flushed when the child exits) and the lines that the run added to
 * quarndexjnidebug.txt.
 *
 * <p>The child is this JVM again (its executable, its -X, -D and --enable-native-access options, its
 * class and library paths) running {@link DoctorProbe}. With the hosted form's plug-in the child
 * starts the host as the application's JVM does, and the host's console and trace lines arrive
 * here the same way: it writes to the child's standard output, in its working directory.
 */
final class PluginRun {
    static final String TRACE_FILE = "quarndexjnidebug.txt";
    static final long TIME_LIMIT_SECONDS = 60;

    /**
     * What the plug-in said in one run.
     *
     * @param exitCode the child's exit code, or -1 when it was stopped after the time limit
     * @param reports the probe's answers, "init=true" and the like, in order
     * @param console everything the child wrote to standard output and standard error
     * @param trace the lines the run added to the trace file, each without its newline
     * @param workDir the child's working directory
     */
    record Words(int exitCode, List<String> reports, String console, List<String> trace, Path workDir) {
        /**
         * The answer of a probe action ("init"), if the child got that far.
         *
         * @param action the action
         * @return its answer
         */
        Optional<String> report(String action) {
            return reports.stream().filter(r -> r.startsWith(action + "="))
                    .map(r -> r.substring(action.length() + 1)).findFirst();
        }

        /**
         * The rest of the first trace line that starts with the prefix.
         *
         * @param prefix the prefix
         * @return the rest of the line
         */
        Optional<String> traced(String prefix) {
            return trace.stream().filter(l -> l.startsWith(prefix)).map(l -> l.substring(prefix.length())).findFirst();
        }

        /**
         * Whether the console output holds the text.
         *
         * @param text the text
         * @return true when it does
         */
        boolean printed(String text) {
            return console.contains(text);
        }

        /**
         * The rest of the console line that starts with the prefix (blank lines before it aside).
         *
         * @param prefix the prefix
         * @return the rest of the line
         */
        Optional<String> printedAfter(String prefix) {
            return console.lines().filter(l -> l.startsWith(prefix)).map(l -> l.substring(prefix.length())).findFirst();
        }

        /**
         * For --verbose: the console and the new trace lines, each line marked with its source.
         *
         * @return the lines
         */
        String text() {
            StringBuilder text = new StringBuilder();
            console.lines().filter(l -> !l.startsWith(DoctorProbe.PREFIX))
                    .forEach(l -> text.append("   console: ").append(l.replace('\0', ' ')).append('\n'));
            trace.forEach(l -> text.append("   trace: ").append(l).append('\n'));
            return text.toString();
        }
    }

    private PluginRun() {}

    /**
     * Runs the probe with these actions in the given working directory, or in a fresh one that is
     * removed afterwards when none is given.
     *
     * @param actions the probe's actions
     * @param workDir the working directory, or null for a fresh one
     * @return what the child said
     */
    static Words run(List<String> actions, Path workDir) {
        boolean fresh = workDir == null;
        try {
            Path dir = fresh ? Files.createTempDirectory("quarndex-doctor-") : workDir;
            try {
                return runIn(actions, dir);
            } finally {
                if (fresh) {
                    removeTree(dir);
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Whether this JVM was started with -jar: its command is the class path's one jar. */
    private static boolean startedFromJar() {
        String command = System.getProperty("sun.java.command", "");
        String classPath = System.getProperty("java.class.path", "");
        return classPath.endsWith(".jar") && (command.equals(classPath) || command.startsWith(classPath + " "));
    }

    private static Words runIn(List<String> actions, Path dir) throws IOException {
        Path trace = dir.resolve(TRACE_FILE);
        long traceStart = Files.exists(trace) ? Files.size(trace) : 0;

        List<String> command = new ArrayList<>();
        command.add(javaExecutable());
        boolean nativeAccessGiven = false;
        for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            // The native access that the application grants the plug-in, and how the JVM treats
            // code without it, the same in the child.
            boolean nativeAccess = option.startsWith("--enable-native-access=");
            nativeAccessGiven |= nativeAccess;
            if ((option.startsWith("-X") || option.startsWith("-D") || nativeAccess
                    || option.startsWith("--illegal-native-access=")) && !option.startsWith("-Djava.library.path=")) {
                command.add(option);
            }
        }
        // Started as java -jar quarndexplugin.jar, the doctor has native access from the jar's
        // manifest (Enable-Native-Access), which the child, started with -cp, would not get.
        if (!nativeAccessGiven && startedFromJar() && Runtime.version().feature() >= 22) {
            command.add("--enable-native-access=ALL-UNNAMED");
        }
        // The child works in another folder: relative entries are taken from here.
        command.add("-Djava.library.path=" + absolute(System.getProperty("java.library.path", "")));
        command.add("-cp");
        command.add(absolute(System.getProperty("java.class.path", "")));
        command.add(DoctorProbe.class.getName());
        command.addAll(actions);

        Process process = new ProcessBuilder(command).directory(dir.toFile()).redirectErrorStream(true).start();
        process.getOutputStream().close();
        ByteArrayOutputStream output = new ByteArrayOutputStream();
        Thread reader = new Thread(() -> copy(process.getInputStream(), output), "doctor-child-output");
        reader.setDaemon(true);
        reader.start();
        int exitCode;
        try {
            if (process.waitFor(TIME_LIMIT_SECONDS, TimeUnit.SECONDS)) {
                exitCode = process.exitValue();
            } else {
                process.destroyForcibly().waitFor(10, TimeUnit.SECONDS);
                exitCode = -1;
            }
            reader.join(TimeUnit.SECONDS.toMillis(10));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            process.destroyForcibly();
            exitCode = -1;
        }
        String console;
        synchronized (output) {
            console = output.toString(StandardCharsets.ISO_8859_1);
        }
        List<String> reports = console.lines().filter(l -> l.startsWith(DoctorProbe.PREFIX))
                .map(l -> l.substring(DoctorProbe.PREFIX.length())).toList();
        return new Words(exitCode, reports, console, newLines(trace, traceStart), dir);
    }

    // The trace's lines from the offset on; the file is the plug-in's, appended to, never cut.
    private static List<String> newLines(Path trace, long start) throws IOException {
        if (!Files.exists(trace)) {
            return List.of();
        }
        try (SeekableByteChannel channel = Files.newByteChannel(trace, StandardOpenOption.READ)) {
            long size = channel.size();
            if (size < start) {
                start = 0;  // replaced meanwhile: all of it is new
            }
            channel.position(start);
            ByteBuffer bytes = ByteBuffer.allocate((int) Math.min(size - start, 1 << 20));
            while (bytes.hasRemaining() && channel.read(bytes) > 0) {
                // read what the run appended
            }
            String text = new String(bytes.array(), 0, bytes.position(), StandardCharsets.ISO_8859_1);
            // Lines end at a newline only: a carriage return inside one is part of a traced value
            // (QXLOCATION written on Windows); one before the newline is Windows' line end.
            List<String> lines = new ArrayList<>();
            for (String line : text.split("\n", -1)) {
                lines.add(line.endsWith("\r") ? line.substring(0, line.length() - 1) : line);
            }
            if (!lines.isEmpty() && lines.get(lines.size() - 1).isEmpty()) {
                lines.remove(lines.size() - 1);
            }
            return List.copyOf(lines);
        }
    }

    private static void copy(InputStream in, ByteArrayOutputStream out) {
        byte[] buffer = new byte[8192];
        try (in) {
            for (int n; (n = in.read(buffer)) > 0; ) {
                synchronized (out) {
                    out.write(buffer, 0, n);
                }
            }
        } catch (IOException e) {
            // the child is gone; what arrived is kept
        }
    }

    private static String absolute(String pathList) {
        List<String> entries = new ArrayList<>();
        for (String entry : pathList.split(File.pathSeparator, -1)) {
            entries.add(entry.isEmpty() ? entry : Path.of(entry).toAbsolutePath().toString());
        }
        return String.join(File.pathSeparator, entries);
    }

    private static String javaExecutable() {
        return ProcessHandle.current().info().command()
                .orElse(Path.of(System.getProperty("java.home"), "bin", "java").toString());
    }

    private static void removeTree(Path dir) throws IOException {
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) {
                Files.deleteIfExists(path);
            }
        }
    }
}
