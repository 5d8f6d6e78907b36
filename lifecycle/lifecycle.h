// Starting, querying and stopping the plug-in: quarndexInit, getVersion, quarndexExit.
#pragma once

#include <string>

namespace quarndex {

inline constexpr const char* kPluginVersion = "1.14";
inline constexpr const char* kProductWord = "Quarndex";
inline constexpr size_t kVersionTextSize = 300;

bool quarndexInit();
bool quarndexExit();
// The version text as built in the shared versionText, copied out while no other call builds it.
std::string getVersion();
// getVersion's answer when the storage library gives no version, without asking it.
std::string versionFailureText();

}  // namespace quarndex
