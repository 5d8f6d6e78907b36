// A JNIEnv for fuzz targets that call the exports directly: just the functions the bridge calls,
// over plain memory; any other function of the table is a finding that names its index. It holds
// the caller to the rules a JVM checks with -Xcheck:jni, each broken one a finding:
// - only the thread that made the environment uses it;
// - with an exception pending only exception handling and releases are called;
// - a region copied to or from an array or a string lies inside it (the bridge bounds every
//   region itself, so one outside is its fault, not an exception for Java);
// - every release matches an acquisition.
// Each array's elements are a heap block of exactly its length, so AddressSanitizer sees any
// access past them.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quarndex::fuzzing {

class FuzzJni {
  public:
    FuzzJni();  // one per process, on the thread that calls the exports
    FuzzJni(const FuzzJni&) = delete;
    FuzzJni& operator=(const FuzzJni&) = delete;

    JNIEnv* env();

    jbyteArray newArray(std::span<const uint8_t> bytes);
    std::span<const uint8_t> bytesOf(jbyteArray array) const;
    jstring newString(std::u16string_view units);
    // The modified UTF-8 bytes a string was made from by NewStringUTF.
    std::string utfOf(jstring text) const;
    jobject newPluginObject(bool withPluginCallback);
    // Frees an object that Java no longer holds (null does nothing); a local reference that a
    // call returned to Java is given back with it.
    void drop(jobject object, bool localReference = false);

    // What pluginCallback does: runs on the calling thread with the buffer it was given; with
    // throws, an exception is left pending after it.
    std::function<void(jbyteArray)> onPluginCallback;
    bool callbackThrows = false;

    // What a call must have given back by its return.
    bool exceptionPending() const;
    int openStringChars() const;
    int liveLocalRefs() const;
};

}  // namespace quarndex::fuzzing
