// The storage-library simulator: a stand-in for quarndex.dll that behaves as a small storage
// system, for the demo, the JVM tests and the native tests.
//
// It is a real shared library named quarndex.dll that exports ProcessLibCommand (cdecl) and
// nothing else. It has controllers, logical drives with 16-bit sequence numbers, a controller
// clock and snapshots; it raises asynchronous events through the registered callback on threads
// of its own; it records every packet it receives. A scenario configures it, and a control
// command family of its own (cmdType 240) steers it from a test, through the plug-in like any
// other command. Calls may come from any number of threads at once.
//
// Packets, frames and blocks are laid out as in records/records.h; every number below is
// little-endian, u32 unless said otherwise.
//
// ---- Storage commands ------------------------------------------------------------------------
//
// No answer is ever written beyond dataSize bytes at pData (or xferLength bytes at pXferData);
// an answer that does not fit is cut.
//
//   (0,0) initialise: loads the scenario file named by QUARNDEX_SIMULATOR_SCENARIO when that
//         variable is set (a file that cannot be read or holds a bad line leaves the scenario as
//         it was, nothing is written and the answer is kResultBadArgument); writes the
//         controller count, u16, into data bytes 0-1; answers result.init.
//   (0,1) event registration: takes the AenRegistrationBlock's address from packet bytes 16-19
//         and the callback address from block bytes 772-775, and remembers the callback (0
//         forgets it); answers result.register. A null block address answers kResultBadArgument.
//   (0,4) version: version.first into data bytes 0-6, version.second into bytes 7-14, each
//         zero-filled behind its text; a 7- or 8-character field has no NUL. Answers
//         result.version.
//   (0,9) shutdown: answers result.shutdown. Raising threads are not waited for: one that is
//         stuck in the callback stays there, and neither shutdown nor process exit waits for it.
//   (3,0) logical-drive information: a ctrlId not below the controller count answers 0x800A; a
//         target without a drive on that controller answers 12; otherwise the first
//         min(dataSize, 384) bytes are zero-filled, byte 0 holds the target id and bytes 2-3 the
//         sequence number (u16), and the answer is result.3.0 (default 0).
//   (6,3) direct command; pData holds a DcmdFrame (dataSize at least 32, else kResultBadArgument):
//         - opcode 0x01080101, controller time: unknown ctrlId answers 0x800A; otherwise writes
//           8 bytes to pXferData: 0-3 zero, 4 = hours, 5 = minutes, 6 = seconds, 7 zero (not
//           written when ctrltime.write=0); answers result.ctrltime.
//         - opcode 0x030F0300, snapshot creation: n = frame byte 16 SnapshotEntry records of 72
//           bytes at pXferData (n x 72 above xferLength answers kResultBadArgument). Unknown
//           ctrlId answers 0x800A; then a forced result.snapshot is answered as it is, keeping
//           nothing; then the entries are checked in order, and the first with a target
//           without a drive answers 12 and the first with a sequence number other than the
//           drive's answers 4, keeping nothing; otherwise every entry is kept as a snapshot
//           (ctrlId, targetId, sequence number, name) and the answer is 0.
//         - any other opcode: writes xferLength bytes at pXferData, byte i = (opcode + i) & 0xFF,
//           and answers result.6.3 (default 0).
//   any other (cmdType, cmd): writes nothing and answers result.<cmdType>.<cmd> (default 0).
//
// A delay.<cmdType>.<cmd> of the scenario makes that command wait so many milliseconds before
// it is answered; other commands go on meanwhile.
//
// Every storage command is recorded on arrival, before it is answered, while record=1:
// the 36 packet bytes, min(dataSize, 4096) bytes at pData (when pData is not null) and, for a
// direct command, min(xferLength, 4096) bytes at pXferData (when not null). Control commands
// are neither recorded, nor delayed, nor steered by result keys.
//
// ---- Scenario --------------------------------------------------------------------------------
//
// ASCII text of key=value lines. '#' starts a comment that runs to the end of the line; blanks
// around keys and values are ignored, as are blank lines and a CR before the line end. Numbers
// are decimal or hexadecimal with 0x, in keys as in values; codes may be negative and may
// be given as 32-bit patterns (0xF0000001). Loading a scenario starts from the defaults, applies
// every line, and replaces the scenario in force only when every line was good; it also forgets
// the snapshots created so far. Keys (default in brackets):
//
//   controllers=N                 controller count 0..65535, ids 0..N-1 [1]
//   version.first=TEXT            up to 7 characters [5.0.112]
//   version.second=TEXT           up to 8 characters [QXSIM-2]
//   result.init=CODE              same as result.0.0 [0]
//   result.register=CODE          same as result.0.1 [0]
//   result.version=CODE           same as result.0.4 [0]
//   result.shutdown=CODE          same as result.0.9 [0]
//   result.<cmdType>.<cmd>=CODE   the answer of that command, as described above [0]
//   ld.<ctrlId>.<targetId>=SEQ    a drive and its sequence number 0..65535; the first ld. key
//                                 replaces the default table [controller 0: targets 0..7, each
//                                 with sequence number 100 + target]
//   clock=H:M:S                   each 0..255 [12:34:56]
//   result.ctrltime=CODE          [0]
//   ctrltime.write=0|1            whether the controller-time answer is written [1]
//   result.snapshot=CODE          forces the snapshot-creation answer [unset: checked]
//   delay.<cmdType>.<cmd>=MS      [none]
//   record=0|1                    whether storage commands are recorded [1]
//
// cmdType and cmd are 0..255; 240, the control family, is refused in result. and delay. keys.
// With record=0 and no result. or delay. key, a storage command whose answer needs no scenario
// (every command but initialise, event registration, version, logical-drive information, the
// controller clock and snapshot creation) is answered at once, without any lock.
// Any other key, a line without '=', or a value out of range is a bad line.
//
// ---- Control commands: cmdType 240 -------------------------------------------------------------
//
// The data area is the dataSize bytes at pData (array byte 44 onward in a command from Java).
// A command whose input needs more bytes than dataSize answers kResultBadArgument; output that
// does not fit is cut to dataSize. Results: 0, or the kResult codes below. An unknown cmd
// answers kResultBadArgument.
//
//   1 CONFIGURE      in: scenario text, ending at its NUL or at dataSize.
//   2 RAISE_EVENTS   in: threadCount@0 (at most 64), eventsPerThread@4, eventLength@8 (26 to
//                    65536), eventId@12, categoryBits u16@16, flags u16@18: kFlagNoData (0x1)
//                    calls the callback with a null pointer in place of each record, as a
//                    library may; every other bit must be 0.
//                    No callback registered: kResultNoCallback. Otherwise starts threadCount
//                    threads and answers at once; each thread raises eventsPerThread events one
//                    after another through the callback, each with an event record (below) that
//                    stays valid until the callback returns.
//   3 EVENT_STATUS   out: raised@0 (callbacks entered), returned@4, returnedOne@8 (returned
//                    exactly 1), activeThreads@12 (raising threads not yet finished). The first
//                    three count over the life of the process; CONFIGURE does not reset them.
//   4 WAIT_EVENTS    in: timeoutMs@0. Waits until no raising thread is active: 0, or
//                    kResultTimeout.
//   5 RECORD_COUNT   out: count@0.
//   6 GET_RECORD     in: index@0 (from 0, in order of arrival). out: packet 36 bytes@0,
//                    dataBytes n@36, xferBytes m@40, n data bytes@44, then m transfer bytes.
//                    An index not below the count: kResultBadArgument.
//   7 CLEAR_RECORD   forgets every recorded packet.
//   8 GET_SNAPSHOTS  out: NUL-terminated text, one line "<ctrlId> <targetId> <seq> <name>\n"
//                    per snapshot kept since the scenario was last loaded, numbers in decimal;
//                    cut to dataSize - 1 characters and the NUL.
//
// ---- Event record (eventLength bytes) ----------------------------------------------------------
//
//   0-3   threadIndex        index of the raising thread within its RAISE_EVENTS, from 0
//   4-7   sequence           index of the event within its thread, from 0
//   8-11  serial             unique over the process, from 0
//   12-19                    zero
//   20-23 eventId            as given to RAISE_EVENTS
//   24-25 categoryBits u16   as given to RAISE_EVENTS
//   26-   byte i = (serial + i) & 0xFF
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/records.h"

// The build says how the one entry point is exported.
#ifndef QX_SIMULATOR_EXPORT
#define QX_SIMULATOR_EXPORT
#endif

extern "C" QX_SIMULATOR_EXPORT int32_t QX_CDECL ProcessLibCommand(uint8_t* packet);

namespace quarndex::simulator {

inline constexpr const char* kScenarioVariable = "QUARNDEX_SIMULATOR_SCENARIO";

// ---- results of the control family (and of refused arguments) ---------------------------------

inline constexpr int32_t kResultBadArgument = static_cast<int32_t>(0xF0000001u);
inline constexpr int32_t kResultNoCallback = static_cast<int32_t>(0xF0000002u);
inline constexpr int32_t kResultTimeout = static_cast<int32_t>(0xF0000003u);
// Memory or a thread could not be had; the command did nothing (RAISE_EVENTS: threads already
// started go on).
inline constexpr int32_t kResultOutOfResources = static_cast<int32_t>(0xF0000004u);

// ---- control commands ------------------------------------------------------------------------

inline constexpr uint8_t kControlCmdType = 240;

namespace control {
inline constexpr uint8_t kConfigure = 1;
inline constexpr uint8_t kRaiseEvents = 2;
inline constexpr uint8_t kEventStatus = 3;
inline constexpr uint8_t kWaitEvents = 4;
inline constexpr uint8_t kRecordCount = 5;
inline constexpr uint8_t kGetRecord = 6;
inline constexpr uint8_t kClearRecord = 7;
inline constexpr uint8_t kGetSnapshots = 8;
}  // namespace control

namespace raiseEvents {
inline constexpr size_t kThreadCount = 0;
inline constexpr size_t kEventsPerThread = 4;
inline constexpr size_t kEventLength = 8;
inline constexpr size_t kEventId = 12;
inline constexpr size_t kCategoryBits = 16;  // u16
inline constexpr size_t kFlags = 18;         // u16
inline constexpr size_t kSize = 20;
inline constexpr uint16_t kFlagNoData = 0x0001;
inline constexpr uint32_t kMaxThreadCount = 64;  // a 32-bit process has room for few stacks
inline constexpr uint32_t kMinEventLength = 26;
inline constexpr uint32_t kMaxEventLength = 65536;
static_assert(kFlags + 2 == kSize);
}  // namespace raiseEvents

namespace eventStatus {
inline constexpr size_t kRaised = 0;
inline constexpr size_t kReturned = 4;
inline constexpr size_t kReturnedOne = 8;
inline constexpr size_t kActiveThreads = 12;
inline constexpr size_t kSize = 16;
}  // namespace eventStatus

namespace waitEvents {
inline constexpr size_t kTimeoutMs = 0;
inline constexpr size_t kSize = 4;
}  // namespace waitEvents

namespace recordCount {
inline constexpr size_t kCount = 0;
inline constexpr size_t kSize = 4;
}  // namespace recordCount

namespace getRecord {
inline constexpr size_t kIndex = 0;  // in
inline constexpr size_t kInSize = 4;
inline constexpr size_t kPacket = 0;  // out: the 36 packet bytes
inline constexpr size_t kDataBytes = 36;
inline constexpr size_t kXferBytes = 40;
inline constexpr size_t kData = 44;  // then the transfer bytes
static_assert(kPacket + packet::kSize == kDataBytes);
}  // namespace getRecord

// How much of each buffer a record keeps.
inline constexpr size_t kRecordCopyLimit = 4096;

// ---- event record ------------------------------------------------------------------------------

namespace eventRecord {
inline constexpr size_t kThreadIndex = 0;
inline constexpr size_t kSequence = 4;
inline constexpr size_t kSerial = 8;
// Where the event-log writer reads them, so an event can go straight to the event log.
inline constexpr size_t kEventId = quarndex::eventRecord::kEventId;
inline constexpr size_t kCategoryBits = quarndex::eventRecord::kCategoryBits;  // u16
inline constexpr size_t kPattern = 26;  // byte i = (serial + i) & 0xFF from here on
static_assert(kPattern == raiseEvents::kMinEventLength);
}  // namespace eventRecord

// ---- scenario defaults
// ---------------------------------------------------------------------------

namespace defaults {
inline constexpr uint16_t kControllers = 1;
inline constexpr const char* kVersionFirst = "5.0.112";
inline constexpr const char* kVersionSecond = "QXSIM-2";
inline constexpr uint32_t kDriveController = 0;
inline constexpr uint8_t kDriveCount = 8;             // targets 0..7
inline constexpr uint16_t kSequenceNumberBase = 100;  // sequence number 100 + target
inline constexpr uint8_t kClockHours = 12;
inline constexpr uint8_t kClockMinutes = 34;
inline constexpr uint8_t kClockSeconds = 56;
}  // namespace defaults

}  // namespace quarndex::simulator
