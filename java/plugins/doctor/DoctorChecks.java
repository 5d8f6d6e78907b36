package plugins.doctor;

import java.io.File;
import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.Set;
import java.util.function.Function;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
import plugins.doctor.Doctor.Options;
import plugins.doctor.Doctor.Verdict;

/**
 * The doctor's checks, in the order they run. Each reads what it needs, possibly what an earlier
 * check left in the {@link Context}, and answers one verdict; a check that cannot run because of
 * an earlier one answers "not checked" and says which. To add a check, add it to {@link #CHECKS}
 * at its place.
 *
 * <p>What a check concludes is a pure function of the facts it read (the {@code ...Verdict}
 * methods), so that every verdict can be shown with facts given, also those of Windows.
 */
final class DoctorChecks {
    /** One check: its title and how it runs. */
    record Check(String title, Function<Context, Verdict> body) {
        Verdict run(Context context) {
            return body.apply(context);
        }
    }

    /** The checks, in the order they run and are numbered. */
    static final List<Check> CHECKS = List.of(
            new Check("The JVM", DoctorChecks::jvm),
            new Check("Finding the plug-in", DoctorChecks::finding),
            new Check("Loading the plug-in", DoctorChecks::loading),
            new Check("Initialising the plug-in", DoctorChecks::initialising),
            new Check("The library version", DoctorChecks::version),
            new Check("The event log", DoctorChecks::eventLog),
            new Check("Flushing before snapshots", DoctorChecks::flushing));

    /** The plug-in's named objects, in the order it creates them. */
    static final List<String> OBJECT_NAMES = List.of("Quarndex_Plugin_Wait_For_AEN_Semaphore",
            "Quarndex_Plugin_Processed_AEN_Semaphore", "Quarndex_Plugin_AEN_MUTEX");

    static final String LIBRARY_NAME = "quarndexjni";
    static final String FALLBACK_LIBRARY_NAME = "./ostrel_vq.conf\\quarndex.dll";
    static final int LOCATION_LIMIT = 149;
    static final String ALREADY_RUNNING = "Some instance of quarndexjni already running...exiting";
    static final String CREATE_FAILED = "Failed to Create Semaphore error: ";
    static final String VERSION_FAILED = "LibraryVersion: ProcessLibCommandCall failed; rval = ";
    static final String LOGGED = "Write to event log";

    /**
     * The registry value QXLOCATION as the doctor reads it itself.
     *
     * @param where the value's place, in the system's own notation
     * @param value its text, null when missing or unreadable
     * @param readFailure why an existing value could not be read, or ""
     */
    record RegistryFacts(String where, boolean keyPresent, boolean valuePresent, String value,
            String readFailure) {
        /**
         * The location the plug-in takes from the value: its text up to the first NUL; null without
         * one.
         *
         * @return the location, or null
         */
        String location() {
            return value == null || value.indexOf('\0') < 0 ? value : value.substring(0, value.indexOf('\0'));
        }
    }

    /**
     * The form of the plug-in that a JVM takes: the in-process form (the 32-bit plug-in) in a
     * 32-bit x86 JVM, the hosted form (the 64-bit plug-in and its 32-bit host) in a 64-bit x86 JVM.
     */
    enum Form {
        /** The 32-bit plug-in in a 32-bit x86 JVM. */
        IN_PROCESS("in-process", "32", "linux-x86", "windows-x86"),
        /** The 64-bit plug-in and its 32-bit host in a 64-bit x86 JVM. */
        HOSTED("hosted", "64", "linux-x86_64", "windows-x64");

        private final String word;
        private final String bits;
        private final String archive;
        private final String windowsPackage;

        Form(String word, String bits, String archive, String windowsPackage) {
            this.word = word;
            this.bits = bits;
            this.archive = archive;
            this.windowsPackage = windowsPackage;
        }

        /**
         * The form's name on the form line.
         *
         * @return the name
         */
        String word() {
            return word;
        }

        /**
         * The release's Linux tarball of this form.
         *
         * @return the tarball's file name
         */
        String archive() {
            return "quarndexjni-" + releaseVersion() + "-" + archive + ".tar.gz";
        }

        /**
         * The release's Windows installer of this form; its zip of the same name holds the same files.
         *
         * @return the installer's file name
         */
        String windowsPackage() {
            return "quarndexjni-" + releaseVersion() + "-" + windowsPackage + ".msi";
        }

        /**
         * The release's files of this form for a hand install: the Linux tarball or the Windows zip.
         *
         * @param windows whether the install is on Windows
         * @return the archive's file name
         */
        String archive(boolean windows) {
            return windows ? "quarndexjni-" + releaseVersion() + "-" + windowsPackage + ".zip" : archive();
        }

        /**
         * The form of a JVM of this os.arch on this system; empty where the plug-in has none.
         *
         * @param osArch the JVM's os.arch
         * @param osName the JVM's os.name
         * @return the form
         */
        static Optional<Form> of(String osArch, String osName) {
            String arch = LibraryHeader.canonicalArch(osArch);
            if (!osName.equals("Linux") && !osName.startsWith("Windows")) {
                return Optional.empty();
            }
            return switch (arch) {
                case "i386" -> Optional.of(IN_PROCESS);
                case "amd64" -> Optional.of(HOSTED);
                default -> Optional.empty();
            };
        }
    }

    // An attribute of the manifest of the jar that holds the doctor, read from that jar itself:
    // the package's own record may come from another jar that holds classes of this package
    // (the JVM tests' does). Null when the doctor does not run from its jar.
    static String manifestAttribute(String name) {
        try {
            CodeSource source = DoctorChecks.class.getProtectionDomain().getCodeSource();
            try (JarFile file = new JarFile(new File(source.getLocation().toURI()))) {
                Manifest manifest = file.getManifest();
                String value = manifest == null ? null : manifest.getMainAttributes().getValue(name);
                return value == null || value.isEmpty() ? null : value;
            }
        } catch (IOException | URISyntaxException | RuntimeException e) {
            return null;  // classes in a folder, not a jar
        }
    }

    // The module name (Automatic-Module-Name), for --enable-native-access with the jar on the
    // module path; the build sets it once, so it is read, not repeated here.
    static String moduleName() {
        String name = manifestAttribute("Automatic-Module-Name");
        return name == null ? "<the Automatic-Module-Name of quarndexplugin.jar's manifest>" : name;
    }

    // The version in the jar's manifest, as the release's file names carry it.
    static String releaseVersion() {
        String version = manifestAttribute("Implementation-Version");
        return version == null ? "<version>" : version;
    }

    /**
     * What check 2 found: the plug-in's file that the JVM takes (null: none) and its header; for
     * the hosted form's plug-in, the host it starts and what would keep it from starting (empty:
     * nothing), else a null host.
     */
    record Found(Path file, LibraryHeader header, Path host, Optional<Verdict> hostProblem) {
        /** Nothing found. */
        static final Found NONE = new Found(null, null, null, Optional.empty());
    }

    /** The hosted form's host's file name on this system. */
    static String hostFile(boolean windows) {
        return windows ? WindowsHost.HOST_FILE : LinuxHost.HOST_FILE;
    }

    /** The JVM's own facts, and what the checks found so far. */
    static final class Context {
        final Options options;
        final String osName = System.getProperty("os.name", "");
        final String osArch = System.getProperty("os.arch", "");
        final boolean windows = osName.startsWith("Windows");
        boolean loaded;
        Found found;
        PluginRun.Words words;
        private WindowsHost.Read windowsRead;

        Context(Options options) {
            this.options = options;
        }

        WindowsHost.Read windowsRead() {
            if (windowsRead == null) {
                windowsRead = WindowsHost.read(jarFolder());
            }
            return windowsRead;
        }

        WindowsHost.Facts windowsFacts() {
            return windowsRead().facts();
        }

        RegistryFacts registry() {
            return windows ? WindowsHost.registry(windowsRead().location()) : LinuxHost.registry();
        }

        // The detail line that names what the doctor ran on Windows to read a fact.
        String ranDetail(String fact, Function<WindowsHost.Commands, WindowsHost.Command> command) {
            return windowsRead().commands().map(commands -> fact + " read with: " + command.apply(commands).shown())
                    .orElse(fact + " not read: SystemRoot names no Windows folder");
        }

        String pluginWordsText() {
            return words == null ? "What the plug-in wrote: nothing, it was not run.\n"
                    : "What the plug-in wrote (its console, then the new lines of "
                            + words.workDir().resolve(PluginRun.TRACE_FILE)
                            + (options.workDir() == null ? ", in a fresh folder removed afterwards" : "") + "):\n"
                            + words.text();
        }
    }

    private DoctorChecks() {}

    // ---- 1. the JVM ----------------------------------------------------------------------------

    static Verdict jvm(Context c) {
        return jvmVerdict(System.getProperty("sun.arch.data.model", "?"), c.osArch, c.osName,
                System.getProperty("os.version", ""), System.getProperty("java.vm.name", "") + " "
                        + System.getProperty("java.version", ""), System.getProperty("java.home", ""));
    }

    /**
     * The verdict on the JVM: the plug-in needs a 32-bit x86 JVM, or a 64-bit one on Linux for the
     * hosted form.
     *
     * @param dataModel sun.arch.data.model
     * @param osArch os.arch
     * @param osName os.name
     * @param osVersion os.version
     * @param vm the JVM's name and version
     * @param javaHome java.home
     * @return the verdict
     */
    static Verdict jvmVerdict(String dataModel, String osArch, String osName, String osVersion, String vm,
            String javaHome) {
        boolean windows = osName.startsWith("Windows");
        String facts = dataModel + "-bit " + vm + " (os.arch " + osArch + ") on " + osName + " " + osVersion;
        if (!windows && !osName.equals("Linux")) {
            return Verdict.problem(facts + ": the plug-in is built for Windows and Linux only",
                    "There is no build of the plug-in for " + osName + ".",
                    "Run the application on Windows or Linux, with a 32-bit JVM.");
        }
        Optional<Form> form = Form.of(osArch, osName);
        if (form.isEmpty() || !dataModel.equals(form.get().bits)) {
            String kind = "The plug-in and the storage library are 32-bit x86 (i386) libraries, and a JVM loads only "
                    + "libraries of its own kind; this one is " + dataModel + "-bit " + osArch + ".";
            String summary = facts + ": the plug-in needs an x86 JVM, 32-bit or 64-bit";
            String cause = kind + " A 64-bit x86 (amd64) JVM takes the hosted form, which runs them in a 32-bit host "
                    + "process beside the JVM.";
            if (windows) {
                return Verdict.problem(summary, cause, "Run the application with a 64-bit x86 "
                        + "(x64) Java runtime and the hosted form (" + Form.HOSTED.windowsPackage() + "), or with a "
                        + "32-bit (x86) Java runtime, version 17 or later, and the in-process form ("
                        + Form.IN_PROCESS.windowsPackage() + "): start the application with that runtime's "
                        + "bin\\java.exe.")
                        .withDetail("java.home: " + javaHome);
            }
            return Verdict.problem(summary, cause,
                    "Run the application with a 64-bit x86 (amd64) JVM and the hosted form ("
                            + Form.HOSTED.archive() + "), or with a 32-bit (i386) JVM, version 17 or later: on Debian "
                            + "dpkg --add-architecture i386; apt-get update; apt-get install "
                            + "openjdk-17-jre-headless:i386, then start it with "
                            + "/usr/lib/jvm/java-17-openjdk-i386/bin/java.")
                    .withDetail("java.home: " + javaHome);
        }
        return Verdict.ok(facts).withDetail("java.home: " + javaHome);
    }

    // ---- 2. finding the plug-in ------------------------------------------------------------------

    static Verdict finding(Context c) {
        Finding finding = examineLibraryPath(System.mapLibraryName(LIBRARY_NAME),
                System.getProperty("java.library.path", ""), c.osArch, c.osName, jarFolder());
        c.found = finding.found();
        return finding.verdict();
    }

    // The folder of the jar that holds these classes; null when they come from elsewhere.
    private static Path jarFolder() {
        try {
            CodeSource source = DoctorChecks.class.getProtectionDomain().getCodeSource();
            Path jar = source == null ? null : Path.of(source.getLocation().toURI());
            return jar != null && Files.isRegularFile(jar) ? jar.toAbsolutePath().getParent() : null;
        } catch (URISyntaxException | RuntimeException e) {
            return null;
        }
    }

    /**
     * The verdict on finding the plug-in, with no jar folder to propose.
     *
     * @param fileName the plug-in's file name
     * @param libraryPath java.library.path
     * @param osArch os.arch
     * @param osName os.name
     * @return the verdict
     */
    static Verdict findingVerdict(String fileName, String libraryPath, String osArch, String osName) {
        return findingVerdict(fileName, libraryPath, osArch, osName, null);
    }

    /**
     * Looks in every folder of the library path; the first that holds the file is the one loaded.
     * When none does, the plug-in beside the jar (in {@code jarFolder}, unless null) is proposed.
     * In a JVM of the hosted form the 64-bit plug-in found must have its host beside it, fit to be
     * started.
     *
     * @param fileName the plug-in's file name
     * @param libraryPath java.library.path
     * @param osArch os.arch
     * @param osName os.name
     * @param jarFolder the jar's folder, or null
     * @return the verdict
     */
    static Verdict findingVerdict(String fileName, String libraryPath, String osArch, String osName,
            Path jarFolder) {
        return examineLibraryPath(fileName, libraryPath, osArch, osName, jarFolder).verdict();
    }

    private record Finding(Verdict verdict, Found found) {}

    private static Finding examineLibraryPath(String fileName, String libraryPath, String osArch, String osName,
            Path jarFolder) {
        boolean windows = osName.startsWith("Windows");
        List<String> folders = new ArrayList<>();
        for (String folder : libraryPath.split(File.pathSeparator)) {
            if (!folder.isEmpty()) {
                folders.add(folder);
            }
        }
        List<String> details = new ArrayList<>();
        Path found = null;
        LibraryHeader header = null;
        for (String folder : folders) {
            Path file;
            try {
                file = Path.of(folder, fileName);
            } catch (InvalidPathException e) {
                details.add("folder " + folder + ": not a path");
                continue;
            }
            LibraryHeader here = LibraryHeader.of(file);
            if (here.kind() == LibraryHeader.Kind.MISSING) {
                details.add("folder " + folder + ": no " + fileName);
            } else {
                details.add("folder " + folder + ": " + fileName + ", " + here.description()
                        + (found == null ? "" : " (not used: an earlier folder holds one)"));
                if (found == null) {
                    found = file;
                    header = here;
                }
            }
        }
        if (found == null) {
            String nowhere = switch (folders.size()) {
                case 0 -> " is not found: java.library.path names no folder";
                case 1 -> " is not in the one folder of java.library.path";
                default -> " is in none of the " + folders.size() + " folders of java.library.path";
            };
            String cause = "System.loadLibrary(\"" + LIBRARY_NAME + "\") looks for " + fileName
                    + " in the folders of java.library.path (" + (libraryPath.isEmpty() ? "empty" : libraryPath)
                    + "), and none holds it.";
            LibraryHeader beside = jarFolder == null ? null : LibraryHeader.of(jarFolder.resolve(fileName));
            // The plug-in of this JVM's form, as the release's archive unpacks it beside the jar;
            // or the 32-bit one, which check 1 and this check's next run then judge.
            if (beside != null && (beside.fits(osArch, osName) || beside.fits("i386", osName))) {
                return new Finding(Verdict.problem(fileName + nowhere, cause + " The folder of the doctor's jar "
                        + "holds one.", "Start the JVM with " + libraryPathOption(jarFolder.toString(), windows)
                                + ", or copy " + fileName + " into one of the folders of java.library.path.")
                        .withDetails(details)
                        .withDetail("beside the jar, folder " + jarFolder + ": " + fileName + ", "
                                + beside.description()), Found.NONE);
            }
            return new Finding(Verdict.problem(fileName + nowhere, cause,
                    "Copy " + fileName + " into one of these folders, or start the JVM with "
                            + "-Djava.library.path=<the folder that holds " + fileName + ">.")
                    .withDetails(details), Found.NONE);
        }
        Form form = Form.of(osArch, osName).orElse(null);
        if (header.fits(osArch, osName) && form == Form.HOSTED) {
            Path host = windows ? WindowsHost.hostBeside(found) : LinuxHost.hostBeside(found);
            Optional<Verdict> unfit = windows ? WindowsHost.hostProblem(host)
                    : LinuxHost.hostProblem(host, LinuxHost.effectiveUid());
            Verdict verdict = unfit.isPresent() ? unfit.get().withDetails(details)
                    : Verdict.ok(found + ", " + header.description() + ", with its host " + shown(host.toString()))
                            .withDetails(details).withDetail("host: " + shown(host.toString()) + ", "
                                    + (windows ? WindowsHost.FIT_HOST : LinuxHost.FIT_HOST));
            return new Finding(verdict, new Found(found, header, host, unfit));
        }
        Found facts = new Found(found, header, null, Optional.empty());
        if (header.fits(osArch, osName)) {
            return new Finding(Verdict.ok(found + ", " + header.description()).withDetails(details), facts);
        }
        String expected = (windows ? "a Windows DLL" : "an ELF library") + " for "
                + LibraryHeader.canonicalArch(osArch);
        String folder = found.toAbsolutePath().getParent().toString();
        if (header.fits("i386", osName) && form == Form.HOSTED) {
            return new Finding(Verdict.problem(found + " is " + header.description() + ", the in-process form's "
                    + "plug-in, and this JVM is 64-bit",
                    "The file is the 32-bit plug-in, for a 32-bit JVM; this JVM (os.arch " + osArch + ") loads only "
                            + expected + ", and takes the hosted form: a 64-bit " + fileName + " that starts the "
                            + "32-bit host " + hostFile(windows) + " beside it.",
                    "A 32-bit plug-in cannot be loaded by a 64-bit JVM: take the hosted form, "
                            + Form.HOSTED.archive(windows) + ", and put its " + fileName + " and " + hostFile(windows)
                            + " into " + folder + " in place of this file"
                            + (windows ? " (or install " + Form.HOSTED.windowsPackage() + ")" : "")
                            + "; or run the application with a 32-bit JVM, which loads this one.")
                    .withDetails(details), facts);
        }
        if (header.fits("i386", osName)) {
            return new Finding(Verdict.problem(found + " is " + header.description() + ", and this JVM is not 32-bit",
                    "The file is the 32-bit plug-in; this JVM (os.arch " + osArch + ") loads only " + expected + ".",
                    "Keep the file, and run the application with a 32-bit JVM (check 1).")
                    .withDetails(details), facts);
        }
        if (header.fits("amd64", osName) && form == Form.IN_PROCESS) {
            return new Finding(Verdict.problem(found + " is " + header.description() + ", the hosted form's "
                    + "plug-in, and this JVM is 32-bit",
                    "The 64-bit " + fileName + " is the hosted form's, for a 64-bit JVM; this JVM (os.arch " + osArch
                            + ") loads only " + expected + ", and takes the in-process form: the 32-bit " + fileName
                            + ", which runs the storage library inside the JVM.",
                    "Put the 32-bit " + fileName + " of " + Form.IN_PROCESS.archive(windows) + " in its place; or run "
                            + "the application with a 64-bit JVM, which takes this file with its host "
                            + hostFile(windows) + " beside it.")
                    .withDetails(details), facts);
        }
        return new Finding(Verdict.problem(found + " is " + header.description(),
                "The first " + fileName + " on java.library.path is " + header.description()
                        + "; this JVM (os.arch " + osArch + ") loads only " + expected + ".",
                "Replace it with the plug-in of the installation package (" + (form == Form.HOSTED
                        ? "the hosted form's 64-bit " + fileName + ", with " + hostFile(windows) + " beside it"
                        : "the 32-bit " + fileName) + ").")
                .withDetails(details), facts);
    }

    // The JVM option that names the folder, as one word of the command line: in double quotes for
    // the Windows command prompt when it holds a blank, shell-quoted on Linux.
    static String libraryPathOption(String folder, boolean windows) {
        String option = "-Djava.library.path=";
        if (windows) {
            return option + (folder.contains(" ") ? "\"" + folder + "\"" : folder);
        }
        return LinuxHost.shellWord(option + folder);
    }

    // ---- the form the application gets ----------------------------------------------------------------

    /**
     * The report's line on the form of the plug-in that the application will get in this JVM,
     * and why, from what checks 1 to 3 found.
     */
    static String formLine(Context c) {
        return formLine(System.getProperty("sun.arch.data.model", "?"), c.osArch, c.osName,
                c.found == null ? Found.NONE : c.found, c.loaded);
    }

    /**
     * The form line: which form of the plug-in the application will get, and why.
     *
     * @param dataModel sun.arch.data.model
     * @param osArch os.arch
     * @param osName os.name
     * @param found what finding the plug-in found
     * @param loaded whether the plug-in loaded
     * @return the line
     */
    static String formLine(String dataModel, String osArch, String osName, Found found, boolean loaded) {
        String neither = "Form: the application will get neither form: ";
        String jvm = "this JVM is " + dataModel + "-bit (os.arch " + osArch + ")";
        Form form = Form.of(osArch, osName).filter(f -> f.bits.equals(dataModel)).orElse(null);
        if (form == null) {
            return neither + jvm + ", and the plug-in has forms for a 32-bit and a 64-bit x86 JVM only (check 1).";
        }
        String takes = jvm + " and takes the " + form.word() + " form";
        if (found.file() == null) {
            return neither + takes + ", but java.library.path holds no plug-in (check 2).";
        }
        if (!found.header().fits(osArch, osName)) {
            Form other = found.header().fits("i386", osName) ? Form.IN_PROCESS
                    : found.header().fits("amd64", osName) ? Form.HOSTED : null;
            return neither + takes + ", but " + found.file() + " is " + found.header().description()
                    + (other == null ? "" : ", the " + other.word() + " form's plug-in") + " (check 2).";
        }
        String plugin = found.file() + " is the " + form.bits + "-bit plug-in";
        if (!loaded) {
            return neither + takes + ", and " + plugin + ", but this JVM could not load it (check 3).";
        }
        if (form == Form.IN_PROCESS) {
            return "Form: the application will get the in-process form: " + jvm + " and " + plugin + ".";
        }
        if (found.hostProblem().isPresent()) {
            return "Form: the application will get the hosted form without its host: " + jvm + " and " + plugin
                    + ", but " + found.hostProblem().get().summary() + " (check 2), so quarndexInit will answer false.";
        }
        return "Form: the application will get the hosted form: " + jvm + " and " + plugin + " with its host "
                + shown(found.host().toString()) + ".";
    }

    // ---- 3. loading the plug-in ------------------------------------------------------------------

    /** Why the JVM refused the plug-in, from the words of its UnsatisfiedLinkError. */
    enum LinkFailure {
        /** No file of the plug-in's name on java.library.path. */
        NOT_FOUND,
        /** The file is for another bitness than the JVM's. */
        WRONG_BITS,
        /** A library the plug-in needs is missing. */
        DEPENDENCY_MISSING,
        /** The file is no library the system can load. */
        NOT_A_LIBRARY,
        /** Anything else. */
        OTHER
    }

    static Verdict loading(Context c) {
        try {
            System.loadLibrary(LIBRARY_NAME);
            c.loaded = true;
            return Verdict.ok("System.loadLibrary(\"" + LIBRARY_NAME + "\") loaded it");
        } catch (UnsatisfiedLinkError e) {
            return loadingVerdict(String.valueOf(e.getMessage()), System.mapLibraryName(LIBRARY_NAME), c.windows);
        } catch (IllegalCallerException e) {
            return nativeAccessVerdict(String.valueOf(e.getMessage()));
        }
    }

    /**
     * The verdict on a JVM that refused the doctor's code native access: since JDK 24 a JVM
     * started with --illegal-native-access=deny throws IllegalCallerException from
     * System.loadLibrary in code that was not granted it (without the option it loads and warns).
     *
     * @param message the IllegalCallerException's message
     * @return the verdict
     */
    static Verdict nativeAccessVerdict(String message) {
        return Verdict.problem("this JVM denies native access, so it did not load the plug-in",
                "The JVM said: " + message + ". It runs with --illegal-native-access=deny (or a later default), "
                        + "and the plug-in's classes were not granted native access; the application's JVM refuses "
                        + "the plug-in the same way.",
                "Start the JVM with --enable-native-access=ALL-UNNAMED (quarndexplugin.jar on the class path), or "
                        + "--enable-native-access=" + moduleName() + " (the jar on the module path); java -jar "
                        + "quarndexplugin.jar is granted it by the jar's manifest.");
    }

    /**
     * Why the JVM refused the plug-in, from the message of its UnsatisfiedLinkError.
     *
     * @param message the message
     * @param fileName the plug-in's file name
     * @return the failure
     */
    static LinkFailure classifyLinkError(String message, String fileName) {
        if (message.contains("in java.library.path") || message.startsWith("Can't load library")) {
            return LinkFailure.NOT_FOUND;
        }
        if (message.contains("wrong ELF class") || message.contains("Can't load IA 32-bit .dll on a AMD 64-bit")
                || message.contains("Can't load AMD 64-bit .dll on a IA 32-bit")
                || message.contains("Can't load ARM") || message.contains("on a IA 32-bit platform")) {
            return LinkFailure.WRONG_BITS;
        }
        if (message.contains("Can't find dependent libraries") || message.contains("undefined symbol")) {
            return LinkFailure.DEPENDENCY_MISSING;
        }
        int missing = message.indexOf(": cannot open shared object file");
        if (missing > 0) {
            String what = message.substring(message.lastIndexOf(' ', missing) + 1, missing);
            return what.endsWith(fileName) ? LinkFailure.NOT_FOUND : LinkFailure.DEPENDENCY_MISSING;
        }
        if (message.contains("invalid ELF header") || message.contains("file too short")
                || message.contains("not a valid Win32 application") || message.contains("only ET_DYN and ET_EXEC")) {
            return LinkFailure.NOT_A_LIBRARY;
        }
        return LinkFailure.OTHER;
    }

    /**
     * The verdict on a failed load of the plug-in.
     *
     * @param message the UnsatisfiedLinkError's message
     * @param fileName the plug-in's file name
     * @param windows whether the system is Windows
     * @return the verdict
     */
    static Verdict loadingVerdict(String message, String fileName, boolean windows) {
        String said = "The JVM said: " + message;
        return switch (classifyLinkError(message, fileName)) {
            case NOT_FOUND -> Verdict.problem("the JVM did not find " + fileName,
                    said + ". It looks only in the folders of java.library.path.",
                    "Copy " + fileName + " into a folder of java.library.path, or start the JVM with "
                            + "-Djava.library.path=<the folder that holds it>.");
            case WRONG_BITS -> Verdict.problem(fileName + " and this JVM are of different bitness",
                    said + ". A 32-bit JVM loads only 32-bit libraries, a 64-bit JVM only 64-bit ones.",
                    "Use the plug-in of this JVM's form: the 32-bit one (" + (windows
                            ? Form.IN_PROCESS.windowsPackage() : Form.IN_PROCESS.archive()) + ") in a 32-bit JVM, the "
                            + "64-bit one with its host (" + (windows ? Form.HOSTED.windowsPackage()
                                    : Form.HOSTED.archive()) + ") in a 64-bit JVM (check 2 says which this JVM takes).");
            case DEPENDENCY_MISSING -> Verdict.problem("a library that " + fileName + " needs is missing",
                    said + ".",
                    windows ? "The plug-in needs only Windows' own KERNEL32.dll, ADVAPI32.dll and msvcrt.dll: "
                            + "reinstall it from the package, which has no other dependency."
                            : "List what it needs with: ldd <the file of check 2> (the lines \"not found\"), and "
                            + "install those 32-bit (i386) libraries.");
            case NOT_A_LIBRARY -> Verdict.problem(fileName + " is not a library",
                    said + ". The file under the plug-in's name is damaged or something else.",
                    "Replace it with the plug-in of the installation package.");
            case OTHER -> Verdict.problem("the JVM could not load " + fileName, said + ".",
                    "Reinstall the plug-in from the installation package; if that does not help, give this "
                            + "text to support.");
        };
    }

    // ---- 4. initialising the plug-in ---------------------------------------------------------------

    static Verdict initialising(Context c) {
        Verdict verdict = initialisingVerdict(c);
        // What the doctor ran on Windows, whatever it concluded from it.
        if (!c.windows || !c.loaded) {
            return verdict;
        }
        return verdict.withDetail(c.ranDetail("the named objects", WindowsHost.Commands::script))
                .withDetail(c.ranDetail("QXLOCATION", WindowsHost.Commands::location));
    }

    private static Verdict initialisingVerdict(Context c) {
        if (!c.loaded) {
            return Verdict.notChecked("the plug-in does not load in this JVM (check 3)");
        }
        Set<String> held;
        String scope;
        String why = "/proc/net/unix cannot be read";
        if (c.windows) {
            WindowsHost.Facts facts = c.windowsFacts();
            held = facts.complete() ? facts.heldObjects() : null;
            scope = "names are per session: looked for in this session (" + facts.session()
                    + ") and for services (Global\\); an application in another user's session is not seen";
            why = facts.whyIncomplete();
        } else {
            held = LinuxHost.heldObjectNames();
            scope = "names are per network namespace: an application in another one (a container) is not seen";
        }
        if (held == null) {
            return Verdict.notChecked("whether another process holds the plug-in's named objects cannot be "
                    + "told here (" + why + "), so the plug-in was not initialised");
        }
        if (!held.isEmpty()) {
            return heldVerdict(held, c.windows);
        }
        List<String> actions = new ArrayList<>(List.of("initialise"));
        if (c.options.alert()) {
            actions.add("alert");
        }
        c.words = PluginRun.run(actions, c.options.workDir());
        Path workDir = c.words.workDir();
        return initialiseVerdict(c.words, c.registry(), libraryName -> LibraryHeader.of(resolve(libraryName,
                workDir, c.windows)), c.osArch, c.osName, c.found == null ? null : c.found.host()).withDetail(scope);
    }

    /** The storage library's file as the system's loader takes the plug-in's path. */
    static Path resolve(String libraryName, Path workDir, boolean windows) {
        // On Linux the trace's text is the path's bytes.
        String path = windows ? libraryName : LinuxHost.fileName(libraryName.replace('\\', '/')).orElse(null);
        try {
            return workDir.resolve(path == null ? "<not a path>" : path);
        } catch (InvalidPathException e) {
            return workDir.resolve("<not a path>");
        }
    }

    /**
     * The verdict on named objects that another process holds; an empty set when which is not
     * known.
     *
     * @param held the names held, empty when not known
     * @param windows whether the system is Windows
     * @return the verdict
     */
    static Verdict heldVerdict(Set<String> held, boolean windows) {
        // In the order the plug-in creates them, each with the scope it was seen in.
        List<String> ordered = new ArrayList<>();
        for (String name : OBJECT_NAMES) {
            held.stream().filter(h -> h.endsWith(name)).sorted().forEach(ordered::add);
        }
        String names = ordered.isEmpty() ? "one of them (the plug-in does not say which)" : String.join(", ", ordered);
        if (windows) {
            return Verdict.problem("another process holds the plug-in's named objects: " + names,
                    "A running instance of the plug-in holds these names (those with Global\\ belong to a service). "
                            + "The doctor does not initialise beside it: that would drive the storage library from a "
                            + "second process.",
                    "If the application is running, this is expected: stop it and run the doctor again to check "
                            + "the initialisation. If it is not, end the process that holds them (a handle viewer "
                            + "finds it by the name Quarndex_Plugin).");
        }
        return Verdict.problem("another process holds the plug-in's named objects: " + names,
                "A running instance of the plug-in in this network namespace holds these names (abstract sockets "
                        + "@" + LinuxHost.OBJECT_PREFIX + "<name> in /proc/net/unix). The doctor does not initialise "
                        + "beside it: that would drive the storage library from a second process.",
                "If the application is running, this is expected: stop it and run the doctor again to check the "
                        + "initialisation. If it is not, find the process that holds them with: ss -xap | grep "
                        + LinuxHost.OBJECT_PREFIX);
    }

    /**
     * What the plug-in's words of one initialisation say, with the registry and the files at hand.
     *
     * @param words what the probe reported
     * @param registry what the registry holds
     * @param headerOf what the file at a path is
     * @param osArch os.arch
     * @param osName os.name
     * @return the verdict
     */
    static Verdict initialiseVerdict(PluginRun.Words words, RegistryFacts registry,
            Function<String, LibraryHeader> headerOf, String osArch, String osName) {
        return initialiseVerdict(words, registry, headerOf, osArch, osName, null);
    }

    /**
     * The same for the hosted form's plug-in, whose own console lines about the host it starts
     * ({@code host}, beside it) count too; null for the in-process form.
     *
     * @param words what the probe reported
     * @param registry what the registry holds
     * @param headerOf what the file at a path is
     * @param osArch os.arch
     * @param osName os.name
     * @param host the host beside the plug-in, or null
     * @return the verdict
     */
    static Verdict initialiseVerdict(PluginRun.Words words, RegistryFacts registry,
            Function<String, LibraryHeader> headerOf, String osArch, String osName, Path host) {
        return initialiseFinding(words, registry, headerOf, osArch, osName, host)
                .withDetails(bindingFacts(words, headerOf));
    }

    // The binding's steps as the trace shows them, for whoever reads the verdict to support.
    private static List<String> bindingFacts(PluginRun.Words words, Function<String, LibraryHeader> headerOf) {
        List<String> facts = new ArrayList<>();
        tracedLibraryName(words).ifPresent(name -> facts.add("storage library: " + shown(name)
                + (name.equals(FALLBACK_LIBRARY_NAME) ? " (the fallback path)" : " (from QXLOCATION)") + ", "
                + headerOf.apply(name).description()));
        for (String step : List.of("dllInstance value: ", "pfnProcessLibCommand value: ",
                "Initialize library for VQ returned: ")) {
            words.traced(step).ifPresent(value -> facts.add("trace: " + step + value));
        }
        return facts;
    }

    private static Verdict initialiseFinding(PluginRun.Words words, RegistryFacts registry,
            Function<String, LibraryHeader> headerOf, String osArch, String osName, Path host) {
        boolean windows = osName.startsWith("Windows");
        // The storage library runs in a 32-bit process: the JVM's own, or the hosted form's host.
        boolean hosted = Form.of(osArch, osName).orElse(null) == Form.HOSTED;
        String coreArch = hosted ? "i386" : osArch;
        Optional<String> init = words.report("init");
        if (init.isEmpty()) {
            String ending = words.exitCode() == -1 ? "did not finish within " + PluginRun.TIME_LIMIT_SECONDS + " s"
                    : "ended with exit code " + words.exitCode() + " before initialising";
            return Verdict.problem("the child JVM " + ending,
                    "The JVM that the doctor started to initialise the plug-in " + ending
                            + (words.exitCode() == -1 ? ": loading or initialising the storage library hangs." : "."),
                    "Run the doctor again with --verbose and give its output to support.");
        }
        String libraryName = tracedLibraryName(words).orElse("");
        if (!windows) {
            Optional<Verdict> refused = LinuxHost.refusalVerdict(words, registry, libraryName,
                    LinuxHost.effectiveUid());
            if (refused.isPresent()) {
                return refused.get();
            }
        }
        // After the refusals: a path that the core printed may hold a line of its own making.
        Optional<Verdict> bridge = host == null || init.get().equals("true") ? Optional.empty()
                : windows ? LinuxHost.bridgeVerdict(words, host, WindowsHost::hostProblem, true)
                        : LinuxHost.bridgeVerdict(words, host, LinuxHost.effectiveUid());
        if (bridge.isPresent()) {
            return bridge.get();
        }
        boolean fallback = libraryName.equals(FALLBACK_LIBRARY_NAME);
        String shownName = shown(libraryName);
        String locationRule = "QXLOCATION to the folder that holds quarndex.dll, at most " + LOCATION_LIMIT
                + " characters and without a trailing separator: "
                + (windows ? WindowsHost.setLocationCommand() : LinuxHost.setLocationCommand(registry.where()));
        String setLocation = "Set " + locationRule;
        if (init.get().equals("true")) {
            Verdict ok = Verdict.ok("quarndexInit answered true with " + shownName + " (controllers found, named "
                    + "objects created); quarndexExit answered " + words.report("exit").orElse("?"));
            return fallback ? ok.withDetail("the storage library came from the fallback path, relative to the "
                    + "working directory " + words.workDir() + ": " + registryCause(registry)) : ok;
        }
        if (words.printed(ALREADY_RUNNING)) {
            return heldVerdict(Set.of(), windows);
        }
        Optional<String> createFailed = words.printedAfter(CREATE_FAILED);
        if (createFailed.isPresent()) {
            return Verdict.problem("the plug-in's named objects could not be created (error " + createFailed.get() + ")",
                    "The plug-in printed \"" + CREATE_FAILED + createFailed.get() + "\".",
                    "Give the error code to support; the plug-in needs to create its semaphores and mutex.");
        }
        Optional<String> initialised = words.traced("Initialize library for VQ returned: ");
        if (initialised.isPresent()) {
            String code = initialised.get().replaceAll("\\.$", "");
            if (!code.equals("0")) {
                return Verdict.problem("the storage library's initialise command answered " + code
                        + hexOf(code), "The plug-in bound " + shownName + " and sent the initialise command; the "
                                + "library answered " + code + ", so the plug-in gives up (\"No VQ Controllers found "
                                + "in the system!\").",
                        "The code is the storage library's own: see its documentation and logs, and check that the "
                                + "controllers' driver is installed and running.");
            }
            return Verdict.problem("the storage library found no controllers",
                    "The initialise command of " + shownName + " succeeded but reported 0 controllers (\"No VQ "
                            + "Controllers found in the system!\").",
                    "Check that the controllers are installed and powered, that their driver is loaded, and that "
                            + "this user may reach them.");
        }
        String dllInstance = words.traced("dllInstance value: ").orElse("0");
        if (!dllInstance.equals("0")) {
            return Verdict.problem(shownName + " has no entry point ProcessLibCommand",
                    "The file loaded (dllInstance value: " + dllInstance + ") but exports no ProcessLibCommand "
                            + "(pfnProcessLibCommand value: 0): it is not the storage library, or a wrong build of it.",
                    "Replace it with the storage library quarndex.dll of the installation.");
        }
        if (fallback) {
            return Verdict.problem("QXLOCATION is not usable: the plug-in fell back to " + FALLBACK_LIBRARY_NAME,
                    registryCause(registry) + " Without a usable value the plug-in loads " + FALLBACK_LIBRARY_NAME
                            + " relative to the working directory, and there is none.",
                    setLocation);
        }
        if (registry.valuePresent() && registry.location() != null && registry.location().isEmpty()) {
            return Verdict.problem("QXLOCATION is empty: the plug-in looks for " + shownName,
                    "QXLOCATION (" + registry.where() + ") holds no folder, so the plug-in loads " + shownName
                            + ", and there is none.",
                    setLocation);
        }
        Optional<Verdict> value = valueVerdict(registry, libraryName, words.workDir(), windows, locationRule);
        if (value.isPresent()) {
            return value.get();
        }
        LibraryHeader header = headerOf.apply(libraryName);
        String trailing = libraryName.matches(".*[\\\\/]\\\\quarndex\\.dll")
                ? " QXLOCATION ends with a separator, which doubles it before quarndex.dll." : "";
        return switch (header.kind()) {
            case MISSING -> Verdict.problem("there is no " + shownName,
                    "QXLOCATION names " + quoted(registry) + ", and the plug-in finds no quarndex.dll there"
                            + " (dllInstance value: 0)." + trailing,
                    "Put the storage library quarndex.dll into that folder, or set " + locationRule);
            case UNREADABLE -> Verdict.problem(shownName + " is " + header.description(),
                    "The plug-in cannot load it (dllInstance value: 0).",
                    "Let the application's user read the file.");
            case DIRECTORY, NOT_A_LIBRARY -> Verdict.problem(shownName + " is " + header.description(),
                    "The plug-in cannot load it (dllInstance value: 0).",
                    "Replace it with the storage library quarndex.dll of the installation.");
            case ELF, PE -> header.fits(coreArch, osName)
                    ? Verdict.problem("the system's loader refused " + shownName,
                            shownName + " is " + header.description() + ", yet loading it failed (dllInstance value: "
                                    + "0): most likely a library that it needs is missing.",
                            windows ? "Reinstall the storage library together with the libraries it needs."
                                    : "List what it needs with: ldd " + LinuxHost.shellWord(
                                            LinuxHost.fileName(libraryName.replace('\\', '/')).orElse(libraryName))
                                            + " (the lines \"not found\"), and install those 32-bit libraries.")
                    : Verdict.problem(shownName + " is " + header.description() + ", not a 32-bit i386 library",
                            (hosted ? "The plug-in's host is a 32-bit process" : "The plug-in runs in this 32-bit JVM")
                                    + " and can load only a 32-bit (i386) storage library (dllInstance value: 0).",
                            "Install the 32-bit storage library quarndex.dll.");
        };
    }

    // What is wrong with a value that the plug-in read as it stands, when the library it names is
    // not there: a carriage return that a Windows editor left at its end, or the library's file
    // named instead of its folder. Only for the value that the plug-in used.
    private static Optional<Verdict> valueVerdict(RegistryFacts registry, String libraryName, Path workDir,
            boolean windows, String locationRule) {
        String location = registry.location();
        if (location == null || !libraryName.equals(location + "\\quarndex.dll")) {
            return Optional.empty();
        }
        if (location.endsWith("\r")) {
            String folder = location.substring(0, location.length() - 1);
            return Optional.of(Verdict.problem("QXLOCATION ends in a carriage return (a file written on Windows)",
                    "QXLOCATION (" + shown(registry.where()) + ") holds " + quoted(registry) + ": the plug-in takes "
                            + "the carriage return (#015) for part of the folder's name, so it looks for "
                            + shown(libraryName) + ", and there is none.",
                    windows ? "Set " + locationRule : "Write the value again without the carriage return: "
                            + LinuxHost.writeLocationCommand(folder, registry.where())));
        }
        Path named = resolve(location, workDir, windows);
        if (Files.exists(named) && !Files.isDirectory(named)) {
            Path folder = named.getParent();
            boolean library = named.getFileName().toString().equalsIgnoreCase("quarndex.dll") && folder != null;
            return Optional.of(Verdict.problem("QXLOCATION names the file " + shown(location) + " instead of its "
                    + "folder", "QXLOCATION (" + shown(registry.where()) + ") holds " + quoted(registry) + ", a "
                            + "file; the plug-in appends \\quarndex.dll to the folder it names, so it looks for "
                            + shown(libraryName) + ", which cannot exist.",
                    windows || !library ? "Set " + locationRule : "Set QXLOCATION to the folder of the file: "
                            + LinuxHost.writeLocationCommand(folder.toString(), registry.where())));
        }
        return Optional.empty();
    }

    /** The storage library's name as the plug-in traced it, its escapes undone. */
    static Optional<String> tracedLibraryName(PluginRun.Words words) {
        return words.traced("libraryName value: ").map(DoctorChecks::unprinted);
    }

    /**
     * A path's bytes (one char a byte, as the doctor reads the plug-in's output) as the plug-in
     * prints them: every byte below 0x20, 0x7F, '#' and both bytes of a C1 control in UTF-8 (0xC2
     * 0x80 to 0xC2 0x9F) as '#' and three octal digits, the rest as they are.
     */
    static String printed(String bytes) {
        StringBuilder printed = new StringBuilder();
        for (int i = 0; i < bytes.length(); i++) {
            char c = bytes.charAt(i);
            boolean c1 = c == 0xC2 && i + 1 < bytes.length() && bytes.charAt(i + 1) >= 0x80 && bytes.charAt(i + 1) <= 0x9F;
            if (c < 0x20 || c == 0x7F || c == '#' || c1) {
                printed.append(String.format("#%03o", (int) c));
                if (c1) {
                    printed.append(String.format("#%03o", (int) bytes.charAt(++i)));
                }
            } else {
                printed.append(c);
            }
        }
        return printed.toString();
    }

    /** The bytes of a path the plug-in printed: every '#' and three octal digits back to its byte. */
    static String unprinted(String printed) {
        return octalUnescaped(printed, '#');
    }

    /**
     * The text with each escape character followed by three octal digits turned back into the
     * char of that value (one char a byte), the rest as it is: the plug-in's '#' and the mount
     * table's backslash.
     */
    static String octalUnescaped(String text, char escape) {
        StringBuilder bytes = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c == escape && i + 3 < text.length() && text.substring(i + 1, i + 4).matches("[0-3][0-7][0-7]")) {
                bytes.append((char) Integer.parseInt(text.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                bytes.append(c);
            }
        }
        return bytes.toString();
    }

    /**
     * A text for a verdict line with its control characters (a line break, a carriage return, an
     * escape) shown as the plug-in and the system log show them: '#' and three octal digits.
     *
     * @param text the text
     * @return the text as shown
     */
    static String shown(String text) {
        StringBuilder shown = new StringBuilder();
        for (char c : text.toCharArray()) {
            shown.append(c < 0x20 || c == 0x7F ? String.format("#%03o", (int) c) : String.valueOf(c));
        }
        return shown.toString();
    }

    private static String quoted(RegistryFacts registry) {
        return registry.location() == null ? "(nothing)" : "\"" + shown(registry.location()) + "\"";
    }

    private static String hexOf(String decimal) {
        try {
            return " (0x" + Integer.toHexString(Integer.parseInt(decimal)).toUpperCase() + ")";
        } catch (NumberFormatException e) {
            return "";
        }
    }

    /**
     * Why the plug-in found no usable QXLOCATION, in plain words.
     *
     * @param registry what the registry holds
     * @return the cause
     */
    static String registryCause(RegistryFacts registry) {
        if (!registry.keyPresent()) {
            return "The registry key of QXLOCATION does not exist (" + registry.where() + ").";
        }
        if (!registry.valuePresent()) {
            return "The registry value QXLOCATION is not set (" + registry.where() + ").";
        }
        if (registry.value() == null) {
            return "The registry value QXLOCATION cannot be read (" + registry.where() + ": " + registry.readFailure()
                    + ").";
        }
        if (registry.value().length() > LOCATION_LIMIT) {
            return "QXLOCATION holds " + registry.value().length() + " characters; the plug-in reads at most "
                    + LOCATION_LIMIT + " (" + registry.where() + ").";
        }
        return "The plug-in could not read QXLOCATION, although it holds \"" + shown(registry.value()) + "\" ("
                + registry.where() + ").";
    }

    // ---- 5. the library version --------------------------------------------------------------------

    static Verdict version(Context c) {
        if (c.words == null || !c.words.report("init").orElse("").equals("true")) {
            return Verdict.notChecked("the plug-in did not initialise (check 4)");
        }
        return versionVerdict(c.words);
    }

    /**
     * The verdict on the library version, from the probe's getVersion answer.
     *
     * @param words what the probe reported
     * @return the verdict
     */
    static Verdict versionVerdict(PluginRun.Words words) {
        String version = words.report("version").orElse("");
        Optional<String> failed = words.printedAfter(VERSION_FAILED);
        if (failed.isPresent()) {
            return Verdict.problem("the storage library refused the version command (rval = " + failed.get() + ")",
                    "getVersion answered \"" + version + "\".",
                    "The code is the storage library's own: see its documentation; a library that initialises but "
                            + "cannot tell its version is likely a wrong build.");
        }
        return Verdict.ok(version);
    }

    // ---- 6. the event log ------------------------------------------------------------------------

    static Verdict eventLog(Context c) {
        Verdict verdict;
        if (c.windows) {
            Optional<WindowsHost.RegistryKey> key = c.windowsRead().eventSource();
            verdict = (key.isPresent() ? WindowsHost.eventSourceVerdict(key.get(), System::getenv,
                    DoctorChecks::fileExists)
                    : Verdict.notChecked("reg.exe did not run, so the event source cannot be read"))
                    .withDetail(c.ranDetail("the event source", WindowsHost.Commands::eventSource));
        } else {
            verdict = LinuxHost.syslogVerdict(LinuxHost.syslogSocket());
        }
        if (!c.options.alert()) {
            return verdict;
        }
        if (!c.loaded) {
            return verdict.withDetail("no test alert: the plug-in does not load in this JVM (check 3)");
        }
        PluginRun.Words words = c.words != null && c.words.report("alert").isPresent() ? c.words
                : PluginRun.run(List.of("alert"), c.options.workDir());
        if (c.words == null) {
            c.words = words;
        }
        return alertVerdict(verdict, words, c.windows);
    }

    /**
     * The verdict on the event log, after a test alert when one was asked for.
     *
     * @param verdict the verdict before the alert
     * @param words what the probe reported
     * @param windows whether the system is Windows
     * @return the verdict
     */
    static Verdict alertVerdict(Verdict verdict, PluginRun.Words words, boolean windows) {
        if (words.printed(LOGGED)) {
            return verdict.withDetail("a test alert was written (event id 0, information, text \""
                    + DoctorProbe.ALERT_TEXT + "\"): " + (windows
                            ? "Event Viewer shows it under Windows Logs > Application, source VQ_MONITOR"
                            : "look for it with journalctl -t VQ_MONITOR, or in /var/log/syslog"));
        }
        String reason = "the test alert was not written: the plug-in could not open the event log";
        return verdict.isProblem() ? verdict.withDetail(reason)
                : Verdict.problem(reason, "systemLogWin did not reach \"" + LOGGED + "\".",
                        "Run the doctor again with --verbose and give its output to support.");
    }

    // Whether a file is at a path the registry names; a name that is no path names none.
    private static boolean fileExists(String path) {
        try {
            return Files.exists(Path.of(path));
        } catch (InvalidPathException e) {
            return false;
        }
    }

    // ---- 7. flushing before snapshots ----------------------------------------------------------------

    static Verdict flushing(Context c) {
        boolean flush = c.options.flush();
        if (c.windows) {
            WindowsHost.Facts facts = c.windowsFacts();
            return (facts.complete() ? WindowsHost.flushVerdict(facts.administrator(),
                    WindowsHost.openVolumes(facts.fixedDrives(), flush), flush)
                    : Verdict.notChecked(facts.whyIncomplete() + ", so the drive types cannot be read"))
                    .withDetail(c.ranDetail("the drive types", WindowsHost.Commands::script));
        }
        try {
            List<LinuxHost.Mount> mounts = LinuxHost.fixedMounts();
            String failure = flush ? LinuxHost.flush(mounts) : "";
            return LinuxHost.flushVerdict(mounts, flush, failure);
        } catch (IOException e) {
            return Verdict.notChecked("the mount table cannot be read: " + e.getMessage());
        }
    }
}
