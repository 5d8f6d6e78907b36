// Scoped guards for every JNI acquisition: each releases in its destructor, so no return path
// can leak an acquisition. A null input gives an empty guard, checked once by the caller.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>

namespace quarndex::jni {

// Byte-array elements released with the mode in the type: 0 copies back, JNI_ABORT does not.
template <jint ReleaseMode>
class ScopedByteArray {
  public:
    ScopedByteArray(JNIEnv* env, jbyteArray array)
        : ScopedByteArray(env, array, array != nullptr ? env->GetArrayLength(array) : 0) {}
    // For a caller that already knows the array's length.
    ScopedByteArray(JNIEnv* env, jbyteArray array, jsize length)
        : env_(env), array_(array), length_(length) {
        if (array_ != nullptr) {
            elements_ = env_->GetByteArrayElements(array_, nullptr);
            // exception pending when null: OutOfMemoryError
        }
    }
    ~ScopedByteArray() {
        if (elements_ != nullptr) {
            env_->ReleaseByteArrayElements(array_, elements_, ReleaseMode);
        }
    }
    ScopedByteArray(const ScopedByteArray&) = delete;
    ScopedByteArray& operator=(const ScopedByteArray&) = delete;

    bool valid() const { return elements_ != nullptr; }
    std::span<uint8_t> bytes() const {
        return {reinterpret_cast<uint8_t*>(elements_), static_cast<size_t>(length_)};
    }

  private:
    JNIEnv* env_;
    jbyteArray array_;
    jsize length_;
    jbyte* elements_ = nullptr;
};

using ScopedByteArrayRW = ScopedByteArray<0>;
using ScopedByteArrayRO = ScopedByteArray<JNI_ABORT>;

// A local reference deleted when the guard ends.
template <typename T>
class ScopedLocalRef {
  public:
    ScopedLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~ScopedLocalRef() {
        if (ref_ != nullptr) {
            env_->DeleteLocalRef(ref_);
        }
    }
    ScopedLocalRef(const ScopedLocalRef&) = delete;
    ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;
    T get() const { return ref_; }

  private:
    JNIEnv* env_;
    T ref_;
};

// The modified UTF-8 characters of a string.
class ScopedUtfChars {
  public:
    ScopedUtfChars(JNIEnv* env, jstring text) : env_(env), text_(text) {
        if (text_ != nullptr) {
            chars_ = env_->GetStringUTFChars(text_, nullptr);
            // exception pending when null: OutOfMemoryError
        }
    }
    ~ScopedUtfChars() {
        if (chars_ != nullptr) {
            env_->ReleaseStringUTFChars(text_, chars_);
        }
    }
    ScopedUtfChars(const ScopedUtfChars&) = delete;
    ScopedUtfChars& operator=(const ScopedUtfChars&) = delete;
    bool valid() const { return chars_ != nullptr; }
    const char* c_str() const { return chars_; }

  private:
    JNIEnv* env_;
    jstring text_;
    const char* chars_ = nullptr;
};

// The UTF-16 units of a string.
class ScopedStringChars {
  public:
    ScopedStringChars(JNIEnv* env, jstring text) : env_(env), text_(text) {
        if (text_ != nullptr) {
            length_ = env_->GetStringLength(text_);
            chars_ = env_->GetStringChars(text_, nullptr);
            // exception pending when null: OutOfMemoryError
        }
    }
    ~ScopedStringChars() {
        if (chars_ != nullptr) {
            env_->ReleaseStringChars(text_, chars_);
        }
    }
    ScopedStringChars(const ScopedStringChars&) = delete;
    ScopedStringChars& operator=(const ScopedStringChars&) = delete;
    bool valid() const { return chars_ != nullptr; }
    const jchar* units() const { return chars_; }
    jsize length() const { return length_; }

  private:
    JNIEnv* env_;
    jstring text_;
    const jchar* chars_ = nullptr;
    jsize length_ = 0;
};

// Reports and clears a pending Java exception so the next JNI call is allowed.
inline bool clearPendingException(JNIEnv* env) {
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();  // prints and clears
        env->ExceptionClear();
        return true;
    }
    return false;
}

}  // namespace quarndex::jni
