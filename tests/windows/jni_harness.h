// A stand-in for the JVM's side of JNI, so that the Windows tests can drive quarndexjni.dll
// through its own exports without a Windows JVM.
//
// Its JNIEnv function table holds just the functions the plug-in calls, backed by plain memory
// for arrays and strings; every other slot fails loudly with its index (a line on stderr, then
// abort), so a JNI function the plug-in starts to use cannot go unnoticed. The harness also holds
// the plug-in to the rules a JVM checks with -Xcheck:jni:
// - each thread has its own JNIEnv, and one used on another thread fails loudly;
// - with a Java exception pending only the calls JNI allows are made (exception handling,
//   releases, DeleteLocalRef);
// - array elements are handed out as copies (as HotSpot does), so an array that was not released
//   with mode 0 before Java looks at it shows Java the old bytes;
// - each copy lies between guard bytes, checked at every release (as -Xcheck:jni does): a byte
//   written before or after the elements fails loudly;
// - a region copied to or from an array or a string (the hosted form's bridge copies regions)
//   must lie inside it: one that does not copies nothing and leaves the JVM's exception pending;
// - every release must match an acquisition, and the open ones can be counted.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quarndex::harness {

// One call of pluginCallback, as the Java side would have seen it.
struct CallbackRecord {
    std::vector<uint8_t> event;  // the event buffer's bytes at the call
    uint32_t threadId = 0;       // the Windows thread that made the call
    bool nullBuffer = false;     // pluginCallback was given null
};

class FakeJvm {
  public:
    FakeJvm();  // one per process
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    // The calling thread's JNIEnv, made on its first use.
    JNIEnv* env();

    // Java objects, alive as long as the FakeJvm.
    jbyteArray newByteArray(std::span<const uint8_t> bytes);
    jbyteArray newByteArray(size_t length);
    std::vector<uint8_t> bytesOf(jbyteArray array) const;
    jstring newString(std::u16string_view units);
    std::u16string unitsOf(jstring text) const;
    // Frees an object made above that Java no longer holds, so that a long run stays flat.
    void forget(jobject object);
    // The next `times` GetByteArrayElements of the array fail as a JVM out of memory does: null,
    // with an OutOfMemoryError pending.
    void refuseElements(jbyteArray array, int times);
    // An instance of plugins.QuarndexPlugin; without pluginCallback its class lacks the method.
    jobject newPluginObject(bool withPluginCallback = true);

    // What pluginCallback does besides recording: runs on the calling (delivery) thread.
    void onPluginCallback(std::function<void(JNIEnv*, jbyteArray)> hook);
    // Every call is recorded unless a long run turns it off (its hook then does the checking).
    void recordCallbacks(bool record);
    std::vector<CallbackRecord> callbacks() const;

    // Acquisitions not released yet: array elements, UTF-8 and UTF-16 characters, and local
    // references made by GetObjectClass and NewStringUTF.
    int openElements() const;
    int openStringChars() const;
    int liveLocalRefs() const;
    // True while an exception is pending on the calling thread.
    bool exceptionPending();

    // For the functions of the table; not for tests.
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    Impl* impl_;
};

}  // namespace quarndex::harness
