/*
 * Plays the Java side of JNI for a fuzz target: a function table over plain heap objects that ends
 * the process with a finding when the code under test breaks a JNI rule. The target makes arrays,
 * strings and plug-in objects through FuzzJni, hands them over as opaque references together with
 * env(), then reads the results back and drops them. The table's functions carry no context of
 * their own, so they share one static state with the pending exception, the open characters and
 * the local reference count. Constructing the FuzzJni comes first, on the thread that will use the
 * env.
 */
#include "tests/fuzz/fuzz_jni.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "tests/fakes/modified_utf8.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {

namespace {

enum class Kind { kArray, kString, kClass, kObject };

// References handed out are addresses of this base part, converted to it before the
// reinterpret_cast, because as() and drop() cast straight back to JavaObject. A reference made
// from a derived pointer directly would be right only if both addresses happened to agree.
struct JavaObject {
    explicit JavaObject(Kind k) : kind(k) {}
    virtual ~JavaObject() = default;
    Kind kind;
};

struct Array final : JavaObject {
    // The block has exactly the array's length, so an access past the end leaves the allocation
    // instead of landing in slack. An empty span may have a null data pointer, which memcpy must
    // not get even for zero bytes.
    explicit Array(std::span<const uint8_t> from)
        : JavaObject(Kind::kArray), bytes(new uint8_t[from.size()]), length(from.size()) {
        if (!from.empty()) {
            std::memcpy(bytes, from.data(), from.size());
        }
    }
    ~Array() override { delete[] bytes; }
    uint8_t* bytes;
    size_t length;
};

// newString fills only units and NewStringUTF only utf. Neither is derived from the other, so
// utfOf gives an empty text for a string made by newString.
struct String final : JavaObject {
    String() : JavaObject(Kind::kString) {}
    std::u16string units;
    std::string utf;  // what NewStringUTF was given
};

// The two instances are members of state and not heap objects, so a class reference must never
// reach drop(), which deletes what it is given.
struct Class final : JavaObject {
    explicit Class(bool callback) : JavaObject(Kind::kClass), hasPluginCallback(callback) {}
    bool hasPluginCallback;
};

struct Object final : JavaObject {
    explicit Object(Class* k) : JavaObject(Kind::kObject), klass(k) {}
    Class* klass;
};

struct State {
    FuzzJni* owner = nullptr;
    JNINativeInterface_ table{};
    JNIEnv env{};
    std::thread::id thread;
    const char* pending = nullptr;  // the exception's class; null: none
    std::set<const void*> chars;    // open UTF-8 characters
    // Raised by GetObjectClass and NewStringUTF, lowered by DeleteLocalRef and by drop() with
    // localReference set. Objects the target makes itself are not counted.
    int localRefs = 0;
    Class withCallback{true};
    Class withoutCallback{false};
};
State state;

// Only its address matters: it serves as the one valid method id.
char pluginCallbackMethod;

[[noreturn]] void jniFinding(const char* function, const char* what) {
    std::fprintf(stderr, "fuzz finding: %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

// The functions that pass allowedWhilePending are those JNI permits during a pending exception:
// the exception calls and the ones that release something.
void enter(JNIEnv* env, const char* function, bool allowedWhilePending = false) {
    if (env != &state.env) {
        jniFinding(function, "called with a JNIEnv that is not the fake's");
    }
    if (std::this_thread::get_id() != state.thread) {
        jniFinding(function, "the JNIEnv was used on a thread that is not its own");
    }
    if (!allowedWhilePending && state.pending != nullptr) {
        jniFinding(function, "called with an exception pending");
    }
}

// The kind is compared before the downcast, since a static_cast to the wrong type would go
// unnoticed.
template <typename T>
T* as(const void* ref, Kind kind, const char* function) {
    auto* object = static_cast<JavaObject*>(const_cast<void*>(ref));
    if (object == nullptr) {
        jniFinding(function, "given a null reference");
    }
    if (object->kind != kind) {
        jniFinding(function, "given a reference of another kind");
    }
    return static_cast<T*>(object);
}

// Negative values are refused before the conversion to size_t would turn them into huge ones, and
// the sum is taken in size_t, where two jsize values cannot overflow. With 10 elements, start 8
// and length 2 pass, length 3 is a finding, and start 10 with length 0 is allowed.
void checkRegion(const char* function, jsize start, jsize length, size_t size) {
    if (start < 0 || length < 0 ||
        static_cast<size_t>(start) + static_cast<size_t>(length) > size) {
        jniFinding(function, "a region outside the array or string");
    }
}

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
    enter(env, "GetArrayLength");
    return static_cast<jsize>(as<Array>(array, Kind::kArray, "GetArrayLength")->length);
}

void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                jbyte* buffer) {
    enter(env, "GetByteArrayRegion");
    const Array* a = as<Array>(array, Kind::kArray, "GetByteArrayRegion");
    checkRegion("GetByteArrayRegion", start, length, a->length);
    if (length > 0) {
        std::memcpy(buffer, a->bytes + start, static_cast<size_t>(length));
    }
}

void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                const jbyte* buffer) {
    enter(env, "SetByteArrayRegion");
    Array* a = as<Array>(array, Kind::kArray, "SetByteArrayRegion");
    checkRegion("SetByteArrayRegion", start, length, a->length);
    if (length > 0) {
        std::memcpy(a->bytes + start, buffer, static_cast<size_t>(length));
    }
}

jclass JNICALL getObjectClass(JNIEnv* env, jobject object) {
    enter(env, "GetObjectClass");
    ++state.localRefs;
    return reinterpret_cast<jclass>(
        static_cast<JavaObject*>(as<Object>(object, Kind::kObject, "GetObjectClass")->klass));
}

jmethodID JNICALL getMethodID(JNIEnv* env, jclass type, const char* name, const char* signature) {
    enter(env, "GetMethodID");
    if (as<Class>(type, Kind::kClass, "GetMethodID")->hasPluginCallback &&
        std::strcmp(name, "pluginCallback") == 0 && std::strcmp(signature, "([B)I") == 0) {
        return reinterpret_cast<jmethodID>(&pluginCallbackMethod);
    }
    // As in a JVM, a failed lookup returns null and also leaves an exception pending, so the
    // caller must clear it before its next ordinary call.
    state.pending = "java.lang.NoSuchMethodError";
    return nullptr;
}

jint JNICALL callIntMethodV(JNIEnv* env, jobject object, jmethodID method, va_list arguments) {
    enter(env, "CallIntMethodV");
    const Object* self = as<Object>(object, Kind::kObject, "CallIntMethodV");
    if (method != reinterpret_cast<jmethodID>(&pluginCallbackMethod) ||
        !self->klass->hasPluginCallback) {
        jniFinding("CallIntMethodV", "a method id that the object's class did not give");
    }
    jbyteArray buffer = va_arg(arguments, jbyteArray);
    // The hook runs before the exception is set, so it can still use the env and fill the buffer
    // even when the callback is to throw.
    if (state.owner->onPluginCallback) {
        state.owner->onPluginCallback(buffer);
    }
    if (state.owner->callbackThrows) {
        state.pending = "java.lang.IllegalStateException";
    }
    // Returned even with an exception pending, so the result alone does not tell the caller
    // whether the callback succeeded.
    return 1;
}

jint JNICALL callIntMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
    va_list arguments;
    va_start(arguments, method);
    const jint result = callIntMethodV(env, object, method, arguments);
    va_end(arguments);
    return result;
}

jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
    enter(env, "NewStringUTF");
    if (utf == nullptr) {
        jniFinding("NewStringUTF", "given a null text");
    }
    auto* text = new String;
    text->utf = utf;
    ++state.localRefs;
    return reinterpret_cast<jstring>(static_cast<JavaObject*>(text));
}

jsize JNICALL getStringLength(JNIEnv* env, jstring text) {
    enter(env, "GetStringLength");
    return static_cast<jsize>(as<String>(text, Kind::kString, "GetStringLength")->units.size());
}

const char* JNICALL getStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy) {
    enter(env, "GetStringUTFChars");
    const std::string utf =
        fakes::modifiedUtf8(as<String>(text, Kind::kString, "GetStringUTFChars")->units);
    // A separate block for each call, terminator included, so that the address identifies this one
    // hand-out in state.chars.
    auto* chars = new char[utf.size() + 1];
    std::memcpy(chars, utf.c_str(), utf.size() + 1);
    state.chars.insert(chars);
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    return chars;
}

void JNICALL releaseStringUTFChars(JNIEnv* env, jstring text, const char* chars) {
    enter(env, "ReleaseStringUTFChars", true);
    as<String>(text, Kind::kString, "ReleaseStringUTFChars");
    // Erasing before the delete makes a second release, or a pointer from elsewhere, a finding
    // rather than a heap error. The text is checked only for its kind, not for being the string
    // the characters came from.
    if (state.chars.erase(chars) != 1) {
        jniFinding("ReleaseStringUTFChars", "characters that were not handed out");
    }
    delete[] chars;
}

void JNICALL getStringRegion(JNIEnv* env, jstring text, jsize start, jsize length, jchar* buffer) {
    enter(env, "GetStringRegion");
    const String* s = as<String>(text, Kind::kString, "GetStringRegion");
    checkRegion("GetStringRegion", start, length, s->units.size());
    if (length > 0) {
        std::memcpy(buffer, s->units.data() + start, static_cast<size_t>(length) * sizeof(jchar));
    }
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
    enter(env, "ExceptionCheck", true);
    return state.pending != nullptr ? JNI_TRUE : JNI_FALSE;
}

void JNICALL exceptionClear(JNIEnv* env) {
    enter(env, "ExceptionClear", true);
    state.pending = nullptr;
}

void JNICALL exceptionDescribe(JNIEnv* env) {
    enter(env, "ExceptionDescribe", true);
    state.pending = nullptr;  // describing clears it, as in a JVM; quietly here
}

// Null is accepted, as in JNI. Only the count changes: the object itself lives until drop(), so
// the target can still read a text with utfOf.
void JNICALL deleteLocalRef(JNIEnv* env, jobject ref) {
    enter(env, "DeleteLocalRef", true);
    if (ref != nullptr) {
        --state.localRefs;
    }
}

// Instantiated once per table slot, so the index in the message tells which function was called.
template <size_t Index>
void JNICALL unprovided() {
    std::fprintf(stderr,
                 "fuzz finding: the bridge called JNI function %u, which the fake does not have\n",
                 static_cast<unsigned>(Index));
    std::abort();
}

// The table consists of pointers only, so its size divided by a pointer's gives the number of
// slots, reserved ones included.
constexpr size_t kFunctions = sizeof(JNINativeInterface_) / sizeof(void*);

template <size_t... Index>
std::array<void*, kFunctions> unprovidedFunctions(std::index_sequence<Index...>) {
    return {reinterpret_cast<void*>(&unprovided<Index>)...};
}

}  // namespace

FuzzJni::FuzzJni() {
    check(state.owner == nullptr, "one FuzzJni per process");
    state.owner = this;
    state.thread = std::this_thread::get_id();
    const std::array<void*, kFunctions> all =
        unprovidedFunctions(std::make_index_sequence<kFunctions>{});
    // Every slot gets its reporting stub first and the provided functions then overwrite theirs.
    // The other order would wipe them out.
    std::memcpy(&state.table, all.data(), sizeof state.table);
    JNINativeInterface_& t = state.table;
    t.GetArrayLength = getArrayLength;
    t.GetByteArrayRegion = getByteArrayRegion;
    t.SetByteArrayRegion = setByteArrayRegion;
    t.GetObjectClass = getObjectClass;
    t.GetMethodID = getMethodID;
    t.CallIntMethod = callIntMethod;
    t.CallIntMethodV = callIntMethodV;
    t.NewStringUTF = newStringUTF;
    t.GetStringLength = getStringLength;
    t.GetStringUTFChars = getStringUTFChars;
    t.ReleaseStringUTFChars = releaseStringUTFChars;
    t.GetStringRegion = getStringRegion;
    t.ExceptionCheck = exceptionCheck;
    t.ExceptionClear = exceptionClear;
    t.ExceptionDescribe = exceptionDescribe;
    t.DeleteLocalRef = deleteLocalRef;
    state.env.functions = &state.table;
}

JNIEnv* FuzzJni::env() {
    return &state.env;
}

jbyteArray FuzzJni::newArray(std::span<const uint8_t> bytes) {
    return reinterpret_cast<jbyteArray>(static_cast<JavaObject*>(new Array(bytes)));
}

// A view of the array's own storage, not a copy: it shows later SetByteArrayRegion writes and ends
// with drop().
std::span<const uint8_t> FuzzJni::bytesOf(jbyteArray array) const {
    const Array* a = as<Array>(array, Kind::kArray, "bytesOf");
    return {a->bytes, a->length};
}

jstring FuzzJni::newString(std::u16string_view units) {
    auto* text = new String;
    text->units = units;
    return reinterpret_cast<jstring>(static_cast<JavaObject*>(text));
}

std::string FuzzJni::utfOf(jstring text) const {
    return as<String>(text, Kind::kString, "utfOf")->utf;
}

jobject FuzzJni::newPluginObject(bool withPluginCallback) {
    Class* type = withPluginCallback ? &state.withCallback : &state.withoutCallback;
    return reinterpret_cast<jobject>(static_cast<JavaObject*>(new Object(type)));
}

// Pass localReference for an object that came from NewStringUTF and whose reference was not
// deleted, otherwise the count stays one too high. A null object is ignored.
void FuzzJni::drop(jobject object, bool localReference) {
    if (object != nullptr && localReference) {
        --state.localRefs;
    }
    delete reinterpret_cast<JavaObject*>(object);
}

bool FuzzJni::exceptionPending() const {
    return state.pending != nullptr;
}

// Above zero while characters from GetStringUTFChars have not been released.
int FuzzJni::openStringChars() const {
    return static_cast<int>(state.chars.size());
}

int FuzzJni::liveLocalRefs() const {
    return state.localRefs;
}

}  // namespace quarndex::fuzzing
