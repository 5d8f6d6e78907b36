// The records exchanged with Java and with the storage library, defined once.
//
// Every record is little-endian with 4-byte pointer fields. Java array elements are unaligned,
// so fields are read and written byte by byte through the helpers below, never by casting the
// memory to a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A 64-bit test program of the hosted form reads the layouts only
// (QUARNDEX_RECORDS_LAYOUT_ONLY): it stores no address, so it gets neither this check nor the
// address helpers below.
#ifndef QUARNDEX_RECORDS_LAYOUT_ONLY
static_assert(sizeof(void*) == 4,
              "the plug-in stores addresses in 4-byte record fields: build it for a 32-bit target");
#endif

#if defined(__i386__) || defined(_M_IX86)
#define QX_CDECL __attribute__((cdecl))
#else
#define QX_CDECL
#endif

namespace quarndex {

// ---- byte-level access ---------------------------------------------------------------------

inline uint16_t loadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t loadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t loadI32(const uint8_t* p) {
    return static_cast<int32_t>(loadU32(p));
}

inline void storeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void storeI32(uint8_t* p, int32_t v) {
    storeU32(p, static_cast<uint32_t>(v));
}

#ifndef QUARNDEX_RECORDS_LAYOUT_ONLY
// Address fields hold a 32-bit address in this process.
inline uint32_t addressOf(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
inline void storeAddress(uint8_t* field, const void* p) {
    storeU32(field, addressOf(p));
}
inline uint8_t* loadAddress(const uint8_t* field) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(loadU32(field)));
}
#endif

// ---- LibCommandPacket: 36 bytes, passed by address to ProcessLibCommand ----------------------

namespace packet {
inline constexpr size_t kSize = 36;
inline constexpr size_t kCmdType = 0;    // u8
inline constexpr size_t kCmd = 1;        // u8
inline constexpr size_t kCmdParam = 2;   // u8
inline constexpr size_t kCtrlId = 4;     // u32
inline constexpr size_t kTargetId = 10;  // u8
// pointer (an offset from packet byte 0 when Java sends it)
inline constexpr size_t kAenRegistration = 16;
inline constexpr size_t kDataSize = 28;  // u32
inline constexpr size_t kPData = 32;     // pointer
static_assert(kPData + 4 == kSize);
}  // namespace packet

// ---- NativeCommandBuffer: the Java byte array of an ordinary command --------------------------

namespace commandBuffer {
inline constexpr size_t kResultWord = 0;  // i32, the library's result code
inline constexpr size_t kPacket = 4;      // the LibCommandPacket
inline constexpr size_t kReserved = 40;   // 4 bytes neither read nor written by the plug-in
inline constexpr size_t kData = 44;       // the data area; pData points here
static_assert(kPacket + packet::kSize == kReserved);
static_assert(kReserved + 4 == kData);
// The packet's fields as array offsets.
inline constexpr size_t kCmdType = kPacket + packet::kCmdType;                  // 4
inline constexpr size_t kCmd = kPacket + packet::kCmd;                          // 5
inline constexpr size_t kAenRegistration = kPacket + packet::kAenRegistration;  // 20
inline constexpr size_t kDataSize = kPacket + packet::kDataSize;                // 32
inline constexpr size_t kPData = kPacket + packet::kPData;                      // 36
static_assert(kAenRegistration == 20 && kDataSize == 32 && kPData == 36);
}  // namespace commandBuffer

// ---- DcmdFrame: 32 bytes, the data of a direct command ----------------------------------------

namespace dcmdFrame {
inline constexpr size_t kSize = 32;
inline constexpr size_t kXferLength = 0;  // u32
inline constexpr size_t kOpcode = 4;      // u32
inline constexpr size_t kXferFlags = 12;  // u8
inline constexpr size_t kMbox = 16;       // 12 bytes
inline constexpr size_t kMboxSize = 12;
inline constexpr size_t kPXferData = 28;  // pointer
static_assert(kMbox + kMboxSize == kPXferData && kPXferData + 4 == kSize);
// In a NativeCommandBuffer the frame sits in the data area, its transfer buffer right behind it.
inline constexpr size_t kArrayFrame = commandBuffer::kData;            // 44
inline constexpr size_t kArrayXferLength = kArrayFrame + kXferLength;  // 44
inline constexpr size_t kArrayOpcode = kArrayFrame + kOpcode;          // 48
inline constexpr size_t kArrayPXferData = kArrayFrame + kPXferData;    // 72
inline constexpr size_t kArrayXferData = kArrayFrame + kSize;          // 76
static_assert(kArrayPXferData == 72 && kArrayXferData == 76);
}  // namespace dcmdFrame

// ---- AenRegistrationBlock: at least 776 bytes, laid out by Java -------------------------------

namespace aenBlock {
inline constexpr size_t kSize = 776;
inline constexpr size_t kAenCallback = 772;  // pointer to the plug-in's event callback
static_assert(kAenCallback + 4 == kSize);
}  // namespace aenBlock

// ---- HostInfoBlock: 320 bytes of three NUL-terminated, zero-filled texts ----------------------

namespace hostInfo {
inline constexpr size_t kSize = 320;
inline constexpr size_t kOsText = 0;
inline constexpr size_t kOsTextSize = 200;
inline constexpr size_t kProcessorText = 200;
inline constexpr size_t kProcessorTextSize = 60;
inline constexpr size_t kMemoryText = 260;
inline constexpr size_t kMemoryTextSize = 60;
static_assert(kOsTextSize + kProcessorTextSize + kMemoryTextSize == kSize);
static_assert(kProcessorText == kOsText + kOsTextSize &&
              kMemoryText == kProcessorText + kProcessorTextSize);
// The array a host-information command needs: the block at array bytes 44-363.
inline constexpr size_t kArrayLength = commandBuffer::kData + kSize;  // 364
}  // namespace hostInfo

// ---- SnapshotRequest: the first 71 bytes of a Java array whose byte 0 is 77 --------------------

namespace snapshotRequest {
inline constexpr uint8_t kMarker = 77;   // the letter M
inline constexpr size_t kTargetIds = 1;  // 64 x u8
inline constexpr size_t kTargetIdCount = 64;
inline constexpr size_t kTargetCount = 65;  // i16
inline constexpr size_t kCtrlId = 67;       // u32
inline constexpr size_t kSize = 71;
static_assert(kTargetIds + kTargetIdCount == kTargetCount && kCtrlId + 4 == kSize);
}  // namespace snapshotRequest

// ---- SnapshotEntry: 72 bytes per drive in the snapshot-creation data --------------------------

namespace snapshotEntry {
inline constexpr size_t kSize = 72;
inline constexpr size_t kTargetId = 0;        // u8
inline constexpr size_t kSequenceNumber = 2;  // u16
inline constexpr size_t kSnapshotName = 12;   // 60 bytes, NUL-terminated
inline constexpr size_t kSnapshotNameSize = 60;
inline constexpr size_t kMaxEntries = 256;  // the request's own entry array
static_assert(kSnapshotName + kSnapshotNameSize == kSize);
}  // namespace snapshotEntry

// ---- the event record of an alert: Java lays it out, the event-log writer reads 6 bytes ------

namespace eventRecord {
inline constexpr size_t kEventId = 20;       // u32, passed unchanged to the event log
inline constexpr size_t kCategoryBits = 24;  // u16, mapped to the event category
// the bytes the writer reads; a shorter record logs nothing
inline constexpr size_t kLoggedSize = 26;
static_assert(kEventId + 4 == kCategoryBits && kCategoryBits + 2 == kLoggedSize);
}  // namespace eventRecord

// ---- command numbers -------------------------------------------------------------------------

struct CommandId {
    uint8_t cmdType;
    uint8_t cmd;
    friend constexpr bool operator==(CommandId, CommandId) = default;
};

// The command a packet carries.
inline CommandId commandIdOf(const uint8_t* packet) {
    return {packet[packet::kCmdType], packet[packet::kCmd]};
}

inline constexpr CommandId kCmdInitialise{0, 0};
inline constexpr CommandId kCmdRegisterEvents{0, 1};
inline constexpr CommandId kCmdVersion{0, 4};
inline constexpr CommandId kCmdShutdown{0, 9};
inline constexpr CommandId kCmdHostInfo{1, 60};
inline constexpr CommandId kCmdLdInfo{3, 0};
inline constexpr CommandId kCmdDirect{6, 3};

inline constexpr uint8_t kInitialiseCmdParam = 1;
inline constexpr uint32_t kInitialiseDataSize = 260;
inline constexpr uint32_t kVersionDataSize = 15;
inline constexpr size_t kVersionFirstField = 0;  // 7 bytes
inline constexpr size_t kVersionFirstFieldSize = 7;
inline constexpr size_t kVersionSecondField = 7;  // 8 bytes
inline constexpr size_t kVersionSecondFieldSize = 8;
inline constexpr uint32_t kLdInfoDataSize = 384;
inline constexpr size_t kLdInfoSequenceNumber = 2;  // u16
inline constexpr uint32_t kCtrlTimeDataSize = 8;
inline constexpr size_t kCtrlTimeHours = 4;  // u8 each
inline constexpr size_t kCtrlTimeMinutes = 5;
inline constexpr size_t kCtrlTimeSeconds = 6;

inline constexpr uint32_t kOpcodeCtrlTime = 0x01080101;
inline constexpr uint32_t kOpcodeSnapshotCreate = 0x030F0300;
inline constexpr uint8_t kXferFlagsCtrlTime = 2;
inline constexpr uint8_t kXferFlagsSnapshotCreate = 3;

// ---- result codes ----------------------------------------------------------------------------

inline constexpr int32_t kResultSuccess = 0;
inline constexpr int32_t kResultSnapshotNotEnabled = 3;
inline constexpr int32_t kResultSequenceOutOfSync = 4;
inline constexpr int32_t kResultInvalidTarget = 12;
inline constexpr int32_t kResultNoSnapshotSpace = 91;
inline constexpr int32_t kResultInvalidController = 0x800A;

// A result code's 32 bits, as the console shows them with %X.
inline unsigned hexOf(int32_t result) {
    return static_cast<unsigned>(result);
}

// Codes of the plug-in's own, written into the result word of a command it refuses. They lie in
// a range the storage library does not use (0xE05100xx, negative as i32) so Java can tell them
// apart from the library's answers.
inline constexpr int32_t kResultLibraryNotBound = static_cast<int32_t>(0xE0510001u);
inline constexpr int32_t kResultCommandTooShort = static_cast<int32_t>(0xE0510002u);
inline constexpr int32_t kResultAenBlockOutside = static_cast<int32_t>(0xE0510003u);
inline constexpr int32_t kResultDirectCommandTooShort = static_cast<int32_t>(0xE0510004u);
inline constexpr int32_t kResultHostInfoTooShort = static_cast<int32_t>(0xE0510005u);

// ---- the storage library's entry point and the event callback it calls ------------------------

using PfnProcessLibCommand = int32_t(QX_CDECL*)(uint8_t* packet);
using PfnLibraryEventCallback = int32_t(QX_CDECL*)(uint8_t* eventData);

inline constexpr const char* kEntryPointName = "ProcessLibCommand";

#ifndef QUARNDEX_RECORDS_LAYOUT_ONLY
// A packet the plug-in builds itself: 36 zero bytes with only the named fields set.
struct OwnPacket {
    uint8_t bytes[packet::kSize] = {};
    OwnPacket(CommandId id, uint8_t* data, uint32_t dataSize) {
        bytes[packet::kCmdType] = id.cmdType;
        bytes[packet::kCmd] = id.cmd;
        storeU32(bytes + packet::kDataSize, dataSize);
        storeAddress(bytes + packet::kPData, data);
    }
};
#endif

}  // namespace quarndex
