package plugins.support;

import java.io.IOException;
import java.net.ConnectException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeSet;
import java.util.function.Function;
import java.util.function.Predicate;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import plugins.support.Doctor.Verdict;
import plugins.support.DoctorChecks.RegistryFacts;

/**
 * The facts the doctor reads on Linux, where the plug-in's Windows facilities are stand-ins: the
 * registry is a directory tree, the named objects are abstract Unix socket names, the event log
 * is the system log's datagram socket and the drives are the mounted filesystems.
 */
public final class LinuxHost {
    static final String DEFAULT_REGISTRY = "/etc/quarndex/registry";
    static final String DEFAULT_SYSLOG_SOCKET = "/dev/log";
    static final String OBJECT_PREFIX = "quarndex-object/";

    private LinuxHost() {}

    private static String configured(String variable, String fallback) {
        String value = System.getenv(variable);
        return value == null || value.isEmpty() ? fallback : value;
    }

    // ---- the registry stand-in -----------------------------------------------------------------

    /** QXLOCATION as the plug-in reads it: the file's text, one trailing newline dropped. */
    public static RegistryFacts registry() {
        Path key = Path.of(configured("QUARNDEX_REGISTRY", DEFAULT_REGISTRY), "HKEY_LOCAL_MACHINE", "SOFTWARE",
                "Ostrel", "Apps", "QX");
        Path value = key.resolve("QXLOCATION");
        if (!Files.isDirectory(key)) {
            return new RegistryFacts(value.toString(), false, false, null, "");
        }
        if (!Files.isRegularFile(value)) {
            return new RegistryFacts(value.toString(), true, false, null, "");
        }
        try {
            String text = Files.readString(value, StandardCharsets.ISO_8859_1);
            if (text.endsWith("\n")) {
                text = text.substring(0, text.length() - 1);
            }
            return new RegistryFacts(value.toString(), true, true, text, "");
        } catch (IOException e) {
            return new RegistryFacts(value.toString(), true, true, null,
                    e instanceof AccessDeniedException ? "permission denied" : e.toString());
        }
    }

    public static String setLocationCommand(String registryFile) {
        return "echo <folder of quarndex.dll> > " + registryFile;
    }

    // ---- the plug-in's owner and mode rules -----------------------------------------------------

    static final String REFUSED_VALUE = "Registry value not read: ";
    static final String REFUSED_LIBRARY = "Storage library not loaded: ";
    private static final Pattern WRITABLE = Pattern.compile("(.+) is writable by group or others \\(mode (\\d+)\\)");
    private static final Pattern OWNED = Pattern.compile(
            "(.+) is owned by uid (\\d+), neither root nor the JVM's user \\(uid (\\d+)\\)");
    private static final Pattern LINK = Pattern.compile("(.+) is a symbolic link, which is not followed");
    private static final Pattern UNEXAMINED = Pattern.compile("(.+) could not be examined");

    /**
     * What the plug-in's console line about a registry tree or a storage library that breaks its
     * owner and mode rules says, with the exact fix; empty when it printed none. The refused value
     * reads as unreadable and the refused library as not loaded, so this comes before anything
     * that the fallback path or "dllInstance value: 0" would suggest.
     */
    public static Optional<Verdict> refusalVerdict(PluginRun.Words words) {
        Optional<String> value = words.printedAfter(REFUSED_VALUE);
        if (value.isPresent()) {
            return Optional.of(refusalVerdict(true, value.get()));
        }
        return words.printedAfter(REFUSED_LIBRARY).map(rest -> refusalVerdict(false, rest));
    }

    private static Verdict refusalVerdict(boolean registry, String rest) {
        String summary = (registry ? "the registry value was not read: " : "the storage library was not loaded: ")
                + rest;
        String rules = registry
                ? "The plug-in reads QXLOCATION only from a registry tree that no user but root and the JVM's user "
                        + "can change: the registry root, every directory down to the key and the value file must "
                        + "be owned by one of them and writable by neither group nor others, and none may be a "
                        + "symbolic link. "
                : "The plug-in loads the storage library only when no user but root and the JVM's user can have "
                        + "chosen its code: quarndex.dll, its folder and every folder above it must be owned by one "
                        + "of them and writable by neither group nor others (above the library's folder a sticky "
                        + "folder such as /tmp may be writable by all). ";
        String outcome = registry
                ? " So the plug-in took the value for unreadable and fell back to "
                        + DoctorChecks.FALLBACK_LIBRARY_NAME + ", relative to the working directory."
                : " So the plug-in did not load it (dllInstance value: 0).";
        String choose = "and so could choose what the plug-in loads.";
        Matcher m;
        if ((m = WRITABLE.matcher(rest)).matches()) {
            return Verdict.problem(summary, rules + m.group(1) + " has mode " + m.group(2) + ": users other than "
                    + "its owner may write to it, " + choose + outcome,
                    "Take the write permission from group and others: chmod go-w " + shellWord(m.group(1)));
        }
        if ((m = OWNED.matcher(rest)).matches()) {
            String path = shellWord(m.group(1));
            String jvmUser = m.group(3);
            return Verdict.problem(summary, rules + m.group(1) + " belongs to uid " + m.group(2) + ", a user who is "
                    + "neither root nor the JVM's user (uid " + jvmUser + "), " + choose + outcome,
                    "Give it to root: chown root:root " + path + (jvmUser.equals("0") ? ""
                            : ", or to the JVM's user: chown " + userName(jvmUser) + " " + path));
        }
        if ((m = LINK.matcher(rest)).matches()) {
            return Verdict.problem(summary, rules + m.group(1) + " is a symbolic link, and the plug-in follows none "
                    + "there: whoever can change the link or what it leads to " + choose + outcome,
                    replaceLinkCommand(m.group(1)));
        }
        if ((m = UNEXAMINED.matcher(rest)).matches()) {
            return Verdict.problem(summary, rules + "The plug-in could not examine " + m.group(1) + " (it is gone, "
                    + "or the JVM's user may not search a folder above it)." + outcome,
                    "Check that it exists and that the JVM's user may search every folder above it: ls -ld "
                            + shellWord(m.group(1)));
        }
        return Verdict.problem(summary, rules + "The plug-in printed \""
                + (registry ? REFUSED_VALUE : REFUSED_LIBRARY) + rest + "\"." + outcome,
                "Give this line to support.");
    }

    // The real directory or file in the link's place: a copy of what it leads to, owners and
    // modes kept, so that nothing else that uses the target changes.
    private static String replaceLinkCommand(String link) {
        String step = "Replace the symbolic link by the real ";
        try {
            Path target = Path.of(link).toRealPath();
            return step + (Files.isDirectory(target) ? "directory" : "file") + ": rm " + shellWord(link)
                    + " && cp -a " + shellWord(target.toString()) + " " + shellWord(link);
        } catch (IOException | InvalidPathException e) {
            return step + "directory or file: rm " + shellWord(link) + ", then create it in its place.";
        }
    }

    // A path as one word of a shell command line.
    private static String shellWord(String text) {
        return text.matches("[A-Za-z0-9_./:@%+=,-]+") ? text : "'" + text.replace("'", "'\\''") + "'";
    }

    // The user's name from /etc/passwd, else the uid itself (chown takes either).
    private static String userName(String uid) {
        try {
            for (String line : Files.readAllLines(Path.of("/etc/passwd"), StandardCharsets.ISO_8859_1)) {
                String[] fields = line.split(":");
                if (fields.length > 2 && fields[2].equals(uid)) {
                    return fields[0];
                }
            }
        } catch (IOException e) {
            // the uid does as well
        }
        return uid;
    }

    // ---- the named objects ---------------------------------------------------------------------

    /**
     * The plug-in's object names that a socket of this network namespace holds now, read from
     * /proc/net/unix (abstract names show there with a leading "@"). Reading takes nothing, so an
     * application starting meanwhile is not disturbed. Null when the table cannot be read.
     */
    public static Set<String> heldObjectNames() {
        try {
            return heldObjectNames(Files.readAllLines(Path.of("/proc/net/unix"), StandardCharsets.ISO_8859_1));
        } catch (IOException e) {
            return null;
        }
    }

    static Set<String> heldObjectNames(List<String> table) {
        Set<String> held = new TreeSet<>();
        for (String line : table) {
            int at = line.indexOf(" @" + OBJECT_PREFIX);
            if (at >= 0) {
                String name = line.substring(at + 2 + OBJECT_PREFIX.length()).trim();
                if (DoctorChecks.OBJECT_NAMES.contains(name)) {
                    held.add(name);
                }
            }
        }
        return held;
    }

    // ---- the system log ------------------------------------------------------------------------

    /** What a datagram sent to the system log socket would meet. */
    public enum SocketState { MISSING, NOT_A_SOCKET, NOBODY_READS, STREAM_ONLY, DENIED, TAKES_DATAGRAMS, UNKNOWN }

    public record SocketFacts(String path, boolean configured, SocketState state, String detail) {}

    /**
     * Looks at the socket without sending anything: a stream connection to a socket bound for
     * datagrams is refused with "Protocol wrong type for socket", which proves that a datagram
     * socket is bound there and that this user may write to it. Java has no datagram Unix sockets.
     */
    public static SocketFacts syslogSocket() {
        String variable = System.getenv("QUARNDEX_SYSLOG_SOCKET");
        boolean configured = variable != null && !variable.isEmpty();
        String path = configured ? variable : DEFAULT_SYSLOG_SOCKET;
        Path socket = Path.of(path);
        if (!Files.exists(socket)) {
            return new SocketFacts(path, configured, SocketState.MISSING, "");
        }
        if (!isSocket(socket)) {
            return new SocketFacts(path, configured, SocketState.NOT_A_SOCKET, "");
        }
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            channel.connect(UnixDomainSocketAddress.of(socket));
            return new SocketFacts(path, configured, SocketState.STREAM_ONLY, "");
        } catch (ConnectException e) {
            return new SocketFacts(path, configured, SocketState.NOBODY_READS, "");
        } catch (IOException e) {
            String message = String.valueOf(e.getMessage());
            if (message.contains("Protocol wrong type")) {
                return new SocketFacts(path, configured, SocketState.TAKES_DATAGRAMS, "");
            }
            if (message.contains("Permission denied")) {
                return new SocketFacts(path, configured, SocketState.DENIED, "");
            }
            return new SocketFacts(path, configured, SocketState.UNKNOWN, message);
        }
    }

    private static boolean isSocket(Path path) {
        try {
            int mode = (Integer) Files.getAttribute(path, "unix:mode");
            return (mode & 0170000) == 0140000;
        } catch (IOException | UnsupportedOperationException e) {
            return !Files.isRegularFile(path) && !Files.isDirectory(path);
        }
    }

    public static Verdict syslogVerdict(SocketFacts facts) {
        String where = facts.path() + (facts.configured() ? " (from QUARNDEX_SYSLOG_SOCKET)" : "");
        String fix = "Start the system log (systemctl start rsyslog, or systemd-journald), or point "
                + "QUARNDEX_SYSLOG_SOCKET at the datagram socket it reads; until then alerts are "
                + "dropped and nothing else changes.";
        return switch (facts.state()) {
            case TAKES_DATAGRAMS -> Verdict.ok("the system log socket " + where + " takes datagrams");
            case MISSING -> Verdict.problem("no system log socket at " + where,
                    "There is no socket at " + facts.path() + ", so the plug-in writes no alert.", fix);
            case NOT_A_SOCKET -> Verdict.problem(where + " is not a socket",
                    facts.path() + " exists but is not a socket, so the plug-in writes no alert.", fix);
            case NOBODY_READS -> Verdict.problem("nothing reads the system log socket " + where,
                    "The socket " + facts.path() + " is left over: no process has it bound, so every alert is refused.",
                    fix);
            case STREAM_ONLY -> Verdict.problem("the system log socket " + where + " takes no datagrams",
                    "A stream socket is bound at " + facts.path() + "; the plug-in sends its alerts as datagrams.",
                    "Point QUARNDEX_SYSLOG_SOCKET at the system log's datagram socket (/dev/log for rsyslog "
                            + "and the journal).");
            case DENIED -> Verdict.problem("this user may not write to the system log socket " + where,
                    "Writing to " + facts.path() + " is denied to this user, so its alerts are refused.",
                    "Run the application as a user who may write to " + facts.path() + ", or change its permissions.");
            case UNKNOWN -> Verdict.problem("the system log socket " + where + " cannot be reached",
                    "Connecting to " + facts.path() + " failed: " + facts.detail() + ".", fix);
        };
    }

    // ---- the fixed drives ----------------------------------------------------------------------

    /** A mounted filesystem the plug-in takes for a fixed drive, and whether it opens. */
    public record Mount(String mountPoint, String type, String openFailure) {}

    // The plug-in's own listing of the mount table (platform/posix/posix_drives.cpp): the same
    // lists and tests, the same order of letters; only whether a drive is fixed matters here.
    // The plug-in offers its listing to no caller but its flush before a snapshot, so it is
    // repeated here; a JVM test runs that flush on a fixture table to hold the two together.
    private static final Set<String> PSEUDO = Set.of("proc", "sysfs", "cgroup", "cgroup2", "devpts", "devtmpfs",
            "mqueue", "debugfs", "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs",
            "autofs", "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs");
    private static final Set<String> REMOTE = Set.of("nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs",
            "ceph", "afs", "fuse.sshfs");
    private static final Set<String> RAM = Set.of("tmpfs", "ramfs");
    private static final Set<String> CDROM = Set.of("iso9660", "udf", "squashfs");
    private static final Set<String> DISK = Set.of("ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat",
            "ntfs", "ntfs3", "f2fs", "jfs", "reiserfs", "zfs", "fuseblk", "overlay");
    private static final int MAX_DRIVES = 24;

    // One directory mount of the table; a mount point mounted over again is one mount, at its
    // first place, of the filesystem now seen there.
    private record Listed(String mountPoint, String device, String type, boolean fixed) {}

    /** The fixed drives of $QUARNDEX_MOUNTINFO or /proc/self/mountinfo, each tried for opening. */
    public static List<Mount> fixedMounts() throws IOException {
        return fixedMounts(Files.readAllLines(Path.of(configured("QUARNDEX_MOUNTINFO", "/proc/self/mountinfo")),
                StandardCharsets.ISO_8859_1), mountPoint -> openFailure(Path.of(mountPoint)));
    }

    /**
     * The fixed drives of a mount table in the plug-in's order of letters, each with why its
     * mount point does not open ("" when it does), as {@code openFailure} answers.
     */
    public static List<Mount> fixedMounts(List<String> table, Function<String, String> openFailure) {
        Map<String, String> tried = new HashMap<>();
        Function<String, String> failure = mountPoint -> tried.computeIfAbsent(mountPoint, openFailure);
        List<Mount> fixed = new ArrayList<>();
        drives(table, mountPoint -> failure.apply(mountPoint).isEmpty()).forEach((mountPoint, type) -> {
            if (type != null) {
                fixed.add(new Mount(mountPoint, type, failure.apply(mountPoint)));
            }
        });
        return fixed;
    }

    /**
     * Mount point to the filesystem type of a fixed drive, or to null for any other drive, in the
     * plug-in's order of letters from C:: / first; then one mount point per fixed filesystem
     * (device), the first that {@code opens} else its first, those that open before those that do
     * not; then the rest; each group in the table's order, at most 24 in all.
     */
    public static Map<String, String> drives(List<String> table, Predicate<String> opens) {
        List<Listed> mounts = listed(table);
        Listed root = mounts.stream().filter(m -> m.mountPoint().equals("/")).findFirst().orElse(null);
        Map<String, Listed> chosen = new HashMap<>();  // by device
        Set<String> openable = new HashSet<>();
        if (root != null && root.fixed()) {
            chosen.put(root.device(), root);
            openable.add(root.device());
        }
        for (Listed mount : mounts) {
            if (!mount.fixed() || mount == root) {
                continue;
            }
            if (!chosen.containsKey(mount.device())) {
                chosen.put(mount.device(), mount);
                if (opens.test(mount.mountPoint())) {
                    openable.add(mount.device());
                }
            } else if (!openable.contains(mount.device()) && opens.test(mount.mountPoint())) {
                chosen.put(mount.device(), mount);
                openable.add(mount.device());
            }
        }
        // 0: /, 1: fixed and opens, 2: fixed and does not open, 3: the rest; a fixed filesystem's
        // further mount points get no letter.
        List<Listed> ordered = new ArrayList<>();
        for (int group = 0; group <= 3; group++) {
            for (Listed mount : mounts) {
                int its = mount == root ? 0 : !mount.fixed() ? 3 : openable.contains(mount.device()) ? 1 : 2;
                if (its == group && (!mount.fixed() || mount == root || chosen.get(mount.device()) == mount)) {
                    ordered.add(mount);
                }
            }
        }
        Map<String, String> drives = new LinkedHashMap<>();
        for (Listed mount : ordered.subList(0, Math.min(ordered.size(), MAX_DRIVES))) {
            drives.put(mount.mountPoint(), mount.fixed() ? mount.type() : null);
        }
        return drives;
    }

    // The directory mounts of the table, pseudo filesystems left out, in the table's order.
    private static List<Listed> listed(List<String> table) {
        List<Listed> mounts = new ArrayList<>();
        for (String line : table) {
            // id parent major:minor root mountpoint options [optional...] - type source superoptions
            String[] fields = line.trim().split(" +");
            int separator = List.of(fields).indexOf("-");
            if (fields.length < 6 || separator < 6 || fields.length - separator < 3) {
                continue;
            }
            String type = fields[separator + 1];
            String source = fields[separator + 2];
            boolean readOnly = fields.length - separator > 3
                    && List.of(fields[separator + 3].split(",")).contains("ro");
            if (PSEUDO.contains(type)) {
                continue;
            }
            // Read-only filesystems hold nothing to write out; a read-only view (the mount's own
            // options) of a writable one does not change that it is writable.
            boolean notFixed = REMOTE.contains(type) || RAM.contains(type) || CDROM.contains(type) || readOnly;
            boolean fixed = !notFixed && (source.startsWith("/dev/") || DISK.contains(type));
            String mountPoint = unescape(fields[4]);
            Path point = Path.of(mountPoint);
            if ((fixed || RAM.contains(type)) && Files.exists(point) && !Files.isDirectory(point)) {
                continue;  // a file bound over a file is no volume
            }
            Listed mount = new Listed(mountPoint, fields[2], type, fixed);
            int same = mounts.stream().map(Listed::mountPoint).toList().indexOf(mountPoint);
            if (same >= 0) {
                mounts.set(same, mount);
            } else {
                mounts.add(mount);
            }
        }
        return mounts;
    }

    private static String unescape(String field) {
        StringBuilder text = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length() && field.substring(i + 1, i + 4).matches("[0-3][0-7][0-7]")) {
                text.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                text.append(c);
            }
        }
        return text.toString();
    }

    // Opening a directory stream opens the directory for reading, as the plug-in opens a volume.
    private static String openFailure(Path mountPoint) {
        try {
            Files.newDirectoryStream(mountPoint).close();
            return "";
        } catch (AccessDeniedException e) {
            return "permission denied";
        } catch (NoSuchFileException e) {
            return "no such folder";
        } catch (IOException e) {
            return String.valueOf(e.getMessage());
        }
    }

    /** Flushes the mounts as the plug-in does, with syncfs(2), through sync --file-system. */
    public static String flush(List<Mount> mounts) {
        List<String> command = new ArrayList<>(List.of("sync", "--file-system"));
        mounts.stream().filter(m -> m.openFailure().isEmpty()).forEach(m -> command.add(m.mountPoint()));
        try {
            Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
            int status = process.waitFor();
            return status == 0 ? "" : "sync --file-system ended with " + status + (output.isEmpty() ? "" : ": " + output);
        } catch (IOException e) {
            return "sync --file-system could not be run: " + e.getMessage();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return "interrupted";
        }
    }

    public static Verdict flushVerdict(List<Mount> mounts, boolean flushAsked, String flushFailure) {
        if (mounts.isEmpty()) {
            return Verdict.ok("no fixed drive is mounted: the flush before a snapshot has nothing to do");
        }
        List<String> shut = new ArrayList<>();
        List<String> names = new ArrayList<>();
        for (Mount mount : mounts) {
            names.add(mount.mountPoint() + " (" + mount.type() + ")");
            if (!mount.openFailure().isEmpty()) {
                shut.add(mount.mountPoint() + " (" + mount.openFailure() + ")");
            }
        }
        if (!shut.isEmpty()) {
            return Verdict.problem("this user cannot open " + String.join(", ", shut),
                    "Before each snapshot the plug-in opens and flushes every fixed drive. It lists the fixed "
                            + "drives it cannot open after all the others, so it flushes every other one first; at the "
                            + "first of these it prints \"Could not open drive\" and ends the pass, so only these "
                            + "stay unflushed. The snapshots are still created.",
                    "Run the application as a user who may read these folders (root may, or a service given "
                            + "CAP_DAC_READ_SEARCH), or mount each of these filesystems also at a folder this user "
                            + "may read: the plug-in then flushes it there.")
                    .withDetail("fixed drives: " + String.join(", ", names));
        }
        if (flushAsked && !flushFailure.isEmpty()) {
            return Verdict.problem("flushing the fixed drives failed", flushFailure + ".",
                    "Run the application as root, or see why syncfs fails on these filesystems.");
        }
        return Verdict.ok(mounts.size() + " fixed drive" + (mounts.size() == 1 ? ", which" : "s, each of which")
                + " can be opened: " + String.join(", ", names)
                + (flushAsked ? "; all flushed" : "; nothing flushed (--flush flushes them)"));
    }
}
