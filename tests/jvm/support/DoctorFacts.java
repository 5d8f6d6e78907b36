package plugins.doctor;

import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.function.Predicate;

/**
 * The doctor's own readings of this machine, for the JVM tests of package jvmtests that compare
 * what the doctor said with what holds: the doctor keeps them to its package, and this class
 * lives there in the tests' jar only.
 */
public final class DoctorFacts {
    private DoctorFacts() {}

    /** The plug-in's named objects that some process holds now, as the doctor reads them. */
    public static Set<String> heldObjectNames() {
        return LinuxHost.heldObjectNames();
    }

    /** The drive letters the plug-in gives this mount table's filesystems, as the doctor works them out. */
    public static Map<String, String> drives(List<String> table, Predicate<String> opens) {
        return LinuxHost.drives(table, opens);
    }
}
