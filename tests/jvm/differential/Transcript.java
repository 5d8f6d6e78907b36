package jvmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.function.UnaryOperator;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A run's transcript as the two forms are compared: sections of lines (the driver's answers, the
 * console bytes, the trace, the log records, the exit code), with what must differ masked. Every
 * mask says why in a comment: what differs from one run to the next of either form, or the row
 * of docs/behaviour.md that says what differs between the forms. Nothing else is masked.
 */
final class Transcript {
    /** A mask: applied to every line of its section. */
    private record Mask(String section, UnaryOperator<String> change) {}

    private static final String MASKED = "########";
    private static final Pattern ARRAY = Pattern.compile("(true|false) (\\d+):([0-9a-f]+)");
    private static final Pattern TRACE_ADDRESS =
            Pattern.compile("(dllInstance|pfnProcessLibCommand) value: 0x[0-9a-f]+");
    private static final Pattern JDK_FRAME = Pattern.compile("^(\\tat java\\.base/[\\w.$]+)\\(.*\\)$");
    private static final Pattern LOG_HEADER =
            Pattern.compile("^(<\\d+>)[A-Z][a-z]{2} [ \\d]\\d \\d{2}:\\d{2}:\\d{2} VQ_MONITOR\\[\\d+\\]:");

    private static final List<Mask> MASKS = List.of(
            // The addresses that the plug-in writes into a command array (pData, a direct command's
            // pXferData, an event registration's block address and aenCallback) are those of the
            // process the core runs in, new in every run of either form (docs/java.md, "Records":
            // in the hosted form the host's).
            new Mask("answers", Transcript::maskArrayAddresses),
            // Where the storage library was loaded and its entry point: addresses of the run.
            new Mask("trace", line -> TRACE_ADDRESS.matcher(line).replaceAll("$1 value: " + MASKED)),
            // The log record's time is the run's; its process id is the host's in the hosted form
            // (docs/behaviour.md, the hosted form: "the event-log records | carry the host's
            // process id").
            new Mask("log", line -> LOG_HEADER.matcher(line)
                    .replaceFirst("$1" + MASKED + " VQ_MONITOR[" + MASKED + "]:")),
            // The frames of the JDK's own classes in a stack trace that the plug-in has the JVM
            // print (a pluginCallback that threw) are those of the JDK in use, 17 or 25, not the
            // plug-in's.
            new Mask("standard error", line -> JDK_FRAME.matcher(line).replaceFirst("$1(" + MASKED + ")")));

    private final List<String> lines = new ArrayList<>();

    private Transcript() {}

    /** The transcript of a run, with those sections that the case compares. */
    static Transcript of(DifferentialRun.Result result, boolean withConsole, boolean withTrace) {
        Transcript transcript = new Transcript();
        transcript.section("exit code", List.of(Integer.toString(result.exitCode())));
        // The lines that only one form can have (the host's memory) are the case's to check.
        transcript.section("answers",
                result.answers().stream().filter(line -> !line.startsWith("form-only ")).toList());
        if (withConsole) {
            transcript.section("console", consoleLines(result.console()));
        }
        if (withTrace) {
            transcript.section("trace", result.trace().lines().toList());
        }
        transcript.section("log", result.log());
        transcript.section("standard error", result.standardError().lines().toList());
        return transcript;
    }

    private void section(String name, List<String> content) {
        lines.add("== " + name);
        for (String line : content) {
            String masked = line;
            for (Mask mask : MASKS) {
                if (mask.section().equals(name)) {
                    masked = mask.change().apply(masked);
                }
            }
            lines.add(masked);
        }
    }

    /** The console's bytes as lines, every byte outside printable ASCII as \xNN. */
    private static List<String> consoleLines(String console) {
        List<String> result = new ArrayList<>();
        StringBuilder line = new StringBuilder();
        for (int i = 0; i < console.length(); i++) {
            char c = console.charAt(i);
            if (c == '\n') {
                result.add(line.toString());
                line.setLength(0);
            } else if (c >= 0x20 && c < 0x7F && c != '\\') {
                line.append(c);
            } else {
                line.append(String.format("\\x%02x", (int) c));
            }
        }
        if (line.length() > 0) {
            result.add(line + "\\(no newline)");
        }
        return result;
    }

    /**
     * Masks the address fields of every command array in an answer ("true N:HEX"): pData at
     * 36-39 of an ordinary array, pXferData at 72-75 of a direct command (6/3), the block's
     * address at 20-23 and aenCallback at the block's 772-775 of an event registration (0/1).
     * A snapshot request (byte 0 is 77) holds none.
     */
    private static String maskArrayAddresses(String line) {
        Matcher matcher = ARRAY.matcher(line);
        StringBuilder out = new StringBuilder();
        while (matcher.find()) {
            StringBuilder hex = new StringBuilder(matcher.group(3));
            int length = hex.length() / 2;
            if (length >= 40 && byteAt(hex, 0) != 77) {
                mask(hex, 36);
                int cmdType = byteAt(hex, 4);
                int cmd = byteAt(hex, 5);
                if (cmdType == 6 && cmd == 3 && length >= 76) {
                    mask(hex, 72);
                }
                if (cmdType == 0 && cmd == 1) {
                    mask(hex, 20);
                    // The block's offset from byte 4 was in the field before the call.
                    int block = 4 + 40;
                    if (block + 776 <= length) {
                        mask(hex, block + 772);
                    }
                }
            }
            matcher.appendReplacement(out, matcher.group(1) + " " + matcher.group(2) + ":" + hex);
        }
        matcher.appendTail(out);
        return out.toString();
    }

    private static int byteAt(CharSequence hex, int index) {
        return Integer.parseInt(hex.subSequence(2 * index, 2 * index + 2).toString(), 16);
    }

    private static void mask(StringBuilder hex, int index) {
        if (2 * index + 8 <= hex.length()) {
            hex.replace(2 * index, 2 * index + 8, MASKED);
        }
    }

    List<String> lines() {
        return lines;
    }

    void writeTo(Path file) {
        try {
            Files.write(file, lines, StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * The first difference of two transcripts with a few lines around it, or null when they are
     * the same.
     */
    static String firstDifference(Transcript a, String aName, Transcript b, String bName) {
        List<String> x = a.lines;
        List<String> y = b.lines;
        int i = 0;
        while (i < x.size() && i < y.size() && x.get(i).equals(y.get(i))) {
            i++;
        }
        if (i == x.size() && i == y.size()) {
            return null;
        }
        StringBuilder said = new StringBuilder("the transcripts differ at line " + (i + 1) + ":\n");
        for (int j = Math.max(0, i - 3); j < i; j++) {
            said.append("  ").append(clip(x.get(j))).append('\n');
        }
        for (int j = i; j < Math.min(i + 4, x.size()); j++) {
            said.append("- ").append(aName).append(": ").append(clip(x.get(j))).append('\n');
        }
        for (int j = i; j < Math.min(i + 4, y.size()); j++) {
            said.append("+ ").append(bName).append(": ").append(clip(y.get(j))).append('\n');
        }
        return said.toString();
    }

    private static String clip(String line) {
        return line.length() <= 400 ? line : line.substring(0, 400) + "…(" + line.length() + " chars)";
    }
}
