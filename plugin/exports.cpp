// The plug-in's native methods. Each one takes what Java gave into scoped guards, calls the core
// and puts the answer back; no C++ exception leaves any of them.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commands/dispatcher.h"
#include "events/handoff.h"
#include "plugin/guarded.h"
#include "plugin/jni_guards.h"
#include "plugin/lifecycle.h"
#include "plugins_QuarndexPlugin.h"  // generated from the Java class: signatures cannot drift
#include "trace/trace.h"

using namespace quarndex;

namespace {

// Copies each event into the Java event buffer and calls pluginCallback with it.
class JavaEventSink : public EventSink {
  public:
    JavaEventSink(JNIEnv* env, jobject self, jbyteArray buffer, jsize length, jmethodID callback)
        : env_(env), self_(self), buffer_(buffer), length_(length), callback_(callback) {}

    void deliver(const uint8_t* eventData) override {
        if (callback_ == nullptr) {
            return;  // no pluginCallback: the event is dropped and its library thread let go
        }
        if (eventData == nullptr && length_ > 0) {
            // The library raised an event with a null pointer: there are no bytes to copy, and
            // the buffer still holds the previous event's. Java is not called with those; an
            // empty buffer has nothing to copy and gets its call as for any event.
            consoleLine(
                "startCallbackThread: the storage library raised an event with no data; "
                "event dropped");
            return;
        }
        if (buffer_ != nullptr) {
            jni::ScopedByteArrayRW elements(env_, buffer_, length_);
            if (!elements.valid()) {
                jni::clearPendingException(env_);
                consoleLine(
                    "startCallbackThread: the event buffer could not be obtained, event dropped");
                return;
            }
            if (eventData != nullptr) {  // null only with nothing to copy, see above
                std::memcpy(elements.bytes().data(), eventData, elements.bytes().size());
            }
        }
        env_->CallIntMethod(self_, callback_, buffer_);
        if (env_->ExceptionCheck() == JNI_TRUE) {
            reportThrow();
        }
    }

  private:
    // A pluginCallback that throws for every event would otherwise print a stack trace per
    // event, hundreds of megabytes over a million events into the application's console: the
    // first throws of a loop are reported in full, later ones are cleared and counted.
    static constexpr uint32_t kThrowsReportedInFull = 100;
    static constexpr uint32_t kThrowCountReportEvery = 100000;

    void reportThrow() {
        ++throws_;
        if (throws_ <= kThrowsReportedInFull) {
            jni::clearPendingException(env_);
            consoleLine("startCallbackThread: pluginCallback threw; the exception was cleared");
            return;
        }
        env_->ExceptionClear();
        if (throws_ == kThrowsReportedInFull + 1) {
            consoleLine(
                "startCallbackThread: pluginCallback keeps throwing; further exceptions are "
                "cleared and counted only");
        } else if (throws_ % kThrowCountReportEvery == 0) {
            consoleLine(
                formatText("startCallbackThread: pluginCallback has thrown %u times", throws_));
        }
    }

    JNIEnv* env_;
    jobject self_;
    jbyteArray buffer_;
    jsize length_;
    jmethodID callback_;
    uint32_t throws_ = 0;
};

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_quarndexInit(JNIEnv*, jobject) {
    return guarded("quarndexInit", jboolean{JNI_FALSE},
                   [] { return quarndexInit() ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_quarndexExit(JNIEnv*, jobject) {
    return guarded("quarndexExit", jboolean{JNI_FALSE},
                   [] { return quarndexExit() ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE}; });
}

JNIEXPORT jstring JNICALL Java_plugins_QuarndexPlugin_getVersion(JNIEnv* env, jobject) {
    return guarded("getVersion", jstring{nullptr}, [env] {
        const std::string text = getVersion();
        return env->NewStringUTF(text.c_str());  // null with OutOfMemoryError pending for Java
    });
}

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_processNativeCommand(JNIEnv* env, jobject,
                                                                            jbyteArray command) {
    return guarded("processNativeCommand", jboolean{JNI_FALSE}, [env, command] {
        jni::ScopedByteArrayRW elements(env, command);
        if (!elements.valid()) {
            // Nothing was done: say so and answer false.
            jni::clearPendingException(env);
            consolePrintf("processNativeCommand: the command array could not be obtained%s\n",
                          command == nullptr ? " (null)" : "");
            return jboolean{JNI_FALSE};
        }
        processNativeCommand(elements.bytes(), &libraryEventCallback);
        return jboolean{JNI_TRUE};
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_startCallbackThread(JNIEnv* env, jobject self,
                                                                       jbyteArray eventBuffer) {
    guarded("startCallbackThread", 0, [env, self, eventBuffer] {
        // Looked up once for the whole loop, never per event.
        jmethodID callback = nullptr;
        {
            jni::ScopedLocalRef<jclass> type(env, env->GetObjectClass(self));
            callback = env->GetMethodID(type.get(), "pluginCallback", "([B)I");
        }
        if (callback == nullptr) {
            consoleLine("Mid is null");
            env->ExceptionClear();  // NoSuchMethodError; the loop runs and drops each event
        }
        const jsize length = eventBuffer != nullptr ? env->GetArrayLength(eventBuffer) : 0;
        JavaEventSink sink(env, self, eventBuffer, length, callback);
        runDeliveryLoop(sink);
        return 0;
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_stopCallbackThread(JNIEnv*, jobject) {
    guarded("stopCallbackThread", 0, [] {
        stopCallbackThread();
        return 0;
    });
}

}  // extern "C"
