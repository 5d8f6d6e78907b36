// The operating-system calls of the hosted form: the 64-bit bridge and the 32-bit host share
// memory, wake each other on words in it, and the bridge starts, watches and ends the host.
// Built for both widths (the core's platform.h is 32-bit only); nothing here reads a record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quarndex::hosted {

// A mapping shared by the two processes. handle is what the host gets of it (a descriptor that
// it inherits on Linux; on Windows a section handle that the bridge duplicates into it); -1 when
// none.
struct SharedMemory {
    uint8_t* base = nullptr;
    size_t size = 0;
    intptr_t handle = -1;
};

// Bridge: a new anonymous mapping, zero-filled, whose handle only a host it is handed to gets,
// and whose size that host cannot change. sleptOn holds the offsets of every word in it that
// sleepWhile is ever called on, in ascending order: where the system has no wake-up on a shared
// word (Windows), each of them gets one of its own, made here. The reason when none could be
// made, naming the limit that refused it.
std::optional<std::string> createSharedMemory(size_t size, std::span<const uint32_t> sleptOn,
                                              SharedMemory& memory);
// Host: maps the mapping it was handed, as its command line names it (Linux: the descriptor;
// Windows: the start's number, by which the host finds the section among its own handles);
// false when there is no such mapping.
bool mapHandedSharedMemory(intptr_t handle, size_t size, SharedMemory& memory);
void releaseSharedMemory(SharedMemory& memory);

// Sleeps while word holds expected (or until a spurious wake); wake ends every such sleep on
// the word, in either process.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected);
// The same for at most milliseconds.
void sleepWhileFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds);
// Wakes every sleeper on the word. What the other process writes into the shared memory can
// cause at most spurious wakes here, never a lost wake of this process's own sleepers, nor any
// use of a handle, count or offset that this process did not make itself.
void wakeAll(std::atomic<uint32_t>& word);
// A short pause for a spinning wait.
void spinPause();
// The processors this process may run on (at least 1).
int processorCount();

// The host process as the bridge sees it.
struct HostProcess {
    intptr_t id = -1;        // the process id
    intptr_t lifeline = -1;  // the bridge's end of the channel's lifeline: its close ends the host
    intptr_t handle = -1;    // Windows: the process handle, waited on and ended through
};

// Checks that path is a host the bridge may start: a regular file, a 32-bit x86 executable,
// and (on Linux) trusted as the storage library is. The reason when not, naming the rule;
// otherwise checkedFile is a handle of the very file examined, for startHost, which the caller
// closes.
std::optional<std::string> unfitHost(const std::string& path, intptr_t& checkedFile);

// Starts the host at path with the JVM's working directory, environment and standard streams,
// handing it the mapping and its end of the lifeline. Nothing else of the JVM is inherited.
// The reason on failure.
std::optional<std::string> startHost(intptr_t checkedFile, const SharedMemory& memory,
                                     HostProcess& process);
// Hands the running host one more mapping made by createSharedMemory, through its lifeline (Linux:
// the descriptor in a message on the socket; Windows: the section and its bells duplicated into
// the host, their values in a message on the pipe). The reason on failure. Not to be called
// once forgetHost or closeHandle of the lifeline has been.
std::optional<std::string> handSharedMemory(const HostProcess& process, const SharedMemory& memory);
// Blocks until the host has ended and says how ("exit code 3", "signal 9 (Killed)"). Its process
// id stays its own until forgetHost (a zombie on Linux, an open process handle on Windows), so
// killHost may still be called meanwhile and reaches nothing else.
std::string awaitHostEnd(const HostProcess& process);
// Gives the ended host's id back to the system (reaps it, closes its handle). After it killHost
// must not be called.
void forgetHost(HostProcess& process);
// Asks the host to end, as the JVM's end would: its lifeline is cut (on Windows a byte is written
// on it), and it writes out its buffered output and ends. The lifeline is still closed by
// closeHandle.
void releaseHost(intptr_t lifeline);
// Closes a handle this layer gave out (a lifeline, a checked file).
void closeHandle(intptr_t handle);
// Ends the host at once (used when it does not end when asked).
void killHost(const HostProcess& process);
// The folder of the loaded file that holds this code (the 64-bit plug-in), without a separator
// at its end; empty when it cannot be found.
std::string folderOfThisModule();
// The file name of the host beside the plug-in.
const char* hostFileName();
// What separates a folder from a file name in a path.
char pathSeparator();
// The process id of this process.
intptr_t currentProcessId();
// Whether this process is a copy made by fork of the one that loaded this code (Linux; never on
// Windows). Cheap: asked by every call.
bool inForkedChild();

// Host side. The lifeline is the one its command line names (on Windows a placeholder: the
// host's end of it is the one found with the section).
// Ties the host's life to its starter: the host ends when the bridge's process does. False when
// the starter has already gone or is not the expected process.
bool bindLifeToStarter(intptr_t starterId, intptr_t lifeline);
// Gives the host the surroundings that the JVM gives its own process and the in-process plug-in
// relies on: a failing write returns an error (Linux: SIGPIPE and SIGXFSZ ignored), and the
// signals and console events meant for the application (Linux: SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; Windows: Ctrl-C, Ctrl-Break, close, logoff, shutdown) do not end it: it ends with its
// lifeline, when the JVM has, or by a kill.
void adoptJvmSurroundings();
// Names the host's process "quarndexhost" where the system names it after the file it was
// started through (Linux: the descriptor's number), for ps, top and pgrep.
void nameHostProcess();
// Blocks until the lifeline's other end is closed (the JVM has ended) or cut by releaseHost
// (false), or it brings a mapping that the bridge handed with handSharedMemory (true): memory is
// then that mapping, of size bytes, mapped as by mapHandedSharedMemory, or empty (base null) when
// what came was no such mapping.
bool awaitLifeline(intptr_t lifeline, size_t size, SharedMemory& memory);
// The same until the lifeline ends, letting go of any mapping handed meanwhile.
inline void awaitLifelineEnd(intptr_t lifeline) {
    SharedMemory handed;
    while (awaitLifeline(lifeline, 0, handed)) {
        releaseSharedMemory(handed);
    }
}
// Starts entry(argument) on a thread of its own with a stack of stackBytes, not joined; false
// when no thread could be started.
bool startThread(void (*entry)(uint32_t), uint32_t argument, size_t stackBytes);
// Ends the host process now, with the C runtime's buffered output written out.
[[noreturn]] void endHostProcess(int code);

}  // namespace quarndex::hosted
