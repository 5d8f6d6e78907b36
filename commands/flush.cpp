#include "commands/flush.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "trace/trace.h"

namespace quarndex {

void FlushFixedDrives() {
    Platform& os = platform();
    char deviceName[kDeviceNameSize] = {};
    // Zero-filled, so that nothing the platform left unwritten is ever read as a root.
    char driveList[kDriveListSize] = {};

    const uint32_t listed = os.logicalDriveStrings(kDriveListSize, driveList);
    if (listed == 0) {
        return;
    }
    // An answer of the buffer's length or more is the length the list would need: nothing was
    // filled in. Drive-letter roots never need that much, so it is treated as no drive list at
    // all, silently, like the failed query.
    if (listed >= kDriveListSize) {
        return;
    }
    consolePrintf("\nFlushing IOs on fixed drives\n");

    // The list holds `listed` bytes of NUL-terminated roots; the walk never leaves them.
    const char* const end = driveList + listed;
    for (const char* root = driveList; root < end && *root != '\0';) {
        const size_t rootLength = strnlen(root, static_cast<size_t>(end - root));
        char rootText[kDeviceNameSize] = {};
        std::snprintf(rootText, sizeof rootText, "%.*s", static_cast<int>(rootLength), root);
        root += rootLength + 1;

        // "\\.\C:" for the root "C:\": the root's backslash is cut off.
        std::snprintf(deviceName, sizeof deviceName, "\\\\.\\%s", rootText);
        const size_t nameLength = std::strlen(deviceName);
        deviceName[nameLength - 1] = '\0';

        if (os.driveTypeOf(rootText) != driveType::kFixed) {
            continue;
        }
        consolePrintf("flushing %s\n", deviceName);
        Handle volume = os.openVolume(deviceName);
        if (volume == nullptr) {
            consolePrintf("\nCould not open drive");
            return;
        }
        if (!os.flushVolume(volume)) {
            consolePrintf("\nFlushFileBuffers failed : %x", static_cast<unsigned>(os.lastError()));
        }
        os.closeHandle(volume);
    }
}

}  // namespace quarndex
