/*
 * Stands in for a JVM inside one Windows process so that plug-in code can be run through a real
 * JNI function table. FakeJvm fills the table, owns the Java objects and hands each thread its own
 * JNIEnv; the table's functions find the shared state through one global pointer. Each implemented
 * function first passes through a check of the calling thread and of pending exceptions, then
 * resolves its references by kind and works on the object. Misuse of JNI aborts the process with a
 * message, while conditions Java code could meet become a pending exception. Tests read counters
 * and recorded callbacks afterwards.
 */
#include "tests/windows/jni_harness.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "tests/fakes/modified_utf8.h"

namespace quarndex::harness {

namespace {

// Flushes stdout first so that what the test printed earlier is not lost, because abort does not
// promise to flush open streams. Being noreturn, it lets callers use the checked value straight
// after the check, without a fallback path.
[[noreturn]] void failLoudly(const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "jni_harness: ");
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

// ---- the Java objects ----------------------------------------------------------------------

enum class Kind { byteArray, string, klass, object };

// Common head of every fake object. The kind tag is what lets an untyped reference be checked
// before it is cast down, and the virtual destructor lets the owning map delete any object through
// this base.
struct JavaObject {
    explicit JavaObject(Kind k) : kind(k) {}
    virtual ~JavaObject() = default;
    Kind kind;
};

// The vector gets its length before the array is adopted and keeps it; later writes only replace
// bytes in place. Reading the length without the lock and sizing guarded copies by it both depend
// on that.
struct ByteArray : JavaObject {
    ByteArray() : JavaObject(Kind::byteArray) {}
    std::vector<uint8_t> bytes;
};

// Holds UTF-16 code units, as Java does, so a character outside the basic plane counts as two. The
// units do not change once the string is adopted, so readers need no lock.
struct String : JavaObject {
    String() : JavaObject(Kind::string) {}
    std::u16string units;
};

struct Class : JavaObject {
    explicit Class(bool callback) : JavaObject(Kind::klass), hasPluginCallback(callback) {}
    bool hasPluginCallback;
};

// The class pointer is not owned. It points at one of the two Class members of FakeJvm::Impl,
// which outlive every object in the map.
struct Object : JavaObject {
    explicit Object(Class* k) : JavaObject(Kind::object), klass(k) {}
    Class* klass;
};

// A Java reference is the address of the object's JavaObject part.
template <typename Ref>
Ref toRef(JavaObject* object) {
    // The parameter type has already converted a derived pointer to its base, so the address
    // stored in the reference is the one that as() later reads back as a JavaObject.
    return reinterpret_cast<Ref>(object);
}

// Guard bytes before and after every array copy handed to the plug-in.
constexpr size_t kGuardLength = 32;
constexpr uint8_t kGuardByte = 0xA5;

// Allocates the copy of an array's elements between its guards; answers the elements.
jbyte* newGuardedCopy(const std::vector<uint8_t>& bytes) {
    // For 10 elements the block is 32 + 10 + 32 = 74 bytes: the elements start at offset 32 and
    // the rear guard covers offsets 42 to 73. An empty array still gets a 64-byte block, with the
    // two guards touching.
    auto* block = new jbyte[kGuardLength + bytes.size() + kGuardLength];
    std::memset(block, kGuardByte, kGuardLength);
    std::memcpy(block + kGuardLength, bytes.data(), bytes.size());
    std::memset(block + kGuardLength + bytes.size(), kGuardByte, kGuardLength);
    return block + kGuardLength;
}

// Takes only a pointer that newGuardedCopy answered: stepping back by the front guard must give
// the exact address new[] returned.
void deleteGuardedCopy(jbyte* elements) {
    delete[](elements - kGuardLength);
}

// Fails loudly when the plug-in wrote outside the elements of an array of that length.
void checkGuards(const jbyte* elements, size_t length) {
    // Reported distances count outwards from the elements. With i = 0 the front check reads the
    // byte 32 before the first element, while the rear check reads byte 1 after the last; with i =
    // 31 they read byte 1 before and byte 32 after.
    const auto* before = reinterpret_cast<const uint8_t*>(elements) - kGuardLength;
    const auto* after = reinterpret_cast<const uint8_t*>(elements) + length;
    for (size_t i = 0; i < kGuardLength; ++i) {
        if (before[i] != kGuardByte) {
            failLoudly("ReleaseByteArrayElements: byte %d before the %u elements was overwritten",
                       static_cast<int>(kGuardLength - i), static_cast<unsigned>(length));
        }
        if (after[i] != kGuardByte) {
            failLoudly("ReleaseByteArrayElements: byte %u after the %u elements was overwritten",
                       static_cast<unsigned>(i + 1), static_cast<unsigned>(length));
        }
    }
}

// The one method id the harness knows.
char pluginCallbackMethod;

// Decodes each sequence of one to three bytes into one UTF-16 unit, so C3 A9 becomes 0x00E9 and E2
// 82 AC becomes 0x20AC. A surrogate pair arrives as two three-byte sequences and stays two units;
// a four-byte UTF-8 sequence matches no branch and aborts. The continuation bytes are tested from
// left to right, so a text cut short by its terminator is not read beyond it.
std::u16string fromModifiedUtf8(const char* text) {
    std::u16string units;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        if (*p < 0x80) {
            units += static_cast<char16_t>(*p++);
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            units += static_cast<char16_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if ((*p & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            units +=
                static_cast<char16_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            failLoudly("NewStringUTF was given bytes that are not modified UTF-8");
        }
    }
    return units;
}

// ---- the environments ----------------------------------------------------------------------

struct EnvState {
    // Compared with the calling thread in enter(). Because only that thread gets past the check,
    // the pending exception needs no lock.
    DWORD thread = 0;
    std::string pendingException;  // the exception's class name; empty: none pending
};

// JNIEnv* points at the first member, so the harness finds its state from the pointer.
struct HarnessEnv {
    JNIEnv env;
    EnvState* state;
};
// The cast from JNIEnv* back to HarnessEnv* is valid only while the type is standard layout and
// env stays its first member.
static_assert(std::is_standard_layout_v<HarnessEnv>);

}  // namespace

// The object map owns the Java objects; the other containers of object pointers only refer to
// them. The mutex is not recursive, so code holding it must not call adopt(), env() or another
// function that locks.
struct FakeJvm::Impl {
    mutable std::mutex mutex;
    JNINativeInterface_ table;
    std::map<const JavaObject*, std::unique_ptr<JavaObject>> objects;
    // Held through unique_ptr so that a JNIEnv* given to a thread keeps its address when the
    // vector grows. The map by thread id points into the same objects.
    std::vector<std::unique_ptr<HarnessEnv>> envs;
    std::map<DWORD, HarnessEnv*> envByThread;
    std::vector<std::unique_ptr<EnvState>> states;
    std::map<jbyte*, ByteArray*> elements;       // open array elements -> their array
    std::map<const ByteArray*, int> refusals;    // GetByteArrayElements still to refuse
    std::map<const void*, String*> stringChars;  // open UTF-8 and UTF-16 characters
    // A multiset, because each GetObjectClass on objects of one class returns the same address and
    // every such reference has to be deleted separately.
    std::multiset<const JavaObject*> localRefs;  // made by GetObjectClass and NewStringUTF
    std::vector<CallbackRecord> callbacks;
    bool recordCallbacks = true;
    std::function<void(JNIEnv*, jbyteArray)> hook;
    // The two classes are plain members rather than entries of the object map, so forget() cannot
    // destroy them and objects may point at them freely.
    Class pluginClass{true};
    Class pluginClassWithoutCallback{false};

    // Takes ownership and answers the raw pointer, which stays valid until forget() or the end of
    // the FakeJvm. It locks the mutex itself, so callers must not hold it.
    template <typename T>
    T* adopt(std::unique_ptr<T> object) {
        T* raw = object.get();
        std::lock_guard lock(mutex);
        objects[raw] = std::move(object);
        return raw;
    }
};

namespace {

// JNI functions receive nothing but the JNIEnv, so they reach the shared state through this
// pointer. It is set at the end of the constructor and cleared at the start of the destructor.
FakeJvm::Impl* theJvm = nullptr;

// Every function of the table starts here: the env must be the calling thread's own, and with
// an exception pending only the calls JNI allows may be made.
EnvState& enter(JNIEnv* env, const char* function, bool allowedWhilePending = false) {
    // The null checks come first because the next step reads memory through env. The function
    // takes no lock, which leaves its callers free to lock afterwards.
    if (env == nullptr || theJvm == nullptr) {
        failLoudly("%s was called without a JNIEnv of the harness", function);
    }
    EnvState& state = *reinterpret_cast<HarnessEnv*>(env)->state;
    if (state.thread != GetCurrentThreadId()) {
        failLoudly("%s: the JNIEnv of thread %lu was used on thread %lu", function,
                   static_cast<unsigned long>(state.thread),
                   static_cast<unsigned long>(GetCurrentThreadId()));
    }
    if (!allowedWhilePending && !state.pendingException.empty()) {
        failLoudly("%s was called with %s pending", function, state.pendingException.c_str());
    }
    return state;
}

// Turns a reference into its concrete type. The kind is compared before the downcast, so a string
// passed where an array is expected aborts here instead of being read as the wrong type.
template <typename T>
T* as(const void* ref, Kind kind, const char* function) {
    auto* object = static_cast<JavaObject*>(const_cast<void*>(ref));
    if (object == nullptr) {
        failLoudly("%s was given a null reference", function);
    }
    if (object->kind != kind) {
        failLoudly("%s was given a reference of the wrong kind", function);
    }
    return static_cast<T*>(object);
}

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
    enter(env, "GetArrayLength");
    return static_cast<jsize>(
        as<ByteArray>(array, Kind::byteArray, "GetArrayLength")->bytes.size());
}

jbyte* JNICALL getByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    EnvState& state = enter(env, "GetByteArrayElements");
    ByteArray* a = as<ByteArray>(array, Kind::byteArray, "GetByteArrayElements");
    std::lock_guard lock(theJvm->mutex);
    // Simulates a JVM that cannot supply the elements. With a count of 2, the first call lowers it
    // to 1 and fails, the second lowers it to 0, drops the entry and fails, and the third
    // succeeds. The exception stays pending, so the plug-in must clear it before most other calls.
    if (auto refusal = theJvm->refusals.find(a); refusal != theJvm->refusals.end()) {
        if (--refusal->second == 0) {
            theJvm->refusals.erase(refusal);
        }
        state.pendingException = "java.lang.OutOfMemoryError";
        return nullptr;
    }
    jbyte* copy = newGuardedCopy(a->bytes);  // never null, also for an empty array
    // Each call makes its own copy, so opening one array twice gives two entries that must be
    // released separately.
    theJvm->elements[copy] = a;
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    return copy;
}

// Allowed with an exception pending, as JNI permits, so that cleanup paths can run. Mode 0 copies
// back and frees, JNI_COMMIT copies back and keeps the elements open, and JNI_ABORT frees without
// copying.
void JNICALL releaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems, jint mode) {
    enter(env, "ReleaseByteArrayElements", true);
    ByteArray* a = as<ByteArray>(array, Kind::byteArray, "ReleaseByteArrayElements");
    std::lock_guard lock(theJvm->mutex);
    auto open = theJvm->elements.find(elems);
    if (open == theJvm->elements.end() || open->second != a) {
        failLoudly("ReleaseByteArrayElements of elements this array did not hand out");
    }
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
        failLoudly("ReleaseByteArrayElements with the unknown mode %d", static_cast<int>(mode));
    }
    // The guards are checked in every mode, and before the copy back or the delete, since
    // afterwards the evidence would be gone.
    checkGuards(elems, a->bytes.size());
    if (mode != JNI_ABORT) {
        std::memcpy(a->bytes.data(), elems, a->bytes.size());
    }
    if (mode != JNI_COMMIT) {
        theJvm->elements.erase(open);
        deleteGuardedCopy(elems);
    }
}

// A region [start, start + length) of something that holds size elements; false, with the
// exception a JVM throws pending, when it does not lie inside.
bool regionInside(EnvState& state, jsize start, jsize length, size_t size, const char* exception) {
    // The signs are tested before the casts, because a negative jsize would turn into a huge
    // size_t. The sum of two non-negative jsize values fits even in a 32-bit size_t. For size 5,
    // start 3 with length 2 lies inside and length 3 does not; start 5 with length 0 counts as
    // inside.
    if (start < 0 || length < 0 ||
        static_cast<size_t>(start) + static_cast<size_t>(length) > size) {
        state.pendingException = exception;
        return false;
    }
    return true;
}

// Runs copy(region, bytes) on the array's region when it lies inside the array.
template <typename Copy>
void withByteRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length, const char* function,
                    Copy copy) {
    EnvState& state = enter(env, function);
    ByteArray* a = as<ByteArray>(array, Kind::byteArray, function);
    std::lock_guard lock(theJvm->mutex);
    // An empty region inside the array succeeds without calling copy, so the buffer is not
    // touched. The copy runs under the lock and must not lock again.
    if (regionInside(state, start, length, a->bytes.size(),
                     "java.lang.ArrayIndexOutOfBoundsException") &&
        length > 0) {
        copy(a->bytes.data() + start, static_cast<size_t>(length));
    }
}

void JNICALL getByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                jbyte* buffer) {
    withByteRegion(
        env, array, start, length, "GetByteArrayRegion",
        [buffer](const uint8_t* region, size_t bytes) { std::memcpy(buffer, region, bytes); });
}

void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                const jbyte* buffer) {
    withByteRegion(env, array, start, length, "SetByteArrayRegion",
                   [buffer](uint8_t* region, size_t bytes) { std::memcpy(region, buffer, bytes); });
}

jclass JNICALL getObjectClass(JNIEnv* env, jobject object) {
    enter(env, "GetObjectClass");
    Object* o = as<Object>(object, Kind::object, "GetObjectClass");
    std::lock_guard lock(theJvm->mutex);
    // Records one more reference even when the same class was returned before, so the plug-in owes
    // one DeleteLocalRef per call.
    theJvm->localRefs.insert(o->klass);
    return toRef<jclass>(o->klass);
}

jmethodID JNICALL getMethodID(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    EnvState& state = enter(env, "GetMethodID");
    const Class* c = as<Class>(clazz, Kind::klass, "GetMethodID");
    // Only this name with the signature of a byte array parameter and an int result is found, and
    // only on the class that has the callback. Any other lookup returns null with an exception
    // pending, as a missing Java method would.
    if (c->hasPluginCallback && std::strcmp(name, "pluginCallback") == 0 &&
        std::strcmp(signature, "([B)I") == 0) {
        return reinterpret_cast<jmethodID>(&pluginCallbackMethod);
    }
    state.pendingException = "java.lang.NoSuchMethodError";
    return nullptr;
}

// pluginCallback: records the event buffer as Java sees it now, then runs the test's hook.
jint callPluginCallback(JNIEnv* env, jobject object, jmethodID method, va_list arguments,
                        const char* function) {
    enter(env, function);
    const Object* o = as<Object>(object, Kind::object, function);
    if (method != reinterpret_cast<jmethodID>(&pluginCallbackMethod) ||
        !o->klass->hasPluginCallback) {
        failLoudly("%s with a method id the object's class did not give", function);
    }
    // Reads the single argument promised by the signature that GetMethodID accepted; the method id
    // check above is what makes this type right.
    jbyteArray event = va_arg(arguments, jbyteArray);
    std::function<void(JNIEnv*, jbyteArray)> hook;
    {
        std::lock_guard lock(theJvm->mutex);
        if (theJvm->recordCallbacks) {
            CallbackRecord record;
            record.nullBuffer = event == nullptr;
            if (event != nullptr) {
                // Copies the bytes now, because the hook or the plug-in may change the array
                // later.
                record.event = as<ByteArray>(event, Kind::byteArray, function)->bytes;
            }
            record.threadId = GetCurrentThreadId();
            theJvm->callbacks.push_back(std::move(record));
        }
        // The hook is copied and run after the lock is released. It may call JNI functions or
        // FakeJvm methods that lock the same mutex, and it may even replace itself while running.
        hook = theJvm->hook;
    }
    if (hook) {
        hook(env, event);
    }
    return 0;
}

// The variadic form can pass its arguments on only as a va_list, so both forms share
// callPluginCallback and differ just in the name shown in messages.
jint JNICALL callIntMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
    va_list arguments;
    va_start(arguments, method);
    const jint result = callPluginCallback(env, object, method, arguments, "CallIntMethod");
    va_end(arguments);
    return result;
}

// What jni.h's C++ JNIEnv::CallIntMethod calls.
jint JNICALL callIntMethodV(JNIEnv* env, jobject object, jmethodID method, va_list arguments) {
    return callPluginCallback(env, object, method, arguments, "CallIntMethodV");
}

jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
    enter(env, "NewStringUTF");
    if (utf == nullptr) {
        failLoudly("NewStringUTF was given a null text");
    }
    auto text = std::make_unique<String>();
    text->units = fromModifiedUtf8(utf);
    // adopt() locks and unlocks the mutex itself, so the lock for the reference count can be taken
    // only after it returns.
    String* raw = theJvm->adopt(std::move(text));
    std::lock_guard lock(theJvm->mutex);
    theJvm->localRefs.insert(raw);
    return toRef<jstring>(raw);
}

jsize JNICALL getStringLength(JNIEnv* env, jstring text) {
    enter(env, "GetStringLength");
    return static_cast<jsize>(as<String>(text, Kind::string, "GetStringLength")->units.size());
}

const char* JNICALL getStringUTFChars(JNIEnv* env, jstring text, jboolean* isCopy) {
    enter(env, "GetStringUTFChars");
    String* s = as<String>(text, Kind::string, "GetStringUTFChars");
    const std::string utf = fakes::modifiedUtf8(s->units);
    // The extra byte carries the terminator that c_str() supplies.
    auto* chars = new char[utf.size() + 1];
    std::memcpy(chars, utf.c_str(), utf.size() + 1);
    std::lock_guard lock(theJvm->mutex);
    theJvm->stringChars[chars] = s;
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    return chars;
}

void JNICALL releaseStringUTFChars(JNIEnv* env, jstring text, const char* chars) {
    enter(env, "ReleaseStringUTFChars", true);
    String* s = as<String>(text, Kind::string, "ReleaseStringUTFChars");
    std::lock_guard lock(theJvm->mutex);
    auto open = theJvm->stringChars.find(chars);
    // Both the address and the string must match, so releasing one string's characters through
    // another string aborts.
    if (open == theJvm->stringChars.end() || open->second != s) {
        failLoudly("ReleaseStringUTFChars of characters this string did not hand out");
    }
    theJvm->stringChars.erase(open);
    delete[] chars;
}

const jchar* JNICALL getStringChars(JNIEnv* env, jstring text, jboolean* isCopy) {
    enter(env, "GetStringChars");
    String* s = as<String>(text, Kind::string, "GetStringChars");
    // One unit more than the string's length leaves room for a terminating zero, which is not part
    // of the length GetStringLength reports.
    auto* units = new jchar[s->units.size() + 1];
    std::memcpy(units, s->units.data(), s->units.size() * sizeof(jchar));
    units[s->units.size()] = 0;
    std::lock_guard lock(theJvm->mutex);
    theJvm->stringChars[units] = s;
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    return units;
}

void JNICALL releaseStringChars(JNIEnv* env, jstring text, const jchar* units) {
    enter(env, "ReleaseStringChars", true);
    String* s = as<String>(text, Kind::string, "ReleaseStringChars");
    std::lock_guard lock(theJvm->mutex);
    auto open = theJvm->stringChars.find(units);
    if (open == theJvm->stringChars.end() || open->second != s) {
        failLoudly("ReleaseStringChars of characters this string did not hand out");
    }
    theJvm->stringChars.erase(open);
    delete[] units;
}

void JNICALL getStringRegion(JNIEnv* env, jstring text, jsize start, jsize length, jchar* buffer) {
    EnvState& state = enter(env, "GetStringRegion");
    const String* s = as<String>(text, Kind::string, "GetStringRegion");
    if (regionInside(state, start, length, s->units.size(),
                     "java.lang.StringIndexOutOfBoundsException") &&
        length > 0) {
        std::memcpy(buffer, s->units.data() + start, static_cast<size_t>(length) * sizeof(jchar));
    }
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
    return enter(env, "ExceptionCheck", true).pendingException.empty() ? JNI_FALSE : JNI_TRUE;
}

void JNICALL exceptionClear(JNIEnv* env) {
    enter(env, "ExceptionClear", true).pendingException.clear();
}

void JNICALL exceptionDescribe(JNIEnv* env) {
    EnvState& state = enter(env, "ExceptionDescribe", true);
    if (!state.pendingException.empty()) {
        std::fprintf(stderr, "Exception in thread %lu: %s\n",
                     static_cast<unsigned long>(state.thread), state.pendingException.c_str());
        state.pendingException.clear();  // describing clears it, as in a JVM
    }
}

void JNICALL deleteLocalRef(JNIEnv* env, jobject ref) {
    enter(env, "DeleteLocalRef", true);
    if (ref == nullptr) {
        return;
    }
    std::lock_guard lock(theJvm->mutex);
    // Erases through an iterator so that just one of several equal references goes. A reference
    // not counted here, such as an array made by the test, is ignored; the object itself is not
    // destroyed, because the object map owns it.
    auto live = theJvm->localRefs.find(static_cast<const JavaObject*>(static_cast<void*>(ref)));
    if (live != theJvm->localRefs.end()) {
        theJvm->localRefs.erase(live);
    }
}

// Every slot the harness does not provide: names its index (the order of JNINativeInterface_
// in jni.h, from 0) and aborts.
template <size_t Slot>
void JNICALL unprovided() {
    // The function declares no parameters although real slots have them. That does no harm, since
    // it does not return to its caller. Slot 4, for example, is GetVersion, after the four
    // reserved slots.
    failLoudly("the plug-in called JNI function slot %u, which the harness does not provide",
               static_cast<unsigned>(Slot));
}

constexpr size_t kSlotCount = sizeof(JNINativeInterface_) / sizeof(void*);
// The table is filled as an array of pointers, which works only if the structure is a whole number
// of pointer-sized slots.
static_assert(kSlotCount * sizeof(void*) == sizeof(JNINativeInterface_));

// Instantiates one unprovided function per index, so each slot has its own address and can report
// its own number.
template <size_t... Slot>
std::array<void*, kSlotCount> unprovidedSlots(std::index_sequence<Slot...>) {
    return {reinterpret_cast<void*>(&unprovided<Slot>)...};
}

}  // namespace

FakeJvm::FakeJvm() : impl_(new Impl) {
    if (theJvm != nullptr) {
        failLoudly("one FakeJvm per process");
    }
    const std::array<void*, kSlotCount> slots =
        unprovidedSlots(std::make_index_sequence<kSlotCount>{});
    // Fills the whole table first, then the assignments replace the slots the harness implements.
    // In the reverse order they would be overwritten. To support another function, add an
    // assignment below.
    std::memcpy(&impl_->table, slots.data(), sizeof impl_->table);
    JNINativeInterface_& t = impl_->table;
    t.GetArrayLength = getArrayLength;
    t.GetByteArrayElements = getByteArrayElements;
    t.ReleaseByteArrayElements = releaseByteArrayElements;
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
    t.GetStringChars = getStringChars;
    t.ReleaseStringChars = releaseStringChars;
    t.GetStringRegion = getStringRegion;
    t.ExceptionCheck = exceptionCheck;
    t.ExceptionClear = exceptionClear;
    t.ExceptionDescribe = exceptionDescribe;
    t.DeleteLocalRef = deleteLocalRef;
    theJvm = impl_;
}

FakeJvm::~FakeJvm() {
    // Cleared before anything is freed, so that enter() stops a call made during teardown. It also
    // allows another FakeJvm to be constructed later; only two at the same time are refused.
    theJvm = nullptr;
    // The map holds plain pointers, so copies the plug-in left open are freed by hand here,
    // without a guard check.
    for (auto& open : impl_->elements) {
        deleteGuardedCopy(open.first);
    }
    delete impl_;
}

// Answers the calling thread's JNIEnv and creates it on first use, so repeated calls on one thread
// give the same pointer. The result must not be passed to another thread.
JNIEnv* FakeJvm::env() {
    const DWORD thread = GetCurrentThreadId();
    std::lock_guard lock(impl_->mutex);
    auto known = impl_->envByThread.find(thread);
    if (known != impl_->envByThread.end()) {
        return &known->second->env;
    }
    auto state = std::make_unique<EnvState>();
    state->thread = thread;
    auto env = std::make_unique<HarnessEnv>();
    env->env.functions = &impl_->table;
    env->state = state.get();
    HarnessEnv* made = env.get();
    impl_->envByThread[thread] = made;
    impl_->states.push_back(std::move(state));
    impl_->envs.push_back(std::move(env));
    return &made->env;
}

jbyteArray FakeJvm::newByteArray(std::span<const uint8_t> bytes) {
    auto array = std::make_unique<ByteArray>();
    array->bytes.assign(bytes.begin(), bytes.end());
    return toRef<jbyteArray>(impl_->adopt(std::move(array)));
}

jbyteArray FakeJvm::newByteArray(size_t length) {
    const std::vector<uint8_t> zeros(length);
    return newByteArray(zeros);
}

// Returns a copy of what Java sees: changes the plug-in made in open elements appear only after
// they are released with mode 0 or JNI_COMMIT.
std::vector<uint8_t> FakeJvm::bytesOf(jbyteArray array) const {
    std::lock_guard lock(impl_->mutex);
    return as<ByteArray>(array, Kind::byteArray, "bytesOf")->bytes;
}

jstring FakeJvm::newString(std::u16string_view units) {
    auto text = std::make_unique<String>();
    text->units = units;
    return toRef<jstring>(impl_->adopt(std::move(text)));
}

std::u16string FakeJvm::unitsOf(jstring text) const {
    return as<String>(text, Kind::string, "unitsOf")->units;
}

// Destroys the object, so its references are invalid from here on. Forget an array or string only
// after its elements or characters are released, since the release functions still read the
// object.
void FakeJvm::forget(jobject object) {
    std::lock_guard lock(impl_->mutex);
    impl_->objects.erase(static_cast<const JavaObject*>(static_cast<void*>(object)));
}

// Sets the number of coming GetByteArrayElements calls on this array that fail; a new value
// replaces what was left of an earlier one.
void FakeJvm::refuseElements(jbyteArray array, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals[as<ByteArray>(array, Kind::byteArray, "refuseElements")] = times;
}

jobject FakeJvm::newPluginObject(bool withPluginCallback) {
    Class* klass = withPluginCallback ? &impl_->pluginClass : &impl_->pluginClassWithoutCallback;
    return toRef<jobject>(impl_->adopt(std::make_unique<Object>(klass)));
}

void FakeJvm::onPluginCallback(std::function<void(JNIEnv*, jbyteArray)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hook = std::move(hook);
}

// Turns off only the recording; the hook still runs for each callback.
void FakeJvm::recordCallbacks(bool record) {
    std::lock_guard lock(impl_->mutex);
    impl_->recordCallbacks = record;
}

std::vector<CallbackRecord> FakeJvm::callbacks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->callbacks;
}

// Counts copies not yet freed over all threads. Elements released with JNI_COMMIT still count,
// because that mode keeps them open.
int FakeJvm::openElements() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->elements.size());
}

int FakeJvm::openStringChars() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->stringChars.size());
}

// Counts references from GetObjectClass and NewStringUTF that were not deleted; objects the test
// made with newString or newByteArray are not included.
int FakeJvm::liveLocalRefs() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->localRefs.size());
}

// Looks at the calling thread only. A thread without a JNIEnv gets one here, with nothing pending,
// so the answer is then false.
bool FakeJvm::exceptionPending() {
    return !reinterpret_cast<HarnessEnv*>(env())->state->pendingException.empty();
}

}  // namespace quarndex::harness
