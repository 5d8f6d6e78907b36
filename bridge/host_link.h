// The bridge's side of the host: starting it, taking a slot of its channel for one native call,
// watching it end. The bridge moves bytes only; every decision about them is the host's.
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
    Call();
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool valid() const { return channel_ != nullptr; }
    channel::Slot& slot() { return *slot_; }
    // Sends the request; the slot's flags, argument and sections are set by the caller before.
    // False when the host ended meanwhile.
    bool request(uint32_t operation, uint32_t totalLength, channel::PayloadSource& source);
    // The next message from the host for this call: kReply, kReplyPart, kEvent, kEventPart, or
    // kHostEnded.
    uint32_t next();
    // Takes a reply or event whose first message next() gave into sink; false when the host
    // ended meanwhile.
    bool take(uint32_t first, channel::PayloadSink& sink);
    // Answers an event.
    void eventDone();
    // What the host answers when no library is bound, for a call that it ended under.
    int32_t unboundResult() const;
    std::string versionFailure() const;

  private:
    Channel* channel_ = nullptr;
    channel::Slot* slot_ = nullptr;
    uint32_t index_ = 0;
};

// One console line (text, newline, flush) on the JVM's standard output.
void consoleLine(const char* text);

}  // namespace quarndex::bridge
