// quarndexbenchpeer: the far side of the two-process floors (pair_floor.cpp). A 32-bit process, as
// the host is, that answers every request with its own bytes and does nothing else. Over the
// channel it answers at once with the bytes as they lie in the slot, without reading them: the
// least any host can do (the host serves a command where it lies too, reading and writing only
// what the command needs); over the socket it reads the request and writes the same bytes back.
//
//   quarndexbenchpeer --channel MEMORY LIFELINE SIZE STARTER   (started by hosted::startHost,
//                                                               exactly as the host is)
//   quarndexbenchpeer --socket FD                              (one end of a socket pair)
//
// Over the channel it serves the header's slotCount slots, each on a thread of its own, as the
// host does; it ends when its starter does.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/hosted.h"

using namespace quarndex;

namespace {

void serveSlot(uint8_t* base, uint32_t index) {
    channel::Slot& slot = channel::slotOf(base, index);
    for (;;) {
        if (channel::receive(slot.toHost) == channel::kRequest) {
            channel::send(slot.toBridge, channel::kReply);
        }
    }
}

int serveChannel(char** argv) {
    const intptr_t lifeline = std::strtol(argv[3], nullptr, 10);
    const size_t size = std::strtoul(argv[4], nullptr, 10);
    const intptr_t starter = std::strtol(argv[5], nullptr, 10);
    hosted::SharedMemory memory;
    if (size != channel::kMemorySize ||
        !hosted::mapHandedSharedMemory(std::strtol(argv[2], nullptr, 10), size, memory) ||
        !hosted::bindLifeToStarter(starter, lifeline)) {
        std::fprintf(stderr, "quarndexbenchpeer: not started with a channel\n");
        return 2;
    }
    channel::Header& header = channel::headerOf(memory.base);
    const uint32_t slots = std::min(header.slotCount, channel::kSlotCount);
    for (uint32_t index = 0; index < slots; ++index) {
        std::thread(serveSlot, memory.base, index).detach();
    }
    header.hostId = static_cast<uint32_t>(hosted::currentProcessId());
    header.hostState.store(channel::kHostReady, std::memory_order_release);
    hosted::wakeAll(header.hostState);
    hosted::awaitLifelineEnd(lifeline);
    hosted::endHostProcess(0);
}

int serveSocket(int fd) {
    std::vector<uint8_t> buffer(channel::kSlotDataSize);
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return 0;  // the starter has gone
        }
        if (send(fd, buffer.data(), static_cast<size_t>(got), 0) != got) {
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--channel") == 0) {
        return serveChannel(argv);
    }
    if (argc == 3 && std::strcmp(argv[1], "--socket") == 0) {
        return serveSocket(static_cast<int>(std::strtol(argv[2], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: quarndexbenchpeer --channel ... | --socket FD\n");
    return 2;
}
