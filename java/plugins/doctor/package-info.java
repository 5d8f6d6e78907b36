/**
 * The installation doctor: {@code java -jar quarndexplugin.jar}, or {@link plugins.doctor.Doctor}
 * as the main class. Only its entry point is public; its checks and verdicts are the doctor's own
 * and no API of the jar.
 */
package plugins.doctor;
