package plugins.doctor;

import java.io.IOException;
import java.net.ConnectException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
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
import java.util.regex.Pattern;
import plugins.doctor.Doctor.Verdict;
import plugins.doctor.DoctorChecks.RegistryFacts;

/**
 * The facts the doctor reads on Linux, where the plug-in's Windows facilities are stand-ins: the
 * registry is a directory tree, the named objects are abstract Unix socket names, the event log
 * is the system log's datagram socket and the drives are the mounted filesystems.
 */
final class LinuxHost {
    static final String DEFAULT_REGISTRY = "/etc/quarndex/registry";
    static final String DEFAULT_SYSLOG_SOCKET = "/dev/log";
    static final String OBJECT_PREFIX = "quarndex-object/";

    private LinuxHost() {}

    private static String configured(String variable, String fallback) {
        String value = System.getenv(variable);
        return value == null || value.isEmpty() ? fallback : value;
    }

    // ---- file names ------------------------------------------------------------------------------

    /**
     * The charset in which this JVM turns file names into bytes (sun.jnu.encoding, from the
     * locale: US-ASCII under LC_ALL=C). The plug-in's words and the mount table are bytes, read
     * here one char per byte (ISO-8859-1); a name passes to Java only through this charset.
     */
    static Charset fileNameCharset() {
        try {
            return Charset.forName(System.getProperty("sun.jnu.encoding", ""));
        } catch (IllegalArgumentException e) {
            return Charset.defaultCharset();
        }
    }

    /**
     * The file name whose bytes are the chars of {@code bytes} (one char per byte), as Java names
     * it; empty when the bytes are no name in the charset, so that no other file is named instead.
     */
    static Optional<String> fileName(String bytes, Charset charset) {
        if (bytes.indexOf('\0') >= 0) {
            return Optional.empty();
        }
        try {
            return Optional.of(charset.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT)
                    .decode(ByteBuffer.wrap(bytes.getBytes(StandardCharsets.ISO_8859_1))).toString());
        } catch (CharacterCodingException e) {
            return Optional.empty();
        }
    }

    static Optional<String> fileName(String bytes) {
        return fileName(bytes, fileNameCharset());
    }

    // ---- the registry stand-in -----------------------------------------------------------------

    static final List<String> KEY_COMPONENTS = List.of("HKEY_LOCAL_MACHINE", "SOFTWARE", "Ostrel", "Apps", "QX");
    static final String VALUE_NAME = "QXLOCATION";

    /**
     * QXLOCATION under $QUARNDEX_REGISTRY (default /etc/quarndex/registry), as the plug-in reads
     * it.
     *
     * @return what the registry holds
     */
    static RegistryFacts registry() {
        return registry(configured("QUARNDEX_REGISTRY", DEFAULT_REGISTRY));
    }

    /**
     * QXLOCATION under the registry stand-in rooted at {@code root}, read as the plug-in reads it
     * (platform/posix/posix_registry.cpp): the root as it resolves, no link below it, the value a
     * regular file whose bytes are the text, one trailing newline dropped and nothing else (a
     * carriage return stays). The value's text is kept whole; the plug-in's location ends at its
     * first NUL ({@link RegistryFacts#location()}). The paths are named as the plug-in names them.
     *
     * @param root the registry stand-in's root
     * @return what the registry holds
     */
    static RegistryFacts registry(String root) {
        StringBuilder key = new StringBuilder(root);
        KEY_COMPONENTS.forEach(component -> key.append('/').append(component));
        String where = key + "/" + VALUE_NAME;
        try {
            if (!Files.isDirectory(Path.of(root))) {
                return new RegistryFacts(where, false, false, null, "");
            }
            StringBuilder path = new StringBuilder(root);
            for (String component : KEY_COMPONENTS) {
                Path directory = Path.of(path.append('/').append(component).toString());
                if (Files.isSymbolicLink(directory)) {
                    return new RegistryFacts(where, true, true, null, directory + " " + SYMBOLIC_LINK);
                }
                if (!Files.isDirectory(directory, LinkOption.NOFOLLOW_LINKS)) {
                    return new RegistryFacts(where, false, false, null, "");
                }
            }
            Path value = Path.of(where);
            if (Files.isSymbolicLink(value)) {
                return new RegistryFacts(where, true, true, null, value + " " + SYMBOLIC_LINK);
            }
            // A directory of that name is a subkey, not the value.
            if (!Files.exists(value, LinkOption.NOFOLLOW_LINKS) || Files.isDirectory(value, LinkOption.NOFOLLOW_LINKS)) {
                return new RegistryFacts(where, true, false, null, "");
            }
            if (!Files.isRegularFile(value, LinkOption.NOFOLLOW_LINKS)) {
                return new RegistryFacts(where, true, true, null, "not a regular file");
            }
            String text = new String(Files.readAllBytes(value), StandardCharsets.ISO_8859_1);
            if (text.endsWith("\n")) {
                text = text.substring(0, text.length() - 1);
            }
            return new RegistryFacts(where, true, true, text, "");
        } catch (InvalidPathException e) {
            return new RegistryFacts(where, false, false, null, "");
        } catch (IOException e) {
            return new RegistryFacts(where, true, true, null,
                    e instanceof AccessDeniedException ? "permission denied" : e.toString());
        }
    }

    /**
     * The command that sets QXLOCATION, for a next step.
     *
     * @param registryFile the value's file
     * @return the command
     */
    static String setLocationCommand(String registryFile) {
        return "echo <folder of quarndex.dll> > " + shellWord(registryFile);
    }

    /** The command that writes this folder into the value file, newline-terminated, byte for byte. */
    static String writeLocationCommand(String folder, String registryFile) {
        return "printf '%s\\n' " + shellWord(folder) + " > " + shellWord(registryFile);
    }

    // ---- the plug-in's owner and mode rules -----------------------------------------------------

    static final String REFUSED_VALUE = "Registry value not read: ";
    static final String REFUSED_LIBRARY = "Storage library not loaded: ";
    static final String SYMBOLIC_LINK = "is a symbolic link, which is not followed";
    // The rules as the plug-in words them after the path (platform/posix/posix_platform.cpp and
    // posix_library.cpp).
    private static final Pattern WRITABLE = Pattern.compile("is writable by group or others \\(mode (\\d+)\\)");
    private static final Pattern OWNED = Pattern.compile(
            "is owned by uid (\\d+), neither root nor the JVM's user \\(uid (\\d+)\\)");
    private static final Pattern LINK = Pattern.compile(Pattern.quote(SYMBOLIC_LINK));
    private static final Pattern UNEXAMINED = Pattern.compile("could not be examined");
    private static final Pattern NOT_REGULAR = Pattern.compile("is not a regular file.*", Pattern.DOTALL);

    /**
     * The form in which the plug-in prints a path, as bytes (one char each), its control bytes and
     * '#' escaped ({@link DoctorChecks#printed}): a line whose path holds a line break cannot
     * pass for two.
     */
    static Set<String> printedForms(String path) {
        String bytes = new String(path.getBytes(fileNameCharset()), StandardCharsets.ISO_8859_1);
        return Set.of(DoctorChecks.printed(bytes));
    }

    /**
     * One refusal line about a path on the way the plug-in took: the path as the plug-in named
     * it, where it lies, and the rule that followed it.
     *
     * @param registry a registry value's line, else a storage library's
     * @param level 0 for the value file or the library, 1 for its folder, and so on up
     * @param top the registry root, the one path of the registry that the plug-in follows
     */
    private record Refusal(boolean registry, String path, int level, boolean top, String rule) {
        String shown() {
            return DoctorChecks.shown(path + " " + rule);
        }
    }

    /**
     * What the plug-in's console line about a registry tree or a storage library that breaks its
     * owner and mode rules says, with the exact fix; empty when it printed none. The refused value
     * reads as unreadable and the refused library as not loaded, so this comes before anything that
     * the fallback path or "dllInstance value: 0" would suggest. <p>A line counts only when it
     * names a path of the way that the plug-in took (the registry tree down to the value, or the
     * storage library's path from / down, as the trace names it): a path may hold a line break and
     * a line of its own making. And the doctor finds the rule broken itself before it advises;
     * {@code euid} is this process's effective uid, that of the plug-in's child JVM.
     *
     * @param words what the probe reported
     * @param registry what the registry holds
     * @param libraryName the storage library's path as the plug-in named it
     * @param euid the effective uid
     * @return the verdict, empty when the plug-in refused nothing
     */
    static Optional<Verdict> refusalVerdict(PluginRun.Words words, RegistryFacts registry, String libraryName,
            long euid) {
        List<Refusal> refusals = new ArrayList<>();
        refusals.addAll(refusals(words.console(), REFUSED_VALUE, true, registryPaths(registry.where())));
        refusals.addAll(refusals(words.console(), REFUSED_LIBRARY, false, libraryPaths(libraryName, words.workDir())));
        if (refusals.isEmpty()) {
            return Optional.empty();
        }
        for (Refusal refusal : refusals) {
            Optional<Verdict> verdict = refusalVerdict(refusal, words.workDir(), euid);
            if (verdict.isPresent()) {
                return verdict;
            }
        }
        Refusal first = refusals.get(0);
        String line = (first.registry() ? REFUSED_VALUE : REFUSED_LIBRARY) + first.shown();
        return Optional.of(Verdict.problem((first.registry() ? "the registry value was not read" : "the storage "
                + "library was not loaded") + ": the plug-in said that " + first.shown() + ", which is not so now",
                "The plug-in printed \"" + line + "\", but " + DoctorChecks.shown(first.path()) + " does not break "
                        + "that rule now: it was changed since, or the line is not the plug-in's own.",
                "Run the doctor again; if the line comes back, give this output to support."));
    }

    // The lines that start with the prefix and go on with one of these paths, as the plug-in
    // prints it (the longest, as a folder's name may go on with a blank), a blank and a rule: the
    // rest of the line. Looked for in the whole console, as a path printed plain may hold a line
    // break.
    private static List<Refusal> refusals(String console, String prefix, boolean registry,
            Map<String, Integer> paths) {
        List<Refusal> refusals = new ArrayList<>();
        for (int at = console.indexOf(prefix); at >= 0; at = console.indexOf(prefix, at + 1)) {
            if (at > 0 && console.charAt(at - 1) != '\n') {
                continue;
            }
            int from = at + prefix.length();
            String path = null;
            String printed = "";
            for (Map.Entry<String, Integer> candidate : paths.entrySet()) {
                for (String form : printedForms(candidate.getKey())) {
                    if (console.startsWith(form + " ", from) && form.length() > printed.length()) {
                        path = candidate.getKey();
                        printed = form;
                    }
                }
            }
            if (path != null) {
                int start = from + printed.length() + 1;
                int end = console.indexOf('\n', start);
                String rule = console.substring(start, end < 0 ? console.length() : end).replaceFirst("\r$", "");
                int level = paths.get(path);
                refusals.add(new Refusal(registry, path, level, registry && level == KEY_COMPONENTS.size() + 1, rule));
            }
        }
        return refusals;
    }

    // The paths the plug-in examines when it reads the value, to each its level: the root as
    // given, then each directory below it, then the value's file.
    static Map<String, Integer> registryPaths(String where) {
        Map<String, Integer> paths = new HashMap<>();
        String path = where;
        for (int level = 0; level <= KEY_COMPONENTS.size() + 1 && !path.isEmpty(); level++) {
            paths.put(path, level);
            int slash = path.lastIndexOf('/');
            path = slash < 0 ? "" : path.substring(0, slash);
        }
        return paths;
    }

    // The paths from the storage library up to /, to each its level: as the trace names the
    // library (relative to the child's working directory) and as it resolves, which is the path
    // the plug-in examines.
    static Map<String, Integer> libraryPaths(String libraryName, Path workDir) {
        Map<String, Integer> paths = new HashMap<>();
        Optional<String> name = fileName(libraryName.replace('\\', '/'));
        if (name.isEmpty() || libraryName.isEmpty()) {
            return paths;
        }
        Path file = workDir.toAbsolutePath().resolve(name.get()).normalize();
        List<Path> ways = new ArrayList<>(List.of(file));
        try {
            ways.add(file.toRealPath());
        } catch (IOException e) {
            // gone since: the path as named is all there is
        }
        for (Path way : ways) {
            int level = 0;
            for (Path path = way; path != null; path = path.getParent()) {
                paths.merge(path.toString(), level++, Math::min);
            }
        }
        return paths;
    }

    private static Optional<Verdict> refusalVerdict(Refusal refusal, Path workDir, long euid) {
        boolean registry = refusal.registry();
        Path path = workDir.resolve(refusal.path());
        String shownPath = DoctorChecks.shown(refusal.path());
        String summary = (registry ? "the registry value was not read: " : "the storage library was not loaded: ")
                + refusal.shown();
        String rules = registry
                ? "The plug-in reads QXLOCATION only from a registry tree that no user but root and the JVM's user "
                        + "can change: the registry root, every directory down to the key and the value file must "
                        + "be owned by one of them and writable by neither group nor others, and none may be a "
                        + "symbolic link. "
                : codeRules("loads the storage library", "quarndex.dll", "library's");
        String outcome = registry
                ? " So the plug-in took the value for unreadable and fell back to "
                        + DoctorChecks.FALLBACK_LIBRARY_NAME + ", relative to the working directory."
                : " So the plug-in did not load it (dllInstance value: 0).";
        String choose = "and so could choose what the plug-in loads.";
        // The registry's root is taken as it resolves; every other path is examined itself.
        boolean follow = refusal.top();
        LinkOption[] examined = follow ? new LinkOption[0] : new LinkOption[] {LinkOption.NOFOLLOW_LINKS};
        boolean link = Files.isSymbolicLink(path);
        if (WRITABLE.matcher(refusal.rule()).matches()) {
            // A sticky folder above the library's own is allowed to be writable by all.
            return writableByOthers(path, follow, !registry && refusal.level() >= 2, "loads").map(broken ->
                    Verdict.problem(summary, rules + shownPath + broken.fact() + outcome, broken.fix()));
        }
        if (OWNED.matcher(refusal.rule()).matches()) {
            return foreignOwner(path, follow, euid, "loads").filter(broken -> broken.rule().equals(refusal.rule()))
                    .map(broken -> Verdict.problem(summary, rules + shownPath + broken.fact() + outcome, broken.fix()));
        }
        if (LINK.matcher(refusal.rule()).matches()) {
            if (!link) {
                return Optional.empty();
            }
            if (!registry) {
                // The plug-in resolves the links on the library's path before it examines it: a
                // link there is one that appeared meanwhile, and nothing of the installation's
                // is to be removed for it.
                return Optional.of(Verdict.problem(summary, rules + "The plug-in resolves every symbolic link on "
                        + "the library's path first, and " + shownPath + " became a link while it examined the "
                        + "path: something is changing the path." + outcome,
                        "Find what changes " + shellWord(path.toString()) + " (it must stay as the installation "
                                + "made it), then run the doctor again."));
            }
            return Optional.of(Verdict.problem(summary, rules + shownPath + " is a symbolic link, and the plug-in "
                    + "follows none there: whoever can change the link or what it leads to " + choose + outcome,
                    replaceLinkCommand(path)));
        }
        if (UNEXAMINED.matcher(refusal.rule()).matches()) {
            boolean holds = !Files.exists(path, examined) || unixAttribute(path, "mode", examined) == null;
            return !holds ? Optional.empty() : Optional.of(Verdict.problem(summary, rules + "The plug-in could not "
                    + "examine " + shownPath + " (it is gone, or the JVM's user may not search a folder above it)."
                    + outcome, "Check that it exists and that the JVM's user may search every folder above it: "
                            + "ls -ld " + shellWord(path.toString())));
        }
        if (NOT_REGULAR.matcher(refusal.rule()).matches()) {
            boolean holds = Files.exists(path, LinkOption.NOFOLLOW_LINKS) && !link
                    && !Files.isRegularFile(path, LinkOption.NOFOLLOW_LINKS);
            return !holds ? Optional.empty() : Optional.of(Verdict.problem(summary, rules + shownPath + " is "
                    + LibraryHeader.of(path).description().replaceFirst("^not a library: ", "") + "; the plug-in "
                    + "reads only a regular file." + outcome, registry
                            ? "Put a regular file in its place that holds the folder of quarndex.dll."
                            : "Put the storage library quarndex.dll of the installation in its place."));
        }
        return Optional.of(Verdict.problem(summary, rules + "The plug-in printed \""
                + (registry ? REFUSED_VALUE : REFUSED_LIBRARY) + refusal.shown() + "\"." + outcome,
                "Give this line to support."));
    }

    /**
     * An owner and mode rule that a path breaks now, as the plug-in applies it
     * (platform/posix/posix_trust.cpp): the rule in the plug-in's words, what it means after the
     * path's name, and the command that mends it.
     */
    private record Broken(String rule, String fact, String fix) {}

    // The words of the plug-in's code rules: what it does only for code that no user but root and
    // the JVM's user can have chosen.
    private static String codeRules(String act, String file, String whose) {
        return "The plug-in " + act + " only when no user but root and the JVM's user can have chosen its code: "
                + file + ", its folder and every folder above it must be owned by one of them and writable by "
                + "neither group nor others (above the " + whose + " folder a sticky folder such as /tmp may be "
                + "writable by all). ";
    }

    // The path's mode when group or others may write to it, unless it is a sticky folder where
    // that is allowed. The path itself is examined (a link is no folder of the way) unless
    // follow; {@code verb} says what the plug-in does with the code.
    private static Optional<Broken> writableByOthers(Path path, boolean follow, boolean stickyAllowed, String verb) {
        Integer mode = unixAttribute(path, "mode", follow ? new LinkOption[0] : NOT_FOLLOWED);
        if (mode == null || (mode & 0170000) == 0120000 || (mode & 022) == 0
                || (stickyAllowed && (mode & 0170000) == 0040000 && (mode & 01000) != 0)) {
            return Optional.empty();
        }
        String octal = String.format("%04o", mode & 07777);
        return Optional.of(new Broken("is writable by group or others (mode " + octal + ")", " has mode " + octal
                + ": users other than its owner may write to it, and so could choose what the plug-in " + verb + ".",
                "Take the write permission from group and others: chmod go-w " + shellWord(path.toString())));
    }

    // The path's owner when it is neither root nor the JVM's user (euid).
    private static Optional<Broken> foreignOwner(Path path, boolean follow, long euid, String verb) {
        LinkOption[] examined = follow ? new LinkOption[0] : NOT_FOLLOWED;
        Integer mode = unixAttribute(path, "mode", examined);
        Integer owner = unixAttribute(path, "uid", examined);
        if (mode == null || owner == null || (mode & 0170000) == 0120000 || owner == 0 || owner == euid) {
            return Optional.empty();
        }
        String word = shellWord(path.toString());
        return Optional.of(new Broken("is owned by uid " + owner + ", neither root nor the JVM's user (uid " + euid
                + ")", " belongs to uid " + owner + ", a user who is neither root nor the JVM's user (uid " + euid
                        + "), and so could choose what the plug-in " + verb + ".",
                "Give it to root: chown root:root " + word + (euid == 0 ? ""
                        : ", or to the JVM's user: chown " + userName(Long.toString(euid)) + " " + word)));
    }

    private static final LinkOption[] NOT_FOLLOWED = {LinkOption.NOFOLLOW_LINKS};

    // An attribute of the unix view ("mode", "uid"), or null when the path cannot be examined.
    private static Integer unixAttribute(Path path, String name, LinkOption... options) {
        try {
            return (Integer) Files.getAttribute(path, "unix:" + name, options);
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return null;
        }
    }

    /**
     * This process's effective uid, from /proc/self/status; -1 when it cannot be read.
     *
     * @return the uid, or -1
     */
    static long effectiveUid() {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"), StandardCharsets.ISO_8859_1)) {
                if (line.startsWith("Uid:")) {
                    return Long.parseLong(line.substring(4).trim().split("\\s+")[1]);
                }
            }
        } catch (IOException | RuntimeException e) {
            // unknown
        }
        return -1;
    }

    // The real directory or file in the link's place: a copy of what it leads to, owners and
    // modes kept, so that nothing else that uses the target changes. Only for a path that the
    // doctor has just found to be a symbolic link: rm then removes the link and nothing else.
    private static String replaceLinkCommand(Path link) {
        String step = "Replace the symbolic link by the real ";
        try {
            Path target = link.toRealPath();
            return step + (Files.isDirectory(target) ? "directory" : "file") + ": rm " + shellWord(link.toString())
                    + " && cp -a " + shellWord(target.toString()) + " " + shellWord(link.toString());
        } catch (IOException e) {
            return step + "directory or file: rm " + shellWord(link.toString()) + ", then create it in its place.";
        }
    }

    /**
     * A path as one word of a shell command line: as it is when it holds only characters that no
     * shell treats specially, else in single quotes (a quote in it as '\''). A path with a control
     * character goes in $'...' with octal escapes, so that the command stays on its line; a shell
     * without that form (dash) takes a word that names no file, never another file.
     */
    static String shellWord(String text) {
        if (text.matches("[A-Za-z0-9_./:@%+=,-]+")) {
            return text;
        }
        if (text.chars().noneMatch(c -> c < 0x20 || c == 0x7F)) {
            return "'" + text.replace("'", "'\\''") + "'";
        }
        StringBuilder word = new StringBuilder("$'");
        for (char c : text.toCharArray()) {
            if (c < 0x20 || c == 0x7F) {
                word.append(String.format("\\%03o", (int) c));
            } else if (c == '\'' || c == '\\') {
                word.append('\\').append(c);
            } else {
                word.append(c);
            }
        }
        return word.append('\'').toString();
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

    // ---- the hosted form's host -------------------------------------------------------------------

    static final String HOST_FILE = "quarndexhost";
    static final String FIT_HOST = "a 32-bit x86 executable that no user but root and the JVM's user can change";
    // The hosted form's plug-in's own console lines (bridge/host_link.cpp).
    static final String BRIDGE = "quarndexjni: ";
    static final String ABOUT_HOST = BRIDGE + "the host ";
    static final String HOST_ENDED = ABOUT_HOST + "process ended ";
    static final String NOT_STARTED = "; it was not started";
    static final String LOADER_FAILED = "error while loading shared libraries";

    /**
     * The host that the hosted form's plug-in starts, named as it names it: quarndexhost in the
     * folder of the plug-in's file as the JVM loads it, its real path.
     *
     * @param plugin the plug-in's file
     * @return the host's path
     */
    static Path hostBeside(Path plugin) {
        try {
            return plugin.toRealPath().resolveSibling(HOST_FILE);
        } catch (IOException e) {
            return plugin.toAbsolutePath().resolveSibling(HOST_FILE);
        }
    }

    /**
     * What keeps the hosted form's plug-in from starting this host, found as it checks the host
     * before each start (platform/posix/hosted_os.cpp) and in the same order: a regular file, a
     * 32-bit x86 ELF, executable, and trusted by the owner and mode rules from its real path up to
     * /. Empty when it passes. {@code euid} is the JVM's user.
     *
     * @param host the host's path
     * @param euid the JVM's effective uid
     * @return the problem, empty when there is none
     */
    static Optional<Verdict> hostProblem(Path host, long euid) {
        String named = DoctorChecks.shown(host.toString());
        String word = shellWord(host.toString());
        Path folder = host.getParent();
        String role = "The 64-bit plug-in runs no storage code itself: at the first native call it starts its host, "
                + "the 32-bit " + HOST_FILE + " in its own folder, which runs the storage library. ";
        String outcome = " So the plug-in starts no host, and quarndexInit answers false.";
        String release = HOST_FILE + " of the hosted form's release (" + DoctorChecks.Form.HOSTED.archive() + ")";
        String replace = "Put " + release + " in its place, with mode 755: chmod 755 " + word;
        LibraryHeader header = LibraryHeader.of(host);
        String what = header.kind() == LibraryHeader.Kind.ELF ? "an ELF " + header.bits() + "-bit " + header.machine()
                + " file" : header.description().replaceFirst("^not a library: ", "");
        if (header.kind() == LibraryHeader.Kind.MISSING) {
            return Optional.of(Verdict.problem("the host " + named + " is missing",
                    role + "There is no " + HOST_FILE + " in " + DoctorChecks.shown(String.valueOf(folder)) + "."
                            + outcome,
                    "Copy " + release + " beside the plug-in, with mode 755: cp " + HOST_FILE + " "
                            + shellWord(folder + "/") + " && chmod 755 " + word));
        }
        if (header.kind() == LibraryHeader.Kind.UNREADABLE) {
            return Optional.of(Verdict.problem("the host " + named + " is " + what,
                    role + "The plug-in reads the host's header before it starts it." + outcome,
                    "Let the application's user read it: chmod 755 " + word));
        }
        if (header.kind() != LibraryHeader.Kind.ELF || header.bits() != 32 || !header.machine().equals("i386")) {
            // A folder or a special file says itself that it is no regular file.
            return Optional.of(Verdict.problem("the host " + named + " is " + what + (what.contains(", not a") ? ""
                    : ", not a 32-bit x86 executable"), role + "It starts only a 32-bit x86 executable there."
                            + outcome, replace));
        }
        Integer mode = unixAttribute(host, "mode");
        String octal = mode == null ? "unknown" : String.format("%04o", mode & 07777);
        if (mode != null && (mode & 0100) == 0) {
            return Optional.of(Verdict.problem("the host " + named + " is not executable (mode " + octal + ")",
                    role + "It starts only a file that its owner may run: the host has lost its execute bit."
                            + outcome, "Give it its execute bit back: chmod 755 " + word));
        }
        if (!Files.isExecutable(host)) {
            // Executable by its owner, not by this user: the mode, or a filesystem mounted noexec.
            boolean everyone = mode != null && (mode & 0111) == 0111;
            return Optional.of(Verdict.problem("this user may not run the host " + named + " (mode " + octal + ")",
                    role + (everyone ? "Its mode lets every user run it, so its filesystem is likely mounted noexec"
                            + " (findmnt -T " + shellWord(String.valueOf(folder)) + " shows its options): the plug-in "
                            + "cannot start it." : "The plug-in starts it as this user, who may not run it.")
                            + outcome,
                    everyone ? "Install the plug-in and its host in a folder of a filesystem mounted without noexec."
                            : "Let every user run it: chmod 755 " + word));
        }
        return untrustedHost(host, named, euid, outcome);
    }

    // The owner and mode rules from the host's real path up to /, as the plug-in applies them
    // before it starts the host: the file and its folder may not be writable by others, sticky or
    // not; a folder above may be sticky.
    private static Optional<Verdict> untrustedHost(Path host, String named, long euid, String outcome) {
        String rules = codeRules("starts its host", HOST_FILE, "host's");
        Path real;
        try {
            real = host.toRealPath();
        } catch (IOException e) {
            real = host;
        }
        int level = 0;
        for (Path path = real; path != null; path = path.getParent(), level++) {
            Path at = path;
            boolean stickyAllowed = level >= 2;
            String where = "the host " + named + " " + (level == 0 ? "" : "lies in " + DoctorChecks.shown(at.toString())
                    + ", which ");
            Integer mode = unixAttribute(at, "mode", NOT_FOLLOWED);
            if (mode == null || (mode & 0170000) == 0120000) {
                // Gone, out of this user's reach, or a link that appeared since the path resolved.
                return Optional.of(Verdict.problem(where + "could not be examined", rules + "The doctor could not "
                        + "examine " + DoctorChecks.shown(at.toString()) + " (it changed meanwhile, or the JVM's user "
                        + "may not search a folder above it)." + outcome, "Check that it exists and that the JVM's "
                                + "user may search every folder above it: ls -ld " + shellWord(at.toString())));
            }
            Optional<Broken> broken = foreignOwner(at, false, euid, "starts")
                    .or(() -> writableByOthers(at, false, stickyAllowed, "starts"));
            if (broken.isPresent()) {
                return Optional.of(Verdict.problem(where + broken.get().rule(),
                        rules + DoctorChecks.shown(at.toString()) + broken.get().fact() + outcome, broken.get().fix()));
            }
        }
        return Optional.empty();
    }

    /**
     * What the hosted form's plug-in said about its host in a run whose quarndexInit did not answer
     * true; empty when it said nothing. A line about a host's file counts only when it names the
     * host beside the plug-in, as a path may hold a line break and a line of its own making, and
     * its advice comes from the doctor's own look at that host.
     *
     * @param words what the probe reported
     * @param host the host beside the plug-in
     * @param euid the JVM's effective uid
     * @return the verdict, empty when the plug-in said nothing of its host
     */
    static Optional<Verdict> bridgeVerdict(PluginRun.Words words, Path host, long euid) {
        return bridgeVerdict(words, host, h -> hostProblem(h, euid), false);
    }

    /**
     * The same with the system's own check of the host: the bridge says the same lines on
     * Windows, whose loader, though, reports a missing library as an exit code of the host.
     */
    static Optional<Verdict> bridgeVerdict(PluginRun.Words words, Path host,
            Function<Path, Optional<Verdict>> hostCheck, boolean windows) {
        String role = " In a 64-bit JVM the plug-in runs no storage code itself: its host runs the storage library, "
                + "so without it quarndexInit answers false.";
        List<Refusal> lines = refusals(words.console(), ABOUT_HOST, false, Map.of(host.toString(), 0));
        Optional<String> loader = windows ? Optional.empty()
                : words.console().lines().filter(l -> l.contains(LOADER_FAILED)).findFirst();
        if (!lines.isEmpty()) {
            Refusal line = lines.get(0);
            String said = "The plug-in printed \"" + ABOUT_HOST + line.shown() + "\".";
            String summary = "the plug-in did not start its host: " + DoctorChecks.shown(line.path() + " "
                    + line.rule().replaceFirst(Pattern.quote(NOT_STARTED) + "$", ""));
            // Started, and ended before it was ready, after the system's loader said what it
            // did not find.
            if (line.rule().startsWith("ended ") && loader.isPresent()) {
                return Optional.of(missingLibrary(host, said, loader.get(), role));
            }
            Optional<Verdict> own = hostCheck.apply(host);
            if (own.isPresent()) {
                return Optional.of(Verdict.problem(summary, said + " " + own.get().cause(), own.get().nextStep()));
            }
            // The file passes, and running it found no file: the 32-bit loader it names is missing.
            if (!windows && line.rule().startsWith("could not be started: No such file or directory")) {
                return Optional.of(Verdict.problem(summary, said + role + " The host is fit, yet the system could "
                        + "not run it: most likely the loader of 32-bit programs, /lib/ld-linux.so.2, is missing.",
                        "Install the 32-bit C and C++ runtimes: on Debian dpkg --add-architecture i386; apt-get "
                                + "update; apt-get install libc6:i386 libstdc++6:i386."));
            }
            return Optional.of(Verdict.problem(summary, said + role + " The host passes the plug-in's checks now.",
                    "Run the doctor again; if the line comes back, give this output to support."));
        }
        Optional<String> ended = words.printedAfter(HOST_ENDED);
        if (ended.isPresent()) {
            String how = DoctorChecks.shown(ended.get());
            String said = "The plug-in printed \"" + HOST_ENDED + how + "\"";
            if (loader.isPresent()) {
                return Optional.of(missingLibrary(host, said, loader.get(), role));
            }
            boolean bound = !words.traced("dllInstance value: ").orElse("0").equals("0");
            return Optional.of(Verdict.problem("the host process ended " + how + " while the plug-in initialised",
                    said + ": the host, which runs the storage library for this 64-bit JVM, ended during quarndexInit"
                            + (bound ? ", after it had loaded the storage library, which most likely crashed in its "
                                    + "initialise command." : "."),
                    "A crash there ends only the host, not the application's JVM, and the next call starts a new "
                            + "host. Run the doctor again with --verbose and give its output to support"
                            + (bound ? " and to the storage library's maker." : ".")));
        }
        return words.printedAfter(BRIDGE).map(other -> Verdict.problem("the plug-in did not start its host: "
                + DoctorChecks.shown(other), "The plug-in printed \"" + BRIDGE + DoctorChecks.shown(other) + "\"."
                        + role, "Give this output to support."));
    }

    // The host's loader said that a library it needs is missing.
    private static Verdict missingLibrary(Path host, String said, String loader, String role) {
        return Verdict.problem("the host " + DoctorChecks.shown(host.toString()) + " could not start: a library "
                + "that it needs is missing", said.replaceFirst("\\.?$", "") + " after the system's loader said \""
                        + DoctorChecks.shown(loader) + "\"." + role,
                "List what it needs with: ldd " + shellWord(host.toString()) + " (the lines \"not found\"), and "
                        + "install those 32-bit (i386) libraries: on Debian at least libc6:i386 and libstdc++6:i386.");
    }

    // ---- the named objects ---------------------------------------------------------------------

    /**
     * The plug-in's object names that a socket of this network namespace holds now, read from
     * /proc/net/unix (abstract names show there with a leading "@"). Reading takes nothing, so an
     * application starting meanwhile is not disturbed. Null when the table cannot be read.
     *
     * @return the names held, or null
     */
    static Set<String> heldObjectNames() {
        try {
            return heldObjectNames(Files.readAllLines(Path.of("/proc/net/unix"), StandardCharsets.ISO_8859_1));
        } catch (IOException e) {
            return null;
        }
    }

    /**
     * The names of a copy of /proc/net/unix: a name's maker binds "@quarndex-object/NAME", and each
     * handle that another process holds to it "@quarndex-object/NAME/SLOT"
     * (platform/posix/posix_named_objects.cpp). Either keeps the name alive, so that the plug-in's
     * creation of it fails.
     *
     * @param table the lines of /proc/net/unix
     * @return the names held
     */
    static Set<String> heldObjectNames(List<String> table) {
        Set<String> held = new TreeSet<>();
        for (String line : table) {
            int at = line.indexOf(" @" + OBJECT_PREFIX);
            if (at >= 0) {
                String name = line.substring(at + 2 + OBJECT_PREFIX.length()).trim().replaceFirst("/[0-9]+$", "");
                if (DoctorChecks.OBJECT_NAMES.contains(name)) {
                    held.add(name);
                }
            }
        }
        return held;
    }

    // ---- the system log ------------------------------------------------------------------------

    /** What a datagram sent to the system log socket would meet. */
    enum SocketState {
        /** Nothing at the path. */
        MISSING,
        /** Something other than a socket. */
        NOT_A_SOCKET,
        /** A socket that nobody has bound. */
        NOBODY_READS,
        /** A socket that takes only streams. */
        STREAM_ONLY,
        /** This user may not write to it. */
        DENIED,
        /** A datagram socket this user may write to. */
        TAKES_DATAGRAMS,
        /** Not known. */
        UNKNOWN
    }

    /**
     * The system log socket as the doctor found it.
     *
     * @param path the socket's path
     * @param configured whether QUARNDEX_SYSLOG_SOCKET named it
     * @param state what a datagram would meet
     * @param detail further words, for the verdict line
     */
    record SocketFacts(String path, boolean configured, SocketState state, String detail) {}

    /**
     * Looks at the socket without sending anything: a stream connection to a socket bound for
     * datagrams is refused with "Protocol wrong type for socket", which proves that a datagram
     * socket is bound there and that this user may write to it. Java has no datagram Unix sockets.
     *
     * @return the facts
     */
    static SocketFacts syslogSocket() {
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

    /**
     * The verdict on the socket, with systemd as this host runs it.
     *
     * @param facts the socket's facts
     * @return the verdict
     */
    static Verdict syslogVerdict(SocketFacts facts) {
        return syslogVerdict(facts, Files.isDirectory(Path.of("/run/systemd/system")));
    }

    /**
     * The verdict on the socket; {@code systemd} tells whether systemd runs the host (it keeps
     * /run/systemd/system), which decides how a system log is started.
     *
     * @param facts the socket's facts
     * @param systemd whether systemd runs the host
     * @return the verdict
     */
    static Verdict syslogVerdict(SocketFacts facts, boolean systemd) {
        String where = facts.path() + (facts.configured() ? " (from QUARNDEX_SYSLOG_SOCKET)" : "");
        String dropped = "; until then alerts are dropped and nothing else changes.";
        String start = systemd ? "Start the system log (systemctl start rsyslog, or systemd-journald)"
                : "Start the system log daemon (service rsyslog start, or rsyslogd or busybox syslogd)";
        String fix = start + ", or point QUARNDEX_SYSLOG_SOCKET at the datagram socket it reads" + dropped;
        // No system log puts its socket where QUARNDEX_SYSLOG_SOCKET points: the variable is wrong.
        if (facts.configured() && (facts.state() == SocketState.MISSING || facts.state() == SocketState.NOT_A_SOCKET)) {
            fix = "Point QUARNDEX_SYSLOG_SOCKET at the system log's datagram socket (/dev/log for rsyslog and the "
                    + "journal), or unset it, which means /dev/log" + dropped;
        }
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

    /**
     * A mounted filesystem the plug-in takes for a fixed drive, and whether it opens. A mount
     * point that this JVM cannot name (its bytes are no name in the file name charset, as under
     * LC_ALL=C) is not {@code named}: it stands as the mount table writes it and is not tried.
     */
    record Mount(String mountPoint, String type, String openFailure, boolean named) {
        /**
         * A mount point named in the table's own words.
         *
         * @param mountPoint the mount point
         * @param type the filesystem type
         * @param openFailure why it does not open, "" when it does
         */
        Mount(String mountPoint, String type, String openFailure) {
            this(mountPoint, type, openFailure, true);
        }
    }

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
    // first place, of the filesystem now seen there. An unnamed one's mount point is the table's
    // own text.
    private record Listed(String mountPoint, String device, String type, boolean fixed, boolean named) {}

    /**
     * The fixed drives of $QUARNDEX_MOUNTINFO or /proc/self/mountinfo, each tried for opening.
     *
     * @return the fixed drives
     * @throws IOException when the mount table cannot be read
     */
    static List<Mount> fixedMounts() throws IOException {
        return fixedMounts(Files.readAllLines(Path.of(configured("QUARNDEX_MOUNTINFO", "/proc/self/mountinfo")),
                StandardCharsets.ISO_8859_1), mountPoint -> openFailure(Path.of(mountPoint)));
    }

    /**
     * The fixed drives of a mount table, mount points in the file-name charset.
     *
     * @param table the mount table's lines
     * @param openFailure why a mount point does not open, "" when it does
     * @return the fixed drives
     */
    static List<Mount> fixedMounts(List<String> table, Function<String, String> openFailure) {
        return fixedMounts(table, openFailure, fileNameCharset());
    }

    /**
     * The fixed drives of a mount table in the plug-in's order of letters, each with why its mount
     * point does not open ("" when it does), as {@code openFailure} answers, the mount points named
     * in {@code charset}.
     *
     * @param table the mount table's lines
     * @param openFailure why a mount point does not open, "" when it does
     * @param charset the charset of the mount points
     * @return the fixed drives
     */
    static List<Mount> fixedMounts(List<String> table, Function<String, String> openFailure,
            Charset charset) {
        Map<String, String> tried = new HashMap<>();
        Function<String, String> failure = mountPoint -> tried.computeIfAbsent(mountPoint, openFailure);
        List<Mount> fixed = new ArrayList<>();
        for (Listed mount : ordered(table, mountPoint -> failure.apply(mountPoint).isEmpty(), charset)) {
            if (mount.fixed()) {
                fixed.add(mount.named() ? new Mount(mount.mountPoint(), mount.type(), failure.apply(mount.mountPoint()))
                        : new Mount(mount.mountPoint(), mount.type(), "", false));
            }
        }
        return fixed;
    }

    /**
     * Mount point to the filesystem type of a fixed drive, or to null for any other drive, in the
     * plug-in's order of letters from C:: / first; then one mount point per fixed filesystem
     * (device), the first that {@code opens} else its first, those that open before those that do
     * not; then the rest; each group in the table's order, at most 24 in all.
     *
     * @param table the mount table's lines
     * @param opens whether a mount point opens
     * @return the drives by letter
     */
    static Map<String, String> drives(List<String> table, Predicate<String> opens) {
        Map<String, String> drives = new LinkedHashMap<>();
        for (Listed mount : ordered(table, opens, fileNameCharset())) {
            drives.put(mount.mountPoint(), mount.fixed() ? mount.type() : null);
        }
        return drives;
    }

    // The drives of drives(), in order. A mount point that cannot be named cannot be tried: it
    // counts as one that opens, as the plug-in, which names it in bytes, may well open it.
    private static List<Listed> ordered(List<String> table, Predicate<String> opensNamed, Charset charset) {
        Predicate<Listed> opens = mount -> !mount.named() || opensNamed.test(mount.mountPoint());
        List<Listed> mounts = listed(table, charset);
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
                if (opens.test(mount)) {
                    openable.add(mount.device());
                }
            } else if (!openable.contains(mount.device()) && opens.test(mount)) {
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
        return ordered.subList(0, Math.min(ordered.size(), MAX_DRIVES));
    }

    // The directory mounts of the table, pseudo filesystems left out, in the table's order.
    private static List<Listed> listed(List<String> table, Charset charset) {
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
            Optional<String> name = fileName(unescapeMountField(fields[4]), charset);
            Path point = null;
            try {
                point = name.isPresent() ? Path.of(name.get()) : null;
            } catch (InvalidPathException e) {
                name = Optional.empty();  // named in another charset than this JVM's
            }
            String mountPoint = name.orElse(fields[4]);
            if (point != null && (fixed || RAM.contains(type)) && Files.exists(point) && !Files.isDirectory(point)) {
                continue;  // a file bound over a file is no volume
            }
            Listed mount = new Listed(mountPoint, fields[2], type, fixed, name.isPresent());
            int same = mounts.stream().map(Listed::mountPoint).toList().indexOf(mountPoint);
            if (same >= 0) {
                mounts.set(same, mount);
            } else {
                mounts.add(mount);
            }
        }
        return mounts;
    }

    // The table's octal escapes (\040 for a blank) undone: the mount point's bytes, one char each.
    private static String unescapeMountField(String field) {
        return DoctorChecks.octalUnescaped(field, '\\');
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

    /**
     * Flushes the mounts as the plug-in does, with syncfs(2), through sync --file-system.
     *
     * @param mounts the mounts
     * @return why the flush failed, "" when it worked
     */
    static String flush(List<Mount> mounts) {
        List<String> command = new ArrayList<>(List.of("sync", "--file-system"));
        mounts.stream().filter(m -> m.named() && m.openFailure().isEmpty()).forEach(m -> command.add(m.mountPoint()));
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

    /**
     * The verdict on flushing before snapshots.
     *
     * @param mounts the fixed drives
     * @param flushAsked whether --flush asked for a flush
     * @param flushFailure why the flush failed, "" when it worked or none was asked
     * @return the verdict
     */
    static Verdict flushVerdict(List<Mount> mounts, boolean flushAsked, String flushFailure) {
        if (mounts.isEmpty()) {
            return Verdict.ok("no fixed drive is mounted: the flush before a snapshot has nothing to do");
        }
        List<String> shut = new ArrayList<>();
        List<String> names = new ArrayList<>();
        List<String> opened = new ArrayList<>();
        List<String> unnamed = new ArrayList<>();
        for (Mount mount : mounts) {
            String name = DoctorChecks.shown(mount.mountPoint()) + " (" + mount.type() + ")";
            names.add(name);
            if (!mount.named()) {
                unnamed.add(name);
            } else if (!mount.openFailure().isEmpty()) {
                shut.add(DoctorChecks.shown(mount.mountPoint()) + " (" + mount.openFailure() + ")");
            } else {
                opened.add(name);
            }
        }
        // What the doctor cannot name it cannot try; the plug-in names it in bytes and is not
        // hindered. So it is told, and decides nothing.
        List<String> notTried = unnamed.isEmpty() ? List.of() : List.of("not tried, as this JVM cannot name "
                + (unnamed.size() == 1 ? "it" : "them") + " in its file name encoding (" + fileNameCharset()
                + "; run the doctor with the application's locale): " + String.join(", ", unnamed));
        if (!shut.isEmpty()) {
            return Verdict.problem("this user cannot open " + String.join(", ", shut),
                    "Before each snapshot the plug-in opens and flushes every fixed drive. It lists the fixed "
                            + "drives it cannot open after all the others, so it flushes every other one first; at the "
                            + "first of these it prints \"Could not open drive\" and ends the pass, so only these "
                            + "stay unflushed. The snapshots are still created.",
                    "Run the application as a user who may read these folders (root may, or a service given "
                            + "CAP_DAC_READ_SEARCH), or mount each of these filesystems also at a folder this user "
                            + "may read: the plug-in then flushes it there.")
                    .withDetail("fixed drives: " + String.join(", ", names)).withDetails(notTried);
        }
        if (flushAsked && !flushFailure.isEmpty()) {
            return Verdict.problem("flushing the fixed drives failed", flushFailure + ".",
                    "Run the application as root, or see why syncfs fails on these filesystems.")
                    .withDetails(notTried);
        }
        String flushed = flushAsked ? unnamed.isEmpty() ? "; all flushed" : "; all flushed but those not tried"
                : "; nothing flushed (--flush flushes them)";
        if (!unnamed.isEmpty()) {
            return Verdict.ok(mounts.size() + " fixed drives, " + opened.size() + " of which can be opened: "
                    + String.join(", ", opened) + "; " + unnamed.size() + " not tried" + flushed)
                    .withDetails(notTried);
        }
        return Verdict.ok(mounts.size() + " fixed drive" + (mounts.size() == 1 ? ", which" : "s, each of which")
                + " can be opened: " + String.join(", ", names) + flushed);
    }
}
