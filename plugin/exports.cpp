// The plug-in's native methods. Each one takes what Java gave into scoped guards, calls the core
// and puts the answer back; no C++ exception leaves any of them.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commands/dispatcher.h"
#include "events/handoff.h"
#include "jni/callback_throws.h"
#include "jni/jni_guards.h"
#include "lifecycle/front_ends.h"
#include "lifecycle/guarded.h"
#include "lifecycle/lifecycle.h"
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
        if (dropsEventWithoutData(eventData, static_cast<size_t>(length_))) {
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
        throws_.clearAfterCall(env_);
    }

  private:
    JNIEnv* env_;
    jobject self_;
    jbyteArray buffer_;
    jsize length_;
    jmethodID callback_;
    jni::CallbackThrows<void (*)(std::string_view)> throws_{&consoleLine};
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
            reportCommandArrayNotObtained(command == nullptr);
            return jboolean{JNI_FALSE};
        }
        processNativeCommand(elements.bytes(), &libraryEventCallback);
        return jboolean{JNI_TRUE};
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_startCallbackThread(JNIEnv* env, jobject self,
                                                                       jbyteArray eventBuffer) {
    guarded("startCallbackThread", 0, [env, self, eventBuffer] {
        const jmethodID callback = jni::pluginCallbackOf(env, self);
        if (callback == nullptr) {
            reportNoCallbackMethod();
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
