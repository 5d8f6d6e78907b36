// The log methods: systemLogWin writes an alert into the system's event log, systemLogLin and
// systemLogSolaris only answer with their fragments. The core asks for each Java argument at its
// step; what was obtained is held in scoped guards here and released when the call ends, whatever
// the outcome. No C++ exception leaves any of them.
#include <jni.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "jni/jni_guards.h"
#include "lifecycle/guarded.h"
#include "plugins_QuarndexPlugin.h"  // generated from the Java class: signatures cannot drift
#include "syslog/syslog.h"

using namespace quarndex;

namespace {

static_assert(sizeof(jchar) == sizeof(char16_t));

// The Java string's own UTF-16 units followed by one 0 unit, owned by the caller; nothing for a
// null string or one whose characters cannot be obtained.
std::optional<std::u16string> copyToWideText(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    jni::ScopedStringChars chars(env, text);
    if (!chars.valid()) {
        jni::clearPendingException(env);  // OutOfMemoryError
        return std::nullopt;
    }
    try {
        std::u16string wide(static_cast<size_t>(chars.length()), u'\0');
        std::memcpy(wide.data(), chars.units(), wide.size() * sizeof(char16_t));
        return wide;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // as characters that cannot be obtained
    }
}

class JavaLogArguments final : public LogCallArguments {
  public:
    JavaLogArguments(JNIEnv* env, jbyteArray event, jstring text)
        : env_(env), event_(event), text_(text) {}

    std::optional<std::span<const uint8_t>> eventRecord() override {
        // A null array gives an empty guard without a JNI call, so nothing is pending then.
        elements_.emplace(env_, event_);
        if (!elements_->valid()) {
            jni::clearPendingException(env_);  // OutOfMemoryError
            return std::nullopt;
        }
        return elements_->bytes();
    }

    AlertText alertText() override {
        if (text_ == nullptr) {
            return {};
        }
        chars_.emplace(env_, text_);
        if (!chars_->valid()) {
            jni::clearPendingException(env_);  // OutOfMemoryError
            return {.isNull = false, .chars = nullptr};
        }
        return {.isNull = false, .chars = chars_->c_str()};
    }

    std::optional<std::u16string> wideText() override { return copyToWideText(env_, text_); }

  private:
    JNIEnv* env_;
    jbyteArray event_;
    jstring text_;
    // Released with mode 0: the array goes back unchanged, as nothing writes to it.
    std::optional<jni::ScopedByteArrayRW> elements_;
    std::optional<jni::ScopedUtfChars> chars_;
};

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogWin(JNIEnv* env, jobject,
                                                                jbyteArray event, jstring text,
                                                                jint severity) {
    guarded("systemLogWin", 0, [&] {
        JavaLogArguments arguments(env, event, text);
        systemLogWin(arguments, severity);
        return 0;
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogLin(JNIEnv* env, jobject,
                                                                jbyteArray event, jstring text,
                                                                jint severity) {
    guarded("systemLogLin", 0, [&] {
        JavaLogArguments arguments(env, event, text);
        systemLogLin(arguments, severity);
        return 0;
    });
}

// The last 8 bytes of arguments are never read.
JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogSolaris(JNIEnv* env, jobject,
                                                                    jbyteArray event, jstring text,
                                                                    jlong) {
    guarded("systemLogSolaris", 0, [&] {
        JavaLogArguments arguments(env, event, text);
        systemLogSolaris(arguments);
        return 0;
    });
}

}  // extern "C"
