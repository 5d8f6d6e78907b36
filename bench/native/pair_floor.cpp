// The floors of the hosted form, in the 64-bit JVM's floor library (class bench.Floor): a bare
// request-reply of an array's bytes between this process and a 32-bit peer process
// (quarndexbenchpeer), with nothing of the plug-in around it.
//
// Channel floor: the very channel the bridge and the host share, through the same calls: the
// peer is started by hosted::startHost with memory from hosted::createSharedMemory, a request is
// the bytes copied into a slot and channel::send, the reply channel::receive and the bytes copied
// back, so that it wakes as the plug-in wakes (spin, then futex); the peer answers at once,
// without reading the bytes. Pairs of threads use a slot each and share nothing, as eight Java
// threads' calls through the host do at best.
//
// Socket floor: the same bytes over a SOCK_SEQPACKET socket pair, with blocking reads: what a
// plain socket bridge gives.
#include <jni.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/hosted.h"

extern char** environ;

using namespace quarndex;

namespace {

// Channels of their own, each with a peer of its own, so that each floor's peer serves it alone.
struct ChannelPeer {
    hosted::SharedMemory memory;
    hosted::HostProcess process;
};
ChannelPeer channelPeers[2];
int socketEnd = -1;

ChannelPeer* peerOf(jint channel) {
    if (channel < 0 || channel >= 2 || channelPeers[channel].memory.base == nullptr) {
        return nullptr;
    }
    return &channelPeers[channel];
}

// Up to the data area's size; the request lies in this thread's own memory, as a Java array's
// bytes do.
void channelRoundTrips(uint8_t* base, uint32_t index, uint32_t count, uint32_t length) {
    channel::Slot& slot = channel::slotOf(base, index);
    std::vector<uint8_t> bytes(length, 0x5a);
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(slot.data, bytes.data(), length);
        slot.partLength = length;
        channel::send(slot.toHost, channel::kRequest);
        channel::receive(slot.toBridge);
        std::memcpy(bytes.data(), slot.data, length);
    }
}

std::string text(JNIEnv* env, jstring value) {
    const char* chars = env->GetStringUTFChars(value, nullptr);
    if (chars == nullptr) {
        return {};
    }
    std::string copy = chars;
    env->ReleaseStringUTFChars(value, chars);
    return copy;
}

}  // namespace

extern "C" {

// Starts channel 0 or 1 and its peer with slots for pairs threads; the peer's process id, or -1.
JNIEXPORT jlong JNICALL Java_bench_Floor_channelPeerStart(JNIEnv* env, jclass, jint channel,
                                                          jstring peerPath, jint pairs) {
    if (channel < 0 || channel >= 2 || channelPeers[channel].memory.base != nullptr || pairs < 1 ||
        static_cast<uint32_t>(pairs) > channel::kSlotCount) {
        return -1;
    }
    hosted::SharedMemory& channelMemory = channelPeers[channel].memory;
    hosted::HostProcess& channelPeer = channelPeers[channel].process;
    if (hosted::createSharedMemory(channel::kMemorySize, channel::sleptWords().offsets,
                                   channelMemory)) {
        return -1;
    }
    channel::Header& header = channel::headerOf(channelMemory.base);
    header.magic = channel::kMagic;
    header.version = channel::kLayoutVersion;
    header.starterId = static_cast<uint32_t>(hosted::currentProcessId());
    header.slotCount = static_cast<uint32_t>(pairs);
    // Checked and started as the bridge starts its host.
    intptr_t peerFile = -1;
    if (hosted::unfitHost(text(env, peerPath), peerFile)) {
        return -1;
    }
    const bool failed = hosted::startHost(peerFile, channelMemory, channelPeer).has_value();
    hosted::closeHandle(peerFile);
    if (failed) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (header.hostState.load() != channel::kHostReady &&
           std::chrono::steady_clock::now() < deadline) {
        hosted::sleepWhileFor(header.hostState, channel::kHostStarting, 100);
    }
    if (header.hostState.load() != channel::kHostReady) {
        return -1;
    }
    // A first request-reply here, before any case pins this thread: the channel reads once, at
    // its first wait, how many processors its process may spin on (those of the waiting
    // thread), and the bridge read it unpinned too, at its first call. Timed pinned to one
    // processor instead, the floor would never spin, and would not wake as the command does.
    channel::Slot& first = channel::slotOf(channelMemory.base, 0);
    first.partLength = 0;
    channel::send(first.toHost, channel::kRequest);
    channel::receive(first.toBridge);
    return channelPeer.id;
}

// perPair round trips of length bytes on each of pairs threads at once (one pair: on this
// thread); returns when all are done.
JNIEXPORT jboolean JNICALL Java_bench_Floor_channelRoundTrips(JNIEnv*, jclass, jint channel,
                                                              jint pairs, jint perPair,
                                                              jint length) {
    const ChannelPeer* peer = peerOf(channel);
    if (peer == nullptr || length < 0 || static_cast<uint32_t>(length) > channel::kSlotDataSize) {
        return JNI_FALSE;
    }
    const auto count = static_cast<uint32_t>(perPair);
    const auto bytes = static_cast<uint32_t>(length);
    if (pairs == 1) {
        channelRoundTrips(peer->memory.base, 0, count, bytes);
        return JNI_TRUE;
    }
    std::vector<std::thread> threads;
    for (uint32_t index = 0; index < static_cast<uint32_t>(pairs); ++index) {
        threads.emplace_back(channelRoundTrips, peer->memory.base, index, count, bytes);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return JNI_TRUE;
}

// One request-reply of a Java array's bytes over slot 0, as a JNI method: its length, its bytes
// into the slot, the bytes back into it. What the bare request-reply costs once JNI's array
// access is added, as a bridge must add it.
JNIEXPORT jboolean JNICALL Java_bench_Floor_channelCommand(JNIEnv* env, jclass, jint channel,
                                                           jbyteArray array) {
    const ChannelPeer* peer = peerOf(channel);
    if (peer == nullptr) {
        return JNI_FALSE;
    }
    channel::Slot& slot = channel::slotOf(peer->memory.base, 0);
    const jsize length = env->GetArrayLength(array);
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(slot.data));
    slot.partLength = static_cast<uint32_t>(length);
    channel::send(slot.toHost, channel::kRequest);
    channel::receive(slot.toBridge);
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(slot.data));
    return JNI_TRUE;
}

// Starts the socket floor's peer on one end of a socket pair; its process id, or -1.
JNIEXPORT jlong JNICALL Java_bench_Floor_socketPeerStart(JNIEnv* env, jclass, jstring peerPath) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    const std::string path = text(env, peerPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 clears close-on-exec
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--socket"),
                          const_cast<char*>("3"), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (error != 0) {
        close(pair[0]);
        return -1;
    }
    socketEnd = pair[0];
    return pid;
}

// count round trips of length bytes over the socket pair, on this thread.
JNIEXPORT jboolean JNICALL Java_bench_Floor_socketRoundTrips(JNIEnv*, jclass, jint count,
                                                             jint length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length), 0x5a);
    for (jint i = 0; i < count; ++i) {
        if (send(socketEnd, bytes.data(), bytes.size(), 0) != length ||
            recv(socketEnd, bytes.data(), bytes.size(), 0) != length) {
            return JNI_FALSE;
        }
    }
    return JNI_TRUE;
}

}  // extern "C"
