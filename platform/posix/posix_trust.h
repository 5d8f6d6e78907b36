// Trust in what only an administrator should be able to change, as Windows' ACLs give it to the
// registry and Program Files. Built for both widths: the hosted form's bridge checks its host
// with the same rules as the plug-in checks the storage library.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/file_rule_texts.h"

namespace quarndex::posix {

// The file or directory is owned by root or by this process's effective user (the JVM's user),
// and neither its group nor others may write it. A sticky directory (such as /tmp) may be
// writable by all when stickyAllowed: no one but an entry's owner can then rename or remove it.
// Answers the broken rule as words for a console line ("is writable by group or others (mode
// 0777)"), or nothing when the facts pass.
std::optional<std::string> untrustedBecause(const struct stat& status, bool stickyAllowed);

// The first folder above a resolved file, up to /, that breaks the rule, with the rule it
// breaks: the file's own folder may not be writable by others, sticky or not; the folders above
// may be sticky. Whoever can write a folder above can move the file's folder aside and put
// another in its place.
std::optional<std::pair<std::string, std::string>> untrustedFolderAbove(const std::string& file);

using quarndex::kNotExamined;
using quarndex::kNotRegularFile;
using quarndex::kSymbolicLinkRefused;

}  // namespace quarndex::posix
