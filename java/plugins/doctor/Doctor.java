package plugins.doctor;

import java.io.PrintStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Diagnoses an installation of the plug-in in one command:
 *
 * <pre>
 *   java -cp quarndexplugin.jar plugins.doctor.Doctor [--alert] [--flush] [--workdir DIR] [--verbose]
 *   java -jar quarndexplugin.jar [the same options]
 * </pre>
 *
 * <p>It runs the fixed list of checks of {@code DoctorChecks} in order and prints one line per
 * check, "N. Title: ok|problem|not checked - what it found", and for each problem the cause and
 * the next step; then one line "Form: ..." on the form of the plug-in that the
 * application will get in this JVM (the in-process or the hosted form), and why. It exits with 0 only when every check ran and found nothing wrong, 1 otherwise,
 * 2 on a wrong option. It never writes an alert unless asked ({@code --alert}) and never flushes a drive unless
 * asked ({@code --flush}); it initialises the plug-in only in a child JVM, only when no other
 * process holds the plug-in's named objects, and always ends that initialisation with {@code
 * quarndexExit}.
 */
public final class Doctor {
    /** What a check concluded. */
    enum Outcome {
        /** Nothing is wrong with what the check looked at. */
        OK("ok"),
        /** Something is wrong: the verdict says what and what to do. */
        PROBLEM("problem"),
        /** The check could not look, as an earlier check failed. */
        NOT_CHECKED("not checked");

        private final String word;

        Outcome(String word) {
            this.word = word;
        }

        /**
         * The word the verdict line shows.
         *
         * @return the word
         */
        String word() {
            return word;
        }
    }

    /**
     * One check's verdict: the summary goes on the verdict line; a problem carries its cause and
     * the next step; details are further facts, one line each.
     */
    record Verdict(Outcome outcome, String summary, String cause, String nextStep, List<String> details) {
        /**
         * A verdict of nothing wrong.
         *
         * @param summary the verdict line's text
         * @return the verdict
         */
        static Verdict ok(String summary) {
            return new Verdict(Outcome.OK, summary, "", "", List.of());
        }

        /**
         * A verdict of a problem.
         *
         * @param summary the verdict line's text
         * @param cause why it is a problem
         * @param nextStep what to do about it
         * @return the verdict
         */
        static Verdict problem(String summary, String cause, String nextStep) {
            return new Verdict(Outcome.PROBLEM, summary, cause, nextStep, List.of());
        }

        /**
         * A verdict of a check that could not look.
         *
         * @param summary why not
         * @return the verdict
         */
        static Verdict notChecked(String summary) {
            return new Verdict(Outcome.NOT_CHECKED, summary, "", "", List.of());
        }

        /**
         * This verdict with one more detail line.
         *
         * @param detail the line
         * @return a new verdict
         */
        Verdict withDetail(String detail) {
            List<String> more = new ArrayList<>(details);
            more.add(detail);
            return new Verdict(outcome, summary, cause, nextStep, List.copyOf(more));
        }

        /**
         * This verdict with more detail lines.
         *
         * @param lines the lines, in order
         * @return a new verdict
         */
        Verdict withDetails(List<String> lines) {
            Verdict verdict = this;
            for (String line : lines) {
                verdict = verdict.withDetail(line);
            }
            return verdict;
        }

        /**
         * Whether the verdict is a problem.
         *
         * @return true for a problem
         */
        boolean isProblem() {
            return outcome == Outcome.PROBLEM;
        }

        /**
         * The verdict as printed under its number and title.
         *
         * @param number the check's number
         * @param title the check's title
         * @return the lines, each ending with a newline
         */
        String render(int number, String title) {
            StringBuilder text = new StringBuilder();
            text.append(number).append(". ").append(title).append(": ").append(outcome.word());
            if (!summary.isEmpty()) {
                text.append(" - ").append(summary);
            }
            text.append('\n');
            if (!cause.isEmpty()) {
                text.append("   cause: ").append(cause).append('\n');
            }
            if (!nextStep.isEmpty()) {
                text.append("   next step: ").append(nextStep).append('\n');
            }
            for (String detail : details) {
                text.append("   ").append(detail).append('\n');
            }
            return text.toString();
        }
    }

    /** The command line: what the user allowed beyond looking. */
    record Options(boolean alert, boolean flush, boolean verbose, Path workDir) {
        static final String USAGE = "usage: java -cp quarndexplugin.jar plugins.doctor.Doctor"
                + " [--alert] [--flush] [--workdir DIR] [--verbose]\n"
                + "  --alert        also write a test alert to the event log (system log on Linux)\n"
                + "  --flush        also flush the fixed drives, as the snapshot request does\n"
                + "  --workdir DIR  initialise in DIR (the application's working directory) instead of\n"
                + "                 a fresh folder; the plug-in appends to DIR/quarndexjnidebug.txt\n"
                + "  --verbose      also print what the plug-in wrote to its console and trace file\n";

        /** Parses the arguments; null for a wrong one. */
        static Options parse(String[] args) {
            boolean alert = false;
            boolean flush = false;
            boolean verbose = false;
            Path workDir = null;
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                    case "--alert" -> alert = true;
                    case "--flush" -> flush = true;
                    case "--verbose" -> verbose = true;
                    case "--workdir" -> {
                        if (++i == args.length) {
                            return null;
                        }
                        workDir = Path.of(args[i]).toAbsolutePath();
                    }
                    default -> {
                        return null;
                    }
                }
            }
            return new Options(alert, flush, verbose, workDir);
        }
    }

    private Doctor() {}

    /**
     * Runs the checks and prints a verdict per check; exits with 0 only when nothing is wrong, 1 on
     * a problem, 2 on a wrong option.
     *
     * @param args the options: --alert, --flush, --verbose, --workdir DIR
     */
    public static void main(String[] args) {
        Options options = Options.parse(args);
        if (options == null) {
            System.err.print(Options.USAGE);
            System.exit(2);
        }
        System.exit(run(options, System.out));
    }

    /** Runs every check in order, prints the verdicts and answers the exit status. */
    static int run(Options options, PrintStream out) {
        DoctorChecks.Context context = new DoctorChecks.Context(options);
        out.println("quarndexjni doctor: " + DoctorChecks.CHECKS.size() + " checks of this installation");
        int problems = 0;
        int unchecked = 0;
        int number = 0;
        for (DoctorChecks.Check check : DoctorChecks.CHECKS) {
            Verdict verdict = check.run(context);
            out.print(verdict.render(++number, check.title()));
            out.flush();
            problems += verdict.outcome() == Outcome.PROBLEM ? 1 : 0;
            unchecked += verdict.outcome() == Outcome.NOT_CHECKED ? 1 : 0;
        }
        out.println(DoctorChecks.formLine(context));
        if (options.verbose()) {
            out.print(context.pluginWordsText());
        }
        out.println(resultLine(problems, unchecked));
        // A check that could not run has not shown that nothing is wrong there.
        return problems == 0 && unchecked == 0 ? 0 : 1;
    }

    static String resultLine(int problems, int unchecked) {
        if (problems > 0) {
            return "Result: " + problems + (problems == 1 ? " problem." : " problems.");
        }
        if (unchecked > 0) {
            return "Result: no problem found, but " + unchecked + (unchecked == 1 ? " check" : " checks")
                    + " could not run.";
        }
        return "Result: nothing is wrong.";
    }
}
