/*
 * Checks by owner and mode bits whether a file or directory is left to root and the effective
 * user, answering the first broken rule as text or nothing. The folder walk puts each directory
 * above a file through that same check, nearest first.
 */
#include "platform/posix/posix_trust.h"

#include <unistd.h>

#include <cstdio>

namespace quarndex::posix {

std::optional<std::string> untrustedBecause(const struct stat& status, bool stickyAllowed) {
    // The effective user is the one whose rights the process uses: a file it owns is as much
    // its own as root's are.
    const uid_t self = geteuid();
    if (status.st_uid != 0 && status.st_uid != self) {
        return "is owned by uid " + std::to_string(status.st_uid) +
               ", neither root nor the JVM's user (uid " + std::to_string(self) + ")";
    }
    const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    // In a sticky directory others can add entries but not rename or remove those they don't own.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyAllowed && sticky)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string("is writable by group or others (mode ") + mode + ")";
    }
    return std::nullopt;
}

// The path must be absolute, since the walk ends only at "/": "/a/b/lib.so" checks "/a/b", "/a",
// then "/".
std::optional<std::pair<std::string, std::string>> untrustedFolderAbove(const std::string& file) {
    std::string path = file;
    for (int level = 1; path != "/"; ++level) {
        const size_t slash = path.rfind('/');
        // Keeps the slash of a top-level entry, so "/" itself is examined.
        path.erase(slash == 0 ? 1 : slash);
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            return std::pair(path, std::string(kNotExamined));
        }
        if (S_ISLNK(status.st_mode)) {  // changed since it was resolved
            return std::pair(path, std::string(kSymbolicLinkRefused));
        }
        // The folder holding the file gets no sticky exception: with mode 1777 on "/tmp",
        // "/tmp/lib.so" is refused there, while "/tmp/x/lib.so" gets past "/tmp".
        if (std::optional<std::string> rule = untrustedBecause(status, level >= 2)) {
            return std::pair(path, std::move(*rule));
        }
    }
    return std::nullopt;
}

}  // namespace quarndex::posix
