/**
 * The application's API to the plug-in beside {@link plugins.QuarndexPlugin}: what an application
 * may rely on from release to release.
 *
 * <p>{@link plugins.support.QuarndexSession} runs the plug-in's whole life in one object (the
 * event thread, commands, alerts, a close that any thread or a shutdown hook may call); {@link
 * plugins.support.NativeCommandBuffer} lays out every command array, {@link
 * plugins.support.DcmdFrame} and {@link plugins.support.SnapshotEntry} read the direct command's
 * frame and the snapshot-creation entries back; {@link plugins.support.AlertSeverity} and {@link
 * plugins.support.AlertCategory} are an alert's type and category; {@link
 * plugins.support.LittleEndian} reads and writes the records' fields; {@link
 * plugins.support.SimulatorControl} steers the storage-library simulator in tests.
 */
package plugins.support;
