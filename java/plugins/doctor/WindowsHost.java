package plugins.doctor;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.function.Predicate;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import plugins.doctor.Doctor.Verdict;
import plugins.doctor.DoctorChecks.RegistryFacts;

/**
 * The facts the doctor reads on Windows, and what it makes of them. The registry is read with the
 * system's reg.exe ({@link RegistryKey}), files with java.nio.file. What neither reaches, the named
 * kernel objects, the session, the token's elevation and the drive types, the doctor's own script
 * {@value #SCRIPT_FILE}, shipped beside the jar, answers as one "name=value" line per fact
 * ({@link Facts}); PowerShell runs it as a file, under the system's execution policy. Every
 * program is started by its full path in the system folder ({@link #commands}). Everything but
 * running them works on their output alone, so it can be checked with output given.
 */
final class WindowsHost {
    static final String REGISTRY_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Apps\\QX";
    static final String EVENT_SOURCE_KEY =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VQ_MONITOR";
    static final String SCRIPT_FILE = "quarndexdoctor.ps1";

    /** The facts of the doctor's script, one list of values per name, in the order they came. */
    record Facts(Map<String, List<String>> values, String failure) {
        /**
         * The facts of the script's output, one "name=value" line each.
         *
         * @param output the output
         * @return the facts
         */
        static Facts parse(String output) {
            Map<String, List<String>> values = new LinkedHashMap<>();
            List<String> other = new ArrayList<>();
            output.lines().map(String::trim).filter(l -> !l.isEmpty()).forEach(line -> {
                int equals = line.indexOf('=');
                if (equals > 0 && line.substring(0, equals).matches("[a-z]+")) {
                    values.computeIfAbsent(line.substring(0, equals), k -> new ArrayList<>())
                            .add(line.substring(equals + 1));
                } else {
                    other.add(line);
                }
            });
            // What PowerShell said instead (the execution policy's refusal, say), for the verdict.
            String language = values.getOrDefault("language", List.of("")).get(0);
            String failure = !language.isEmpty() && !language.equals("FullLanguage")
                    ? "PowerShell runs it in " + language + " mode, which may not open the named objects"
                    : other.isEmpty() ? "it stopped before its end" : "PowerShell said: " + other.get(0);
            return new Facts(values, failure);
        }

        /**
         * Facts of a script that could not be started.
         *
         * @param why why not
         * @return the facts, not complete
         */
        static Facts notRun(String why) {
            return new Facts(Map.of(), why);
        }

        String first(String name) {
            List<String> list = values.getOrDefault(name, List.of());
            return list.isEmpty() ? null : list.get(0);
        }

        List<String> all(String name) {
            return values.getOrDefault(name, List.of());
        }

        /**
         * False when the script did not run to its end: nothing it read can be trusted then.
         *
         * @return true when complete
         */
        boolean complete() {
            return "1".equals(first("done"));
        }

        /**
         * Why the facts are not complete, for a verdict: "the doctor's script ... did not run: ...".
         *
         * @return the reason
         */
        String whyIncomplete() {
            return "the doctor's script " + SCRIPT_FILE + " did not run: " + failure;
        }

        /**
         * The names held in this session ("Quarndex_...") or by a service ("Global\Quarndex_...").
         *
         * @return the names
         */
        Set<String> heldObjects() {
            return new TreeSet<>(all("object"));
        }

        /**
         * The session id of this process, "?" when not known.
         *
         * @return the id
         */
        String session() {
            String session = first("session");
            return session == null ? "?" : session;
        }

        /**
         * Whether this process runs as an administrator.
         *
         * @return true for an administrator
         */
        boolean administrator() {
            return "True".equalsIgnoreCase(first("admin"));
        }

        /**
         * The roots ("C:\") whose type is Fixed, in Windows' order.
         *
         * @return the roots
         */
        List<String> fixedDrives() {
            List<String> fixed = new ArrayList<>();
            for (String drive : all("drive")) {
                int bar = drive.lastIndexOf('|');
                if (bar > 0 && drive.substring(bar + 1).equals("Fixed")) {
                    fixed.add(drive.substring(0, bar));
                }
            }
            return fixed;
        }
    }

    /**
     * One registry key as "reg.exe query KEY" lists it: whether it exists, and its values, each as
     * reg.exe shows it (REG_EXPAND_SZ not expanded, REG_DWORD in decimal, the strings of a
     * REG_MULTI_SZ joined with ';'), in the order listed.
     *
     * @param present whether the key exists
     * @param values the values by name
     */
    record RegistryKey(boolean present, Map<String, String> values) {
        // "    NAME    REG_TYPE    DATA": four blanks around the type; the data may hold blanks or be
        // empty (an empty string shows no data, sometimes not even the blanks before it).
        private static final Pattern VALUE =
                Pattern.compile("^ {4}(.+?) {4}(REG_[A-Z0-9_]+)(?: {4}(.*))?$", Pattern.DOTALL);

        /**
         * The key of reg.exe's answer; empty when reg.exe did not answer as it does for a key. It
         * exits with 0 for a key it read and with 1 for one it did not find; HKLM's keys are
         * readable by every user, so 1 is taken for a missing key.
         *
         * @param exitCode reg.exe's exit code
         * @param output what it printed
         * @return the key, or empty
         */
        static Optional<RegistryKey> parse(int exitCode, String output) {
            if (exitCode == 1) {
                return Optional.of(new RegistryKey(false, Map.of()));
            }
            if (exitCode != 0) {
                return Optional.empty();
            }
            Map<String, String> values = new LinkedHashMap<>();
            // Lines end in CR LF: a carriage return before one belongs to the data (a value written
            // on Windows with one at its end).
            for (String line : output.split("\r?\n")) {
                Matcher value = VALUE.matcher(line);
                if (value.matches()) {
                    String data = value.group(3) == null ? "" : value.group(3);
                    values.putIfAbsent(value.group(1), shownData(value.group(2), data));
                }
            }
            return Optional.of(new RegistryKey(true, values));
        }

        private static String shownData(String type, String data) {
            return switch (type) {
                case "REG_DWORD", "REG_QWORD" -> {
                    try {
                        yield Long.toUnsignedString(Long.parseUnsignedLong(data.replaceFirst("^0x", ""), 16));
                    } catch (NumberFormatException e) {
                        yield data;
                    }
                }
                case "REG_MULTI_SZ" -> data.replace("\\0", ";");
                default -> data;
            };
        }

        /**
         * One value's data, null when the key does not hold it. Names are not case-sensitive.
         *
         * @param name the value's name
         * @return its data, or null
         */
        String value(String name) {
            return values.entrySet().stream().filter(e -> e.getKey().equalsIgnoreCase(name)).map(Map.Entry::getValue)
                    .findFirst().orElse(null);
        }
    }

    private WindowsHost() {}

    /**
     * A program the doctor starts, by its full path, with its arguments and working directory.
     *
     * @param arguments the program's full path, then its arguments
     * @param directory the working directory it is given
     */
    record Command(List<String> arguments, String directory) {
        /**
         * The command as a command prompt would take it, for a detail line.
         *
         * @return the command line
         */
        String shown() {
            List<String> words = new ArrayList<>();
            for (String argument : arguments) {
                words.add(argument.contains(" ") || argument.isEmpty() ? "\"" + argument + "\"" : argument);
            }
            return String.join(" ", words);
        }
    }

    /**
     * The programs the doctor runs on Windows, each named by its full path in the system folder.
     *
     * @param location reg.exe's query of QXLOCATION's key
     * @param eventSource reg.exe's query of the event source's key
     * @param script PowerShell running the doctor's script
     */
    record Commands(Command location, Command eventSource, Command script) {}

    // A drive's absolute path of plain folder names: no relative step, no share, nothing that
    // a variable or a list could stand for.
    private static final Pattern WINDOWS_FOLDER =
            Pattern.compile("[A-Za-z]:(\\\\[^\\\\/:*?\"<>|%;\\x00-\\x1F]+)+\\\\?");

    /**
     * The commands in the Windows folder that {@code systemRoot} (%SystemRoot%) names; empty when
     * it names none: a relative path, a share, or a path with "." or ".." steps. Started by its
     * bare name, a program would be searched for first in the working directory (an unpacked
     * download, say), where a reg.exe or powershell.exe of anyone's making would run with the
     * administrator's rights: each is named by its full path, and runs in the system folder. A
     * 64-bit JVM sees the 64-bit system folder as System32, so it names the 32-bit one, SysWOW64,
     * itself, as a 32-bit JVM gets it. QXLOCATION is read with /reg:32, in the 32-bit view where the
     * in-process plug-in and the hosted form's 32-bit host read it; the event source's key lies
     * under SYSTEM, which both views share, and is read where the event log service reads it.
     *
     * @param systemRoot %SystemRoot%
     * @param dataModel the JVM's sun.arch.data.model
     * @param script the doctor's script
     * @return the commands, or empty
     */
    static Optional<Commands> commands(String systemRoot, String dataModel, Path script) {
        if (systemRoot == null || !WINDOWS_FOLDER.matcher(systemRoot).matches()) {
            return Optional.empty();
        }
        String windows = systemRoot.endsWith("\\") ? systemRoot.substring(0, systemRoot.length() - 1) : systemRoot;
        for (String step : windows.substring(3).split("\\\\")) {
            if (step.matches("\\.+\\s*|.*[. ]")) {
                return Optional.empty();  // "..", or a name Windows would trim into another
            }
        }
        String system = windows + (dataModel.equals("64") ? "\\SysWOW64" : "\\System32");
        String reg = system + "\\reg.exe";
        return Optional.of(new Commands(
                new Command(List.of(reg, "query", shortKey(REGISTRY_KEY), "/reg:32"), system),
                new Command(List.of(reg, "query", shortKey(EVENT_SOURCE_KEY)), system),
                new Command(List.of(system + "\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile",
                        "-NonInteractive", "-File", script.toString()), system)));
    }

    private static String shortKey(String key) {
        return key.replaceFirst("^HKEY_LOCAL_MACHINE\\\\", "HKLM\\\\");
    }

    /**
     * The doctor's script: beside the jar that holds these classes, as the packages install it.
     * Whoever could change it there could change the jar, whose code runs as the doctor, as well.
     */
    static Path scriptFile(Path jarFolder) {
        return (jarFolder == null ? Path.of("") : jarFolder).toAbsolutePath().resolve(SCRIPT_FILE);
    }

    /** What a command printed and its exit code; exit code -1 when it could not be run. */
    record Run(int exitCode, String output) {}

    static Run run(Command command) {
        if (!Files.isRegularFile(Path.of(command.arguments().get(0)))) {
            return new Run(-1, command.arguments().get(0) + " is missing");
        }
        try {
            Process process = new ProcessBuilder(command.arguments()).directory(new File(command.directory()))
                    .redirectErrorStream(true).start();
            process.getOutputStream().close();
            String output = new String(process.getInputStream().readAllBytes(), consoleCharset());
            if (!process.waitFor(60, TimeUnit.SECONDS)) {
                process.destroy();
                return new Run(-1, output);
            }
            return new Run(process.exitValue(), output);
        } catch (IOException e) {
            return new Run(-1, String.valueOf(e.getMessage()));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return new Run(-1, "interrupted");
        }
    }

    // Console programs write in the console's code page, which the JVM knows when its own output is
    // the console; else the system's code page is the best guess (ASCII reads right in either).
    private static Charset consoleCharset() {
        for (String property : List.of("sun.stdout.encoding", "native.encoding")) {
            try {
                String name = System.getProperty(property);
                if (name != null) {
                    return Charset.forName(name);
                }
            } catch (IllegalArgumentException e) {
                // an encoding this JVM lacks: the next guess
            }
        }
        return StandardCharsets.ISO_8859_1;
    }

    /** What the doctor read on Windows: the registry's keys (empty: not read), the script's facts. */
    record Read(Optional<Commands> commands, Optional<RegistryKey> location, Optional<RegistryKey> eventSource,
            Facts facts) {}

    /**
     * Runs reg.exe and the script; what could not be read is empty, or facts that are not complete.
     *
     * @param jarFolder the jar's folder, or null
     * @return what was read
     */
    static Read read(Path jarFolder) {
        Path script = scriptFile(jarFolder);
        Optional<Commands> commands = commands(System.getenv("SystemRoot"),
                System.getProperty("sun.arch.data.model", "32"), script);
        if (commands.isEmpty()) {
            return new Read(commands, Optional.empty(), Optional.empty(),
                    Facts.notRun("SystemRoot names no Windows folder"));
        }
        Run location = run(commands.get().location());
        Run eventSource = run(commands.get().eventSource());
        Facts facts;
        if (!Files.isRegularFile(script)) {
            facts = Facts.notRun(script + " is missing");
        } else {
            Run scriptRun = run(commands.get().script());
            facts = scriptRun.exitCode() == -1 ? Facts.notRun(scriptRun.output()) : Facts.parse(scriptRun.output());
        }
        return new Read(commands, RegistryKey.parse(location.exitCode(), location.output()),
                RegistryKey.parse(eventSource.exitCode(), eventSource.output()), facts);
    }

    /**
     * QXLOCATION as reg.exe read it; an unread key is taken for a missing one.
     *
     * @param key the key of QXLOCATION, empty when not read
     * @return what the registry holds
     */
    static RegistryFacts registry(Optional<RegistryKey> key) {
        String value = key.map(k -> k.value("QXLOCATION")).orElse(null);
        return new RegistryFacts(REGISTRY_KEY + "\\QXLOCATION", key.map(RegistryKey::present).orElse(false),
                value != null, value, "");
    }

    // ---- the hosted form's host ------------------------------------------------------------------

    static final String HOST_FILE = "quarndexhost.exe";
    static final String FIT_HOST = "a 32-bit x86 (i386) Windows program";

    /**
     * The host that the hosted form's plug-in starts: quarndexhost.exe in the plug-in's own folder.
     *
     * @param plugin the 64-bit plug-in's file
     * @return the host beside it
     */
    static Path hostBeside(Path plugin) {
        return plugin.toAbsolutePath().resolveSibling(HOST_FILE);
    }

    /**
     * What keeps the hosted form's plug-in from starting this host, as it checks the host before
     * it starts it: a regular file whose PE header names the i386 machine. Empty when it passes.
     * Windows' own access rules decide who may change it: there are no owner and mode rules here.
     *
     * @param host the host's file
     * @return what is wrong with it, or empty
     */
    static Optional<Verdict> hostProblem(Path host) {
        String named = DoctorChecks.shown(host.toString());
        String role = "The 64-bit plug-in runs no storage code itself: at the first native call it starts its host, "
                + "the 32-bit " + HOST_FILE + " in its own folder, which runs the storage library. ";
        String outcome = " So the plug-in starts no host, and quarndexInit answers false.";
        String reinstall = "install " + DoctorChecks.Form.HOSTED.windowsPackage() + ", which puts both into "
                + "C:\\Program Files\\quarndexjni";
        LibraryHeader header = LibraryHeader.of(host);
        String what = header.kind() == LibraryHeader.Kind.PE ? "a Windows file for machine " + header.machine()
                : header.description().replaceFirst("^not a library: ", "");
        if (header.kind() == LibraryHeader.Kind.MISSING) {
            return Optional.of(Verdict.problem("the host " + named + " is missing",
                    role + "There is no " + HOST_FILE + " in " + DoctorChecks.shown(String.valueOf(host.getParent()))
                            + "." + outcome,
                    "Copy " + HOST_FILE + " of the hosted form's release (" + DoctorChecks.Form.HOSTED.archive(true)
                            + ") beside the plug-in, or " + reinstall + "."));
        }
        if (header.kind() == LibraryHeader.Kind.UNREADABLE) {
            return Optional.of(Verdict.problem("the host " + named + " is " + what,
                    role + "The plug-in reads the host's header before it starts it." + outcome,
                    "Let the application's user read and run it: icacls \"" + host + "\" /grant Users:RX"));
        }
        if (header.kind() != LibraryHeader.Kind.PE || header.bits() != 32 || !header.machine().equals("i386")) {
            return Optional.of(Verdict.problem("the host " + named + " is " + what + (what.contains(", not a") ? ""
                    : ", not a 32-bit x86 program"), role + "It starts only a 32-bit x86 program there." + outcome,
                    "Put " + HOST_FILE + " of the hosted form's release (" + DoctorChecks.Form.HOSTED.archive(true)
                            + ") in its place, or " + reinstall + "."));
        }
        return Optional.empty();
    }

    /**
     * The command that sets QXLOCATION, for a next step.
     *
     * @return the command
     */
    static String setLocationCommand() {
        return "reg add \"HKLM\\SOFTWARE\\Ostrel\\Apps\\QX\" /v QXLOCATION /t REG_SZ /d \"<folder of quarndex.dll>\""
                + " /f /reg:32 (from an administrator's command prompt)";
    }

    // ---- the event source ----------------------------------------------------------------------

    /**
     * The verdict on the event source VQ_MONITOR, with the message files looked for as the event
     * log service looks for them: each of EventMessageFile's ';'-separated paths, its %variables%
     * expanded.
     *
     * @param key the event source's key as reg.exe read it
     * @param environment the environment's variables (names not case-sensitive, as on Windows)
     * @param exists whether a file exists at a path
     * @return the verdict
     */
    static Verdict eventSourceVerdict(RegistryKey key, Function<String, String> environment,
            Predicate<String> exists) {
        if (!key.present()) {
            return Verdict.ok("the event source VQ_MONITOR is not registered: alerts are written all the same")
                    .withDetail("Event Viewer shows each one inside \"The description for Event ID ... cannot be "
                            + "found\", which is harmless; registering the message file (install text, section 3) "
                            + "shows the texts of the event ids instead.");
        }
        List<String> held = new ArrayList<>();
        key.values().forEach((name, data) -> held.add(name + " = " + data));
        List<String> missing = new ArrayList<>();
        int files = 0;
        String messageFiles = key.value("EventMessageFile");
        for (String file : (messageFiles == null ? "" : expanded(messageFiles, environment)).split(";")) {
            if (!file.isEmpty()) {
                files++;
                if (!exists.test(file)) {
                    missing.add(file);
                }
            }
        }
        List<String> details = new ArrayList<>();
        details.add(EVENT_SOURCE_KEY + " holds: " + (held.isEmpty() ? "no values" : String.join("; ", held)));
        if (!missing.isEmpty()) {
            return Verdict.problem("the message file of VQ_MONITOR is missing: " + String.join(", ", missing),
                    "The event source names a message file that does not exist, so Event Viewer shows \"The "
                            + "description for Event ID ... cannot be found\" around each alert's text.",
                    "Install the message file of the management application at that path, or correct "
                            + "EventMessageFile under " + EVENT_SOURCE_KEY + ".")
                    .withDetails(details);
        }
        if (files == 0) {
            return Verdict.ok("the event source VQ_MONITOR is registered without a message file: alerts are written")
                    .withDetail("Event Viewer shows each one inside \"The description for Event ID ... cannot be "
                            + "found\", which is harmless.")
                    .withDetails(details);
        }
        return Verdict.ok("the event source VQ_MONITOR is registered with its message file").withDetails(details);
    }

    // %NAME% as Windows expands it: a name the environment lacks stays as it is.
    static String expanded(String text, Function<String, String> environment) {
        Matcher variable = Pattern.compile("%([^%]+)%").matcher(text);
        StringBuilder expanded = new StringBuilder();
        while (variable.find()) {
            String value = environment.apply(variable.group(1));
            variable.appendReplacement(expanded, Matcher.quoteReplacement(value == null ? variable.group() : value));
        }
        return variable.appendTail(expanded).toString();
    }

    // ---- the fixed drives ----------------------------------------------------------------------

    /** One fixed drive's volume, opened as the plug-in opens it, and flushed when asked. */
    record VolumeOpen(String root, String openFailure, String flushFailure) {}

    /**
     * Opens \\.\X: for reading and writing, which needs an administrator, and flushes it only when
     * asked: FileChannel.force is FlushFileBuffers on the volume, as the plug-in's flush.
     *
     * @param roots the fixed drives' roots
     * @param flush whether to flush them
     * @return one result per root
     */
    static List<VolumeOpen> openVolumes(List<String> roots, boolean flush) {
        List<VolumeOpen> opens = new ArrayList<>();
        for (String root : roots) {
            String device = "\\\\.\\" + root.substring(0, 2);
            try (RandomAccessFile volume = new RandomAccessFile(device, "rw")) {
                String flushFailure = "";
                if (flush) {
                    try {
                        volume.getChannel().force(false);
                    } catch (IOException e) {
                        flushFailure = String.valueOf(e.getMessage());
                    }
                }
                opens.add(new VolumeOpen(root, "", flushFailure));
            } catch (IOException e) {
                opens.add(new VolumeOpen(root, String.valueOf(e.getMessage()), ""));
            }
        }
        return opens;
    }

    /**
     * The verdict on flushing before snapshots.
     *
     * @param administrator whether this process is an administrator
     * @param opens the volumes opened
     * @param flushAsked whether --flush asked for a flush
     * @return the verdict
     */
    static Verdict flushVerdict(boolean administrator, List<VolumeOpen> opens, boolean flushAsked) {
        if (opens.isEmpty()) {
            return Verdict.ok("no fixed drive: the flush before a snapshot has nothing to do");
        }
        List<String> shut = new ArrayList<>();
        List<String> unflushed = new ArrayList<>();
        List<String> roots = new ArrayList<>();
        for (VolumeOpen open : opens) {
            String device = "\\\\.\\" + open.root().substring(0, 2);
            roots.add(device);
            if (!open.openFailure().isEmpty()) {
                shut.add(device + " (" + open.openFailure() + ")");
            } else if (!open.flushFailure().isEmpty()) {
                unflushed.add(device + " (" + open.flushFailure() + ")");
            }
        }
        if (!shut.isEmpty()) {
            String cause = "Before each snapshot the plug-in opens and flushes every fixed drive; it prints \"Could "
                    + "not open drive\" at the first it cannot open and leaves the drives after it unflushed. The "
                    + "snapshots are still created.";
            return Verdict.problem("the fixed drives cannot be opened: " + String.join(", ", shut),
                    administrator ? cause : "This process is not an administrator, and opening a volume needs one. "
                            + cause,
                    "Run the application as an administrator (elevated, or as a service of an account with "
                            + "administrator rights).");
        }
        if (!unflushed.isEmpty()) {
            return Verdict.problem("flushing failed on " + String.join(", ", unflushed),
                    "FlushFileBuffers failed on these volumes; the plug-in prints \"FlushFileBuffers failed\" with "
                            + "the code and goes on.",
                    "See the system's event log for the volumes' errors.");
        }
        return Verdict.ok(opens.size() + " fixed drive" + (opens.size() == 1 ? ", which" : "s, each of which")
                + " can be opened: "
                + String.join(", ", roots) + (flushAsked ? "; all flushed" : "; nothing flushed (--flush flushes them)"));
    }
}
