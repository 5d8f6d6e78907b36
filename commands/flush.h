// Writing out the buffered data of every fixed drive of the host, right before the controller
// takes a snapshot, so the snapshot holds what the host has written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarndex {

inline constexpr uint32_t kDriveListSize = 4096;
inline constexpr size_t kDeviceNameSize = 256;

// One pass over the drive list. Reports only on the console; its caller learns nothing of what
// was flushed or what failed.
void FlushFixedDrives();

}  // namespace quarndex
