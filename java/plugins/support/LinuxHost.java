package plugins.support;

import java.io.IOException;
import java.net.ConnectException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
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

    // The plug-in's own sorting of the mount table (platform/posix/posix_drives.cpp): the same
    // lists, in the same order of tests; only fixed drives matter here.
    private static final Set<String> PSEUDO = Set.of("proc", "sysfs", "cgroup", "cgroup2", "devpts", "devtmpfs",
            "mqueue", "debugfs", "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs",
            "autofs", "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs");
    private static final Set<String> NOT_FIXED = Set.of("nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs",
            "ceph", "afs", "fuse.sshfs", "tmpfs", "ramfs", "iso9660", "udf");
    private static final Set<String> DISK = Set.of("ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat",
            "ntfs", "ntfs3", "f2fs", "jfs", "reiserfs", "zfs", "squashfs", "fuseblk", "overlay");
    private static final int MAX_DRIVES = 24;

    /** The fixed drives of $QUARNDEX_MOUNTINFO or /proc/self/mountinfo, each tried for opening. */
    public static List<Mount> fixedMounts() throws IOException {
        return fixedMounts(Files.readAllLines(Path.of(configured("QUARNDEX_MOUNTINFO", "/proc/self/mountinfo")),
                StandardCharsets.ISO_8859_1));
    }

    /** The fixed drives of a mount table, each tried for opening. */
    public static List<Mount> fixedMounts(List<String> table) {
        List<Mount> fixed = new ArrayList<>();
        for (Map.Entry<String, String> drive : drives(table).entrySet()) {
            String type = drive.getValue();
            if (type != null) {
                fixed.add(new Mount(drive.getKey(), type, openFailure(Path.of(drive.getKey()))));
            }
        }
        return fixed;
    }

    // Mount point to the filesystem type of a fixed drive, or to null for any other drive, in the
    // plug-in's order of drives.
    public static Map<String, String> drives(List<String> table) {
        Map<String, String> drives = new LinkedHashMap<>();
        for (String line : table) {
            String[] fields = line.trim().split(" +");
            int separator = List.of(fields).indexOf("-");
            if (fields.length < 6 || separator < 6 || fields.length - separator < 3) {
                continue;
            }
            String type = fields[separator + 1];
            String source = fields[separator + 2];
            if (PSEUDO.contains(type)) {
                continue;
            }
            boolean isFixed = !NOT_FIXED.contains(type) && (source.startsWith("/dev/") || DISK.contains(type));
            boolean isRam = type.equals("tmpfs") || type.equals("ramfs");
            String mountPoint = unescape(fields[4]);
            Path point = Path.of(mountPoint);
            if ((isFixed || isRam) && Files.exists(point) && !Files.isDirectory(point)) {
                continue;  // a file bound over a file is no volume
            }
            if (drives.containsKey(mountPoint) || drives.size() < MAX_DRIVES) {
                drives.put(mountPoint, isFixed ? type : null);
            }
        }
        return drives;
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
                    "Before each snapshot the plug-in opens and flushes every fixed drive; it prints \"Could not "
                            + "open drive\" at the first it cannot open and leaves the drives after it unflushed. "
                            + "The snapshots are still created.",
                    "Run the application as a user who may read these folders (root may).")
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
