package plugins.support;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import plugins.support.Doctor.Verdict;
import plugins.support.DoctorChecks.RegistryFacts;

/**
 * The facts the doctor reads on Windows, and what it makes of them. Java reaches neither the
 * registry nor named kernel objects, so one PowerShell run reads them all and answers one
 * "name=value" line per fact (free texts in Base64 of UTF-8). That is the 32-bit PowerShell,
 * also from a 64-bit JVM, which reads the registry's 32-bit view, as the plug-in does in-process
 * and the hosted form's 32-bit host does ({@link #powerShell}). Everything
 * below {@link #read()} works on those lines alone, so it can be checked with facts given.
 */
public final class WindowsHost {
    static final String REGISTRY_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Apps\\QX";
    static final String EVENT_SOURCE_KEY =
            "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VQ_MONITOR";

    // Objects of another session are out of reach; a service's (session 0) are those under Global\.
    // Opening an existing object holds it only for that moment and creates nothing; a refusal
    // (access denied) also means that it exists.
    static final String SCRIPT = String.join("\n",
            "$ErrorActionPreference = 'SilentlyContinue'",
            "function b64($s) { [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes([string]$s)) }",
            "'session=' + [Diagnostics.Process]::GetCurrentProcess().SessionId",
            "$p = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())",
            "'admin=' + $p.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)",
            "$k = Get-Item -LiteralPath 'HKLM:\\SOFTWARE\\Ostrel\\Apps\\QX'",
            "if ($k) { 'qxkey=present'; $v = $k.GetValue('QXLOCATION', $null, 'DoNotExpandEnvironmentNames');"
                    + " if ($v -ne $null) { 'qxlocation=' + (b64 $v) } } else { 'qxkey=missing' }",
            "$e = Get-Item -LiteralPath 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VQ_MONITOR'",
            "if ($e) { 'evkey=present'",
            "  foreach ($n in $e.GetValueNames()) { 'evvalue=' + (b64 $n) + ':'"
                    + " + (b64 (($e.GetValue($n, $null, 'DoNotExpandEnvironmentNames')) -join ';')) }",
            "  foreach ($f in ([string]$e.GetValue('EventMessageFile')) -split ';') {"
                    + " if ($f) { 'evfile=' + (b64 $f) + ':' + (Test-Path -LiteralPath $f) } }",
            "} else { 'evkey=missing' }",
            "foreach ($n in 'Quarndex_Plugin_Wait_For_AEN_Semaphore', 'Quarndex_Plugin_Processed_AEN_Semaphore',"
                    + " 'Quarndex_Plugin_AEN_MUTEX') {",
            "  foreach ($scope in '', 'Global\\') {",
            "    try { if ($n -like '*MUTEX') { [Threading.Mutex]::OpenExisting($scope + $n).Close() }"
                    + " else { [Threading.Semaphore]::OpenExisting($scope + $n).Close() }; 'object=' + $scope + $n }",
            "    catch { $x = $_.Exception; if ($x.InnerException) { $x = $x.InnerException }",
            "      if ($x -is [UnauthorizedAccessException]) { 'object=' + $scope + $n } }",
            "  }",
            "}",
            "foreach ($d in [IO.DriveInfo]::GetDrives()) { 'drive=' + $d.Name + '|' + $d.DriveType }",
            "'done=1'");

    /** The facts, one list of values per name, in the order they came. */
    public record Facts(Map<String, List<String>> values) {
        /**
         * The facts of the script's output, one "name=value" line each.
         *
         * @param output the output
         * @return the facts
         */
        public static Facts parse(String output) {
            Map<String, List<String>> values = new LinkedHashMap<>();
            output.lines().map(String::trim).filter(l -> l.indexOf('=') > 0).forEach(line -> {
                int equals = line.indexOf('=');
                values.computeIfAbsent(line.substring(0, equals), k -> new ArrayList<>()).add(line.substring(equals + 1));
            });
            return new Facts(values);
        }

        String first(String name) {
            List<String> list = values.getOrDefault(name, List.of());
            return list.isEmpty() ? null : list.get(0);
        }

        List<String> all(String name) {
            return values.getOrDefault(name, List.of());
        }

        /**
         * False when PowerShell did not run to its end: nothing read can be trusted then.
         *
         * @return true when complete
         */
        public boolean complete() {
            return "1".equals(first("done"));
        }

        /**
         * QXLOCATION as the script read it.
         *
         * @return what the registry holds
         */
        public RegistryFacts registry() {
            boolean key = "present".equals(first("qxkey"));
            String value = first("qxlocation");
            return new RegistryFacts(REGISTRY_KEY + "\\QXLOCATION", key, value != null,
                    value == null ? null : decode(value), "");
        }

        /**
         * The names held in this session ("Quarndex_...") or by a service ("Global\Quarndex_...").
         *
         * @return the names
         */
        public Set<String> heldObjects() {
            return new TreeSet<>(all("object"));
        }

        /**
         * The session id of this process, "?" when not known.
         *
         * @return the id
         */
        public String session() {
            String session = first("session");
            return session == null ? "?" : session;
        }

        /**
         * Whether this process runs as an administrator.
         *
         * @return true for an administrator
         */
        public boolean administrator() {
            return "True".equalsIgnoreCase(first("admin"));
        }

        /**
         * The roots ("C:\") whose type is Fixed, in Windows' order.
         *
         * @return the roots
         */
        public List<String> fixedDrives() {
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

    private WindowsHost() {}

    static String decode(String base64) {
        return new String(Base64.getDecoder().decode(base64), StandardCharsets.UTF_8);
    }

    /**
     * The system's own PowerShell and the folder to start it in. Started by its bare name, it
     * would be searched for first in the working directory (an unpacked download, say), where a
     * powershell.exe of anyone's making would run with the administrator's rights: the program is
     * named by its full path in the Windows folder, and runs in System32. From a 32-bit JVM,
     * Windows maps System32 to the 32-bit system folder, so that this is the 32-bit PowerShell.
     *
     * @param executable the full path of powershell.exe
     * @param directory the working directory it is given
     */
    public record PowerShell(String executable, String directory) {}

    // A drive's absolute path of plain folder names: no relative step, no share, nothing that
    // a variable or a list could stand for.
    private static final Pattern WINDOWS_FOLDER =
            Pattern.compile("[A-Za-z]:(\\\\[^\\\\/:*?\"<>|%;\\x00-\\x1F]+)+\\\\?");

    /**
     * PowerShell in the Windows folder that {@code systemRoot} (%SystemRoot%) names; empty when it
     * names none: a relative path, a share, or a path with "." or ".." steps.
     *
     * @param systemRoot %SystemRoot%
     * @return PowerShell, or empty
     */
    public static Optional<PowerShell> powerShell(String systemRoot) {
        return powerShell(systemRoot, "32");
    }

    /**
     * The same for a JVM of this data model (sun.arch.data.model): a 64-bit JVM sees the 64-bit
     * system folder as System32, so it names the 32-bit one, SysWOW64, itself. QXLOCATION is read
     * where the 32-bit host reads it.
     *
     * @param systemRoot %SystemRoot%
     * @param dataModel the JVM's sun.arch.data.model
     * @return PowerShell, or empty
     */
    public static Optional<PowerShell> powerShell(String systemRoot, String dataModel) {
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
        return Optional.of(new PowerShell(system + "\\WindowsPowerShell\\v1.0\\powershell.exe", system));
    }

    /**
     * Runs the script; facts that are not complete when PowerShell cannot be run.
     *
     * @return the facts
     */
    public static Facts read() {
        Optional<PowerShell> powerShell = powerShell(System.getenv("SystemRoot"),
                System.getProperty("sun.arch.data.model", "32"));
        if (powerShell.isEmpty() || !Files.isRegularFile(Path.of(powerShell.get().executable()))) {
            return Facts.parse("");
        }
        String encoded = Base64.getEncoder().encodeToString(SCRIPT.getBytes(StandardCharsets.UTF_16LE));
        try {
            Process process = new ProcessBuilder(powerShell.get().executable(), "-NoProfile", "-NonInteractive",
                    "-ExecutionPolicy", "Bypass", "-EncodedCommand", encoded)
                    .directory(new File(powerShell.get().directory())).redirectErrorStream(true).start();
            process.getOutputStream().close();
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            process.waitFor(60, TimeUnit.SECONDS);
            return Facts.parse(output);
        } catch (IOException e) {
            return Facts.parse("");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return Facts.parse("");
        }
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
    public static Path hostBeside(Path plugin) {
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
    public static Optional<Verdict> hostProblem(Path host) {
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
    public static String setLocationCommand() {
        return "reg add \"HKLM\\SOFTWARE\\Ostrel\\Apps\\QX\" /v QXLOCATION /t REG_SZ /d \"<folder of quarndex.dll>\""
                + " /f /reg:32 (from an administrator's command prompt)";
    }

    // ---- the event source ----------------------------------------------------------------------

    /**
     * The verdict on the event source VQ_MONITOR.
     *
     * @param facts the facts read
     * @return the verdict
     */
    public static Verdict eventSourceVerdict(Facts facts) {
        if (!"present".equals(facts.first("evkey"))) {
            return Verdict.ok("the event source VQ_MONITOR is not registered: alerts are written all the same")
                    .withDetail("Event Viewer shows each one inside \"The description for Event ID ... cannot be "
                            + "found\", which is harmless; registering the message file (install text, section 3) "
                            + "shows the texts of the event ids instead.");
        }
        List<String> held = new ArrayList<>();
        for (String value : facts.all("evvalue")) {
            int colon = value.indexOf(':');
            held.add(decode(value.substring(0, colon)) + " = " + decode(value.substring(colon + 1)));
        }
        List<String> missing = new ArrayList<>();
        int files = 0;
        for (String file : facts.all("evfile")) {
            int colon = file.lastIndexOf(':');
            files++;
            if (!"True".equalsIgnoreCase(file.substring(colon + 1))) {
                missing.add(decode(file.substring(0, colon)));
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

    // ---- the fixed drives ----------------------------------------------------------------------

    /** One fixed drive's volume, opened as the plug-in opens it, and flushed when asked. */
    public record VolumeOpen(String root, String openFailure, String flushFailure) {}

    /**
     * Opens \\.\X: for reading and writing, which needs an administrator, and flushes it only when
     * asked: FileChannel.force is FlushFileBuffers on the volume, as the plug-in's flush.
     *
     * @param roots the fixed drives' roots
     * @param flush whether to flush them
     * @return one result per root
     */
    public static List<VolumeOpen> openVolumes(List<String> roots, boolean flush) {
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
    public static Verdict flushVerdict(boolean administrator, List<VolumeOpen> opens, boolean flushAsked) {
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
