// A test library of the hosted tier: forks the JVM's process and, in the copy, calls the bridge's
// quarndexExit, as a native library that forks (a daemon, a launcher) might. The copy writes the
// answer on a pipe and ends at once; the JVM's process reports it.
#include <dlfcn.h>
#include <jni.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using PfnQuarndexExit = jboolean (*)(JNIEnv*, jobject);

constexpr jint kNoBridge = -1;
constexpr jint kNoFork = -2;
constexpr jint kNoAnswer = -3;
constexpr int kAnswerMilliseconds = 30000;

}  // namespace

// 1 or 0: what quarndexExit answered in the copy; a negative code when it could not be asked.
extern "C" JNIEXPORT jint JNICALL Java_jvmtests_ForkingCall_exitInForkedChild(JNIEnv* env, jclass,
                                                                              jstring bridge) {
    const char* path = env->GetStringUTFChars(bridge, nullptr);
    if (path == nullptr) {
        return kNoBridge;
    }
    // The bridge the JVM loaded already, found before the fork: the copy calls nothing but it.
    void* loaded = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    env->ReleaseStringUTFChars(bridge, path);
    auto exitCall = loaded != nullptr ? reinterpret_cast<PfnQuarndexExit>(dlsym(
                                            loaded, "Java_plugins_QuarndexPlugin_quarndexExit"))
                                      : nullptr;
    if (exitCall == nullptr) {
        return kNoBridge;
    }
    int answer[2];
    if (pipe(answer) != 0) {
        return kNoFork;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        // The bridge ignores both arguments of quarndexExit.
        const char said = exitCall(nullptr, nullptr) == JNI_TRUE ? 1 : 0;
        (void)!write(answer[1], &said, 1);
        _exit(0);
    }
    close(answer[1]);
    if (child < 0) {
        close(answer[0]);
        return kNoFork;
    }
    jint result = kNoAnswer;
    pollfd readable{answer[0], POLLIN, 0};
    char said = 0;
    if (poll(&readable, 1, kAnswerMilliseconds) == 1 && read(answer[0], &said, 1) == 1) {
        result = said;
    } else {
        kill(child, SIGKILL);
    }
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    dlclose(loaded);
    return result;
}
