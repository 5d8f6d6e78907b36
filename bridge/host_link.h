// The bridge's side of the host: starting it, taking a slot of its channel for one native call,
// watching it end. The bridge moves bytes only; every decision about them is the host's. What it
// reads from the shared memory it treats as input from an untrusted process (channel/channel.h):
// a message that breaks the protocol ends the host, and the call answers as when a host ends.
#pragma once

#include <cstdint>
#include <string>

#include "channel/channel.h"

namespace quarndex::bridge {

class Channel;

// One native call's hold on a slot of the live host's channel, starting the host when none runs.
// Not valid() when no host could be started (the console says why).
class Call {
  public:
    // Whether the call starts a host when none runs: a call with nothing to do without one
    // (quarndexExit, stopCallbackThread, a flush of the host's output) does not.
    enum class Start { kIfNone, kNever };
    explicit Call(Start start = Start::kIfNone);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool valid() const { return channel_ != nullptr; }
    // The slot's request fields (flags, argument, sections) are the caller's to set before
    // request(); after it, what the slot holds is the host's, to be read once and bounded.
    channel::Slot& slot() { return *slot_; }
    // Sends the request. False when the host ended meanwhile (or broke the protocol).
    bool request(uint32_t operation, uint32_t totalLength, channel::PayloadSource& source);
    // The next message from the host for this call: kReply, kReplyPart, kEvent or kEventPart;
    // kHostEnded when the host ended or broke the protocol.
    uint32_t next();
    // Takes a reply or event whose first message next() gave, of at most limit bytes, into sink;
    // false when the host ended meanwhile or broke the protocol.
    bool take(uint32_t first, uint32_t limit, channel::PayloadSink& sink);
    // next() and take() for a call whose only answer is a reply (no events).
    bool reply(uint32_t limit, channel::PayloadSink& sink);
    // Answers an event.
    void eventDone();
    // What the host answers when no library is bound, for a call that it ended under.
    int32_t unboundResult() const;
    std::string versionFailure() const;

  private:
    channel::Way way(uint32_t partKind, uint32_t finalKind);
    // False, and the host ended, when outcome broke the protocol or the host ended.
    bool settled(const channel::Outcome& outcome, uint32_t expected);

    Channel* channel_ = nullptr;
    channel::Slot* slot_ = nullptr;
    uint32_t index_ = 0;
    uint32_t number_ = 0;
};

// One console line (text, newline, flush) on the JVM's standard output.
void consoleLine(const char* text);
// The same after the live host has written out its buffered console text, so that a line of the
// plug-in's own comes after what the core printed before it, as in-process.
void lineAfterHostOutput(const char* text);
// A stop of the event delivery while no host runs: the next host makes it before it serves.
// False when a host runs after all (it was started meanwhile): the stop is that host's to make.
bool stopBeforeHost();

}  // namespace quarndex::bridge
