package plugins.doctor;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Arrays;
import java.util.Map;
import plugins.support.LittleEndian;

/**
 * What a library file is, read from its header: an ELF file's class and machine, a PE file's
 * machine, or something that is no library at all. The doctor compares it with the JVM's own
 * machine, as the system's loader will.
 *
 * @param kind what the file turned out to be
 * @param bits 32 or 64 for a library whose machine is known, 0 otherwise
 * @param machine the machine in the words {@code os.arch} uses ("i386", "amd64"), or a number
 * @param description the file in a few plain words, for a verdict line
 */
record LibraryHeader(Kind kind, int bits, String machine, String description) {
    /** What the file is. */
    enum Kind {
        /** There is no file. */
        MISSING,
        /** The file cannot be read. */
        UNREADABLE,
        /** A directory. */
        DIRECTORY,
        /** No ELF or PE file. */
        NOT_A_LIBRARY,
        /** An ELF file. */
        ELF,
        /** A PE file (a Windows DLL). */
        PE
    }

    private static final int ELF_MACHINE = 18;
    private static final int PE_OFFSET_FIELD = 0x3C;

    /**
     * Reads the file's first bytes; never throws. Only a regular file is opened: opening a FIFO
     * waits for a writer, and a device is no library either. The link is followed, as the system's
     * loader follows it.
     *
     * @param file the file
     * @return what it is
     */
    static LibraryHeader of(Path file) {
        BasicFileAttributes attributes;
        try {
            attributes = Files.readAttributes(file, BasicFileAttributes.class);
        } catch (NoSuchFileException e) {
            return missing();
        } catch (FileSystemException e) {
            // A file where a folder of the path should be: the path leads nowhere.
            return aFileAbove(file) ? missing() : unreadable(e);
        } catch (IOException e) {
            return unreadable(e);
        }
        if (attributes.isDirectory()) {
            return new LibraryHeader(Kind.DIRECTORY, 0, "", "a folder, not a file");
        }
        if (!attributes.isRegularFile()) {
            return new LibraryHeader(Kind.NOT_A_LIBRARY, 0, "", "not a library: " + specialKind(file)
                    + ", not a regular file");
        }
        byte[] head;
        try (InputStream in = Files.newInputStream(file)) {
            head = in.readNBytes(4096);
        } catch (NoSuchFileException e) {
            return missing();
        } catch (IOException e) {
            return unreadable(e);
        }
        return of(head);
    }

    private static LibraryHeader missing() {
        return new LibraryHeader(Kind.MISSING, 0, "", "no such file");
    }

    private static LibraryHeader unreadable(IOException e) {
        return e instanceof AccessDeniedException
                ? new LibraryHeader(Kind.UNREADABLE, 0, "", "a file this user may not read")
                : new LibraryHeader(Kind.UNREADABLE, 0, "", "a file that cannot be read (" + e + ")");
    }

    private static boolean aFileAbove(Path file) {
        for (Path above = file.getParent(); above != null; above = above.getParent()) {
            if (Files.isRegularFile(above)) {
                return true;
            }
        }
        return false;
    }

    // What a file that is neither regular nor a folder is, in the words of ls's file types.
    private static String specialKind(Path file) {
        try {
            int type = (Integer) Files.getAttribute(file, "unix:mode") & 0170000;
            return switch (type) {
                case 0010000 -> "a FIFO (named pipe)";
                case 0020000 -> "a character device";
                case 0060000 -> "a block device";
                case 0140000 -> "a socket";
                default -> "a special file";
            };
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return "a special file";
        }
    }

    /**
     * What the given first bytes of a file make of it.
     *
     * @param head the file's first bytes
     * @return what they make of it
     */
    static LibraryHeader of(byte[] head) {
        if (head.length >= 20 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
            int bits = head[4] == 1 ? 32 : head[4] == 2 ? 64 : 0;
            String machine = elfMachine(LittleEndian.u16(head, ELF_MACHINE));
            return new LibraryHeader(Kind.ELF, bits, machine, "an ELF " + bits + "-bit " + machine + " library");
        }
        if (head.length >= PE_OFFSET_FIELD + 4 && head[0] == 'M' && head[1] == 'Z') {
            long offset = LittleEndian.u32(head, PE_OFFSET_FIELD);
            if (offset + 6 <= head.length && head[(int) offset] == 'P' && head[(int) offset + 1] == 'E'
                    && head[(int) offset + 2] == 0 && head[(int) offset + 3] == 0) {
                int code = LittleEndian.u16(head, (int) offset + 4);
                String machine = peMachine(code);
                int bits = switch (code) {
                    case 0x14C, 0x1C4 -> 32;
                    case 0x8664, 0xAA64 -> 64;
                    default -> 0;
                };
                return new LibraryHeader(Kind.PE, bits, machine,
                        String.format("a Windows DLL for machine 0x%x (%s)", code, machine));
            }
        }
        return new LibraryHeader(Kind.NOT_A_LIBRARY, 0, "", "not a library: " + startOf(head));
    }

    /**
     * True when the system's loader can map this file into a JVM of the given os.arch and os.name.
     *
     * @param osArch the JVM's os.arch
     * @param osName the JVM's os.name
     * @return true when it fits
     */
    boolean fits(String osArch, String osName) {
        Kind expected = osName.startsWith("Windows") ? Kind.PE : Kind.ELF;
        return kind == expected && machine.equals(canonicalArch(osArch));
    }

    /**
     * os.arch in the words used here: the 32-bit x86 names are "i386", the 64-bit ones "amd64".
     *
     * @param osArch os.arch
     * @return the name used here
     */
    static String canonicalArch(String osArch) {
        return switch (osArch) {
            case "x86", "i386", "i486", "i586", "i686" -> "i386";
            case "amd64", "x86_64" -> "amd64";
            default -> osArch;
        };
    }

    // Machine codes in the words of os.arch: ELF's e_machine and PE's Machine field.
    private static final Map<Integer, String> ELF_MACHINES = Map.of(3, "i386", 62, "amd64", 40, "arm", 183, "aarch64");
    private static final Map<Integer, String> PE_MACHINES =
            Map.of(0x14C, "i386", 0x8664, "amd64", 0x1C4, "arm", 0xAA64, "aarch64");

    private static String elfMachine(int code) {
        return ELF_MACHINES.getOrDefault(code, "machine " + code);
    }

    private static String peMachine(int code) {
        return PE_MACHINES.getOrDefault(code, "machine " + code);
    }

    // The first bytes of a file that is no library, as a reader would want to see them.
    private static String startOf(byte[] head) {
        if (head.length == 0) {
            return "an empty file";
        }
        byte[] start = Arrays.copyOf(head, Math.min(head.length, 24));
        boolean text = true;
        for (byte b : start) {
            text &= b == '\n' || b == '\r' || b == '\t' || (b >= 0x20 && b < 0x7F);
        }
        if (text) {
            String shown = new String(start, StandardCharsets.US_ASCII).replace("\n", "\\n").replace("\r", "\\r");
            return "a text file starting \"" + shown + "\"";
        }
        return "a file starting with the bytes " + LittleEndian.hex(start, 0, Math.min(start.length, 8));
    }
}
