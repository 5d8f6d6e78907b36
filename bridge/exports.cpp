// The hosted form's native methods, for a 64-bit JVM: each takes its Java arguments, moves their
// bytes to the host over the channel, and puts the host's answer back. The host runs the core;
// nothing here reads a record. No C++ exception leaves any of them.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/host_link.h"
#include "channel/channel.h"
#include "jni/callback_throws.h"
#include "jni/jni_guards.h"
#include "plugins_QuarndexPlugin.h"  // generated from the Java class: signatures cannot drift

using namespace quarndex;
using bridge::Call;

namespace {

template <typename Result, typename Body>
Result guarded(const char* method, Result onFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        std::string text = std::string(method) + ": internal error, the call was abandoned";
        bridge::consoleLine(text.c_str());
        return onFailure;
    }
}

class ArraySource final : public channel::PayloadSource {
  public:
    ArraySource(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {}
    void fill(uint32_t offset, uint8_t* into, uint32_t length) override {
        if (array_ == nullptr || length == 0) {
            return;
        }
        env_->GetByteArrayRegion(array_, static_cast<jsize>(offset), static_cast<jsize>(length),
                                 reinterpret_cast<jbyte*>(into));  // within bounds: nothing pending
    }

  private:
    JNIEnv* env_;
    jbyteArray array_;
};

// Writes what the host sends back into the Java array, never past its end, and only once the
// whole payload has come: a reply that the host's end cuts short leaves the array as it was.
// A payload of one part is written as it is taken (it is whole by then); a longer one is put
// together in the bridge's memory first, which prepare() obtains before anything is sent
// (without it, the parts are written as they come).
class ArraySink final : public channel::PayloadSink {
  public:
    ArraySink(JNIEnv* env, jbyteArray array, jsize length)
        : env_(env), array_(array), length_(array != nullptr ? static_cast<uint32_t>(length) : 0) {}
    // The limit of what the host may send back: the array's length.
    uint32_t limit() const { return length_; }
    // False when the memory to put a longer payload together cannot be had.
    bool prepare() {
        if (length_ <= channel::kSlotDataSize) {
            return true;
        }
        try {
            staged_.resize(length_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    void begin(uint32_t totalLength) override {
        total_ = totalLength;
        staging_ = total_ > channel::kSlotDataSize && staged_.size() >= total_;
    }
    void take(uint32_t offset, const uint8_t* from, uint32_t length) override {
        if (staging_) {
            std::memcpy(staged_.data() + offset, from, length);
        } else {
            write(offset, from, length);
        }
    }
    void end() override {
        if (staging_) {
            write(0, staged_.data(), total_);
        }
    }

  private:
    void write(uint32_t offset, const uint8_t* from, uint32_t length) {
        // Within [0, limit()): the channel checked the payload against it.
        env_->SetByteArrayRegion(array_, static_cast<jsize>(offset), static_cast<jsize>(length),
                                 reinterpret_cast<const jbyte*>(from));
    }

    JNIEnv* env_;
    jbyteArray array_;
    uint32_t length_;
    uint32_t total_ = 0;
    bool staging_ = false;
    std::vector<uint8_t> staged_;
};

// The version text: at most the core's buffer, allocated only after the channel has checked
// the length against it.
class TextSink final : public channel::PayloadSink {
  public:
    void begin(uint32_t totalLength) override { text.resize(totalLength); }
    void take(uint32_t offset, const uint8_t* from, uint32_t length) override {
        std::memcpy(text.data() + offset, from, length);
    }
    std::string text;
};

using channel::NoPayload;

// Sends a request without payload and answers the host's boolean; false when no host answers.
bool simpleCall(Call& call, uint32_t operation) {
    NoPayload none;
    return call.valid() && call.request(operation, 0, none) && call.reply(0, none) &&
           (call.slot().flags & channel::kFlagTrue) != 0;
}
bool simpleCall(uint32_t operation) {
    Call call;
    return simpleCall(call, operation);
}

// A log call: its Java arguments as bytes, in the three sections the host reads them from.
void logCall(JNIEnv* env, uint32_t operation, jbyteArray event, jstring text, jint severity) {
    // One buffer per thread, kept: alerts allocate only when one is larger than any before.
    thread_local std::vector<uint8_t> payload;
    uint32_t flags = 0;
    payload.clear();
    const jsize eventLength = event != nullptr ? env->GetArrayLength(event) : 0;
    if (event == nullptr) {
        flags |= channel::kFlagArrayNull;
    } else {
        payload.resize(static_cast<size_t>(eventLength));
        if (eventLength > 0) {
            env->GetByteArrayRegion(event, 0, eventLength,
                                    reinterpret_cast<jbyte*>(payload.data()));
        }
    }
    size_t charsLength = 0;
    size_t units = 0;
    if (text == nullptr) {
        flags |= channel::kFlagTextNull;
    } else {
        jni::ScopedUtfChars chars(env, text);
        if (!chars.valid()) {
            jni::clearPendingException(env);  // OutOfMemoryError
            flags |= channel::kFlagTextUnobtained;
        } else {
            charsLength = std::strlen(chars.c_str()) + 1;
            payload.insert(payload.end(), chars.c_str(), chars.c_str() + charsLength);
            units = static_cast<size_t>(env->GetStringLength(text));
            const size_t at = payload.size();
            payload.resize(at + units * sizeof(jchar));
            if (units > 0) {
                env->GetStringRegion(text, 0, static_cast<jsize>(units),
                                     reinterpret_cast<jchar*>(payload.data() + at));
            }
        }
    }
    Call call;
    if (!call.valid()) {
        return;
    }
    call.slot().flags = flags;
    call.slot().argument = severity;
    call.slot().sections[0] = static_cast<uint32_t>(eventLength);
    call.slot().sections[1] = static_cast<uint32_t>(charsLength);
    call.slot().sections[2] = static_cast<uint32_t>(units);
    channel::MemorySource source(payload.data());
    NoPayload none;
    if (call.request(operation, static_cast<uint32_t>(payload.size()), source)) {
        call.reply(0, none);
    }
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_quarndexInit(JNIEnv*, jobject) {
    return guarded("quarndexInit", jboolean{JNI_FALSE}, [] {
        return simpleCall(channel::kInit) ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
    });
}

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_quarndexExit(JNIEnv*, jobject) {
    return guarded("quarndexExit", jboolean{JNI_FALSE}, [] {
        // With no host there is no library to shut down: false, as a fresh host answers.
        Call call(Call::Start::kNever);
        return simpleCall(call, channel::kExit) ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
    });
}

JNIEXPORT jstring JNICALL Java_plugins_QuarndexPlugin_getVersion(JNIEnv* env, jobject) {
    return guarded("getVersion", jstring{nullptr}, [env] {
        Call call;
        NoPayload none;
        if (!call.valid()) {
            return jstring{nullptr};  // no host could be started: the console has said why
        }
        TextSink answer;
        if (!call.request(channel::kVersion, 0, none) ||
            !call.reply(channel::kVersionTextLimit, answer)) {
            answer.text = call.versionFailure();
        }
        return env->NewStringUTF(answer.text.c_str());  // null with OutOfMemoryError pending
    });
}

JNIEXPORT jboolean JNICALL Java_plugins_QuarndexPlugin_processNativeCommand(JNIEnv* env, jobject,
                                                                            jbyteArray command) {
    return guarded("processNativeCommand", jboolean{JNI_FALSE}, [env, command] {
        Call call;
        if (!call.valid()) {
            return jboolean{JNI_FALSE};  // nothing was done: the console has said why
        }
        const jsize length = command != nullptr ? env->GetArrayLength(command) : 0;
        ArraySink sink(env, command, length);
        // An array whose reply could not be put together is not sent: the host says that the
        // array could not be obtained, as in-process.
        const bool obtained = sink.prepare();
        call.slot().flags = command == nullptr ? channel::kFlagArrayNull
                            : obtained         ? 0
                                               : channel::kFlagArrayUnobtained;
        ArraySource source(env, command);
        if (call.request(channel::kCommand, obtained ? static_cast<uint32_t>(length) : 0, source) &&
            call.reply(sink.limit(), sink)) {
            return (call.slot().flags & channel::kFlagTrue) != 0 ? jboolean{JNI_TRUE}
                                                                 : jboolean{JNI_FALSE};
        }
        // The host ended under the command. Once it had taken the command it marked whether
        // the array has a result word: that gets the answer of a library that is not bound.
        // Before, nothing was done. (The mark is the host's: it decides at most these 4 bytes
        // of an array that its reply would have filled anyway.)
        if (call.slot().sections[2] == 0 || length < 4) {
            return jboolean{JNI_FALSE};
        }
        const auto code = static_cast<uint32_t>(call.unboundResult());
        const jbyte word[4] = {static_cast<jbyte>(code), static_cast<jbyte>(code >> 8),
                               static_cast<jbyte>(code >> 16), static_cast<jbyte>(code >> 24)};
        env->SetByteArrayRegion(command, 0, 4, word);
        return jboolean{JNI_TRUE};
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_startCallbackThread(JNIEnv* env, jobject self,
                                                                       jbyteArray eventBuffer) {
    guarded("startCallbackThread", 0, [env, self, eventBuffer] {
        const jmethodID callback = jni::pluginCallbackOf(env, self);  // null: the host says so
        const jsize length = eventBuffer != nullptr ? env->GetArrayLength(eventBuffer) : 0;
        Call call;
        if (!call.valid()) {
            return 0;
        }
        call.slot().flags = (callback != nullptr ? channel::kFlagHasCallback : 0) |
                            (eventBuffer == nullptr ? channel::kFlagArrayNull : 0);
        call.slot().argument = static_cast<int32_t>(length);
        NoPayload none;
        if (!call.request(channel::kStartCallbackThread, 0, none)) {
            return 0;
        }
        ArraySink buffer(env, eventBuffer, length);
        buffer.prepare();
        NoPayload dropped;
        // Without a pluginCallback the host drops every event itself; one that comes anyway is
        // answered as undelivered, as in-process, and Java is not called.
        channel::PayloadSink& into =
            callback != nullptr ? static_cast<channel::PayloadSink&>(buffer) : dropped;
        jni::CallbackThrows throws(&bridge::lineAfterHostOutput);
        // Each event: into the Java buffer, pluginCallback, then the host lets the library's
        // thread go. The loop's end is the request's reply.
        for (uint32_t message = call.next();; message = call.next()) {
            if (message != channel::kEvent && message != channel::kEventPart) {
                if (message == channel::kReply || message == channel::kReplyPart) {
                    call.take(message, 0, dropped);
                }
                return 0;  // the loop ended, or the host did
            }
            if (!call.take(message, buffer.limit(), into)) {
                return 0;
            }
            if (&into == &buffer) {
                env->CallIntMethod(self, callback, eventBuffer);
                throws.clearAfterCall(env);
            }
            call.eventDone();
        }
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_stopCallbackThread(JNIEnv*, jobject) {
    guarded("stopCallbackThread", 0, [] {
        // A stop lasts for the life of the host: with none running it is kept for the next,
        // which is started only by a call that needs one.
        // (A second look finds the host that was started meanwhile.)
        for (int attempt = 0; attempt < 2; ++attempt) {
            Call call(Call::Start::kNever);
            if (call.valid()) {
                simpleCall(call, channel::kStopCallbackThread);
                return 0;
            }
            if (bridge::stopBeforeHost()) {
                return 0;
            }
        }
        return 0;
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogWin(JNIEnv* env, jobject,
                                                                jbyteArray event, jstring text,
                                                                jint severity) {
    guarded("systemLogWin", 0, [&] {
        logCall(env, channel::kSystemLogWin, event, text, severity);
        return 0;
    });
}

JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogLin(JNIEnv* env, jobject,
                                                                jbyteArray event, jstring text,
                                                                jint severity) {
    guarded("systemLogLin", 0, [&] {
        logCall(env, channel::kSystemLogLin, event, text, severity);
        return 0;
    });
}

// The last 8 bytes of arguments are never read.
JNIEXPORT void JNICALL Java_plugins_QuarndexPlugin_systemLogSolaris(JNIEnv* env, jobject,
                                                                    jbyteArray event, jstring text,
                                                                    jlong) {
    guarded("systemLogSolaris", 0, [&] {
        logCall(env, channel::kSystemLogSolaris, event, text, 0);
        return 0;
    });
}

}  // extern "C"
