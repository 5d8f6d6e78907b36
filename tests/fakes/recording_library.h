// A stand-in storage library for the native tests: it plays ProcessLibCommand, records every
// packet with the data it points to, and answers as the test scripts it.
//
// Its record and the FakePlatform's share one sequence: each library call notes how many
// platform calls came before it, so timeline() can show both in the order they happened.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "records/records.h"
#include "tests/fakes/fake_platform.h"

namespace quarndex::testing {

class RecordingLibrary {
  public:
    struct Call {
        std::array<uint8_t, packet::kSize> packet{};
        const uint8_t* packetAddress = nullptr;
        std::vector<uint8_t> data;      // dataSize bytes at pData, as the library received them
        std::vector<uint8_t> xferData;  // a direct command's xferLength bytes at pXferData
        size_t platformCallsBefore = 0;

        CommandId id() const { return commandIdOf(packet.data()); }
        uint32_t ctrlId() const { return loadU32(packet.data() + packet::kCtrlId); }
        uint32_t dataSize() const { return loadU32(packet.data() + packet::kDataSize); }
        bool isDirect() const { return id() == kCmdDirect && data.size() >= dcmdFrame::kSize; }
        uint32_t opcode() const {
            return isDirect() ? loadU32(data.data() + dcmdFrame::kOpcode) : 0;
        }
        uint32_t xferLength() const {
            return isDirect() ? loadU32(data.data() + dcmdFrame::kXferLength) : 0;
        }
        // "ProcessLibCommand 3/0 target 5", "ProcessLibCommand 6/3 opcode 0x030F0300", ...
        std::string describe() const {
            char text[80];
            if (id() == kCmdLdInfo) {
                std::snprintf(text, sizeof text, "ProcessLibCommand 3/0 target %u",
                              static_cast<unsigned>(packet[packet::kTargetId]));
            } else if (isDirect()) {
                std::snprintf(text, sizeof text, "ProcessLibCommand 6/3 opcode 0x%08X",
                              static_cast<unsigned>(opcode()));
            } else {
                std::snprintf(text, sizeof text, "ProcessLibCommand %u/%u",
                              static_cast<unsigned>(id().cmdType), static_cast<unsigned>(id().cmd));
            }
            return text;
        }
    };

    // What one call answers: the result code and bytes written at pData and, for a direct
    // command, at pXferData (each cut to the size the packet or frame gives).
    struct Answer {
        int32_t result = 0;
        std::vector<uint8_t> data;
        std::vector<uint8_t> xferData;
    };

    explicit RecordingLibrary(FakePlatform* fake = nullptr) : fake_(fake) {
        current() = this;
        libraryBinding().pfnProcessLibCommand = &entry;
    }
    ~RecordingLibrary() {
        libraryBinding().pfnProcessLibCommand = nullptr;
        current() = nullptr;
    }
    RecordingLibrary(const RecordingLibrary&) = delete;
    RecordingLibrary& operator=(const RecordingLibrary&) = delete;

    std::function<Answer(const Call&)> script = [](const Call&) { return Answer{}; };
    std::vector<Call> calls;

    // Both records merged: the platform's lines and this library's describe() lines.
    std::vector<std::string> timeline() const {
        std::vector<std::string> platformCalls =
            fake_ ? fake_->calls() : std::vector<std::string>{};
        std::vector<std::string> out;
        size_t next = 0;
        for (const Call& c : calls) {
            for (; next < c.platformCallsBefore && next < platformCalls.size(); ++next) {
                out.push_back(platformCalls[next]);
            }
            out.push_back(c.describe());
        }
        for (; next < platformCalls.size(); ++next) {
            out.push_back(platformCalls[next]);
        }
        return out;
    }

  private:
    static RecordingLibrary*& current() {
        static RecordingLibrary* instance = nullptr;
        return instance;
    }

    static int32_t QX_CDECL entry(uint8_t* packetBytes) {
        RecordingLibrary& self = *current();
        Call call;
        std::copy(packetBytes, packetBytes + packet::kSize, call.packet.begin());
        call.packetAddress = packetBytes;
        call.platformCallsBefore = self.fake_ ? self.fake_->calls().size() : 0;
        uint8_t* data = loadAddress(packetBytes + packet::kPData);
        if (data != nullptr) {
            call.data.assign(data, data + call.dataSize());
        }
        uint8_t* xfer = nullptr;
        if (call.isDirect()) {
            xfer = loadAddress(data + dcmdFrame::kPXferData);
            if (xfer != nullptr) {
                call.xferData.assign(xfer, xfer + call.xferLength());
            }
        }
        const Answer answer = self.script(call);
        if (data != nullptr) {
            std::copy_n(answer.data.begin(), std::min<size_t>(answer.data.size(), call.dataSize()),
                        data);
        }
        if (xfer != nullptr) {
            std::copy_n(answer.xferData.begin(),
                        std::min<size_t>(answer.xferData.size(), call.xferLength()), xfer);
        }
        self.calls.push_back(std::move(call));
        return answer.result;
    }

    FakePlatform* fake_;
};

}  // namespace quarndex::testing
