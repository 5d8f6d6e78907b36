// Finding pluginCallback, and what is done with an exception it leaves pending, shared by both
// forms of the plug-in (in-process and hosted), so that a throwing callback reads the same in
// either.
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstdio>

#include "jni/jni_guards.h"

namespace quarndex::jni {

// pluginCallback "([B)I" of the object lent to startCallbackThread, looked up once for the whole
// loop, never per event; null, with nothing pending, when its class has none.
inline jmethodID pluginCallbackOf(JNIEnv* env, jobject self) {
    ScopedLocalRef<jclass> type(env, env->GetObjectClass(self));
    jmethodID callback = env->GetMethodID(type.get(), "pluginCallback", "([B)I");
    if (callback == nullptr) {
        env->ExceptionClear();  // NoSuchMethodError; the loop runs and drops each event
    }
    return callback;
}

// A pluginCallback that throws for every event would otherwise print a stack trace per event,
// hundreds of megabytes over a million events into the application's console: the first throws
// of a loop are reported in full, later ones are cleared and counted. Line is a callable that
// writes one console line (text, newline, flush).
template <typename Line>
class CallbackThrows {
  public:
    explicit CallbackThrows(Line line) : line_(line) {}

    // Clears the exception pending after a pluginCallback call, if any, and reports it.
    void clearAfterCall(JNIEnv* env) {
        if (env->ExceptionCheck() != JNI_TRUE) {
            return;
        }
        ++throws_;
        if (throws_ <= kThrowsReportedInFull) {
            clearPendingException(env);
            line_("startCallbackThread: pluginCallback threw; the exception was cleared");
            return;
        }
        env->ExceptionClear();
        if (throws_ == kThrowsReportedInFull + 1) {
            line_(
                "startCallbackThread: pluginCallback keeps throwing; further exceptions are "
                "cleared and counted only");
        } else if (throws_ % kThrowCountReportEvery == 0) {
            char text[80];
            std::snprintf(text, sizeof text,
                          "startCallbackThread: pluginCallback has thrown %u times", throws_);
            line_(text);
        }
    }

  private:
    static constexpr uint32_t kThrowsReportedInFull = 100;
    static constexpr uint32_t kThrowCountReportEvery = 100000;

    Line line_;
    uint32_t throws_ = 0;
};

}  // namespace quarndex::jni
