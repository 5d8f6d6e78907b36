// The simulator's scenario: what it reports and which codes it injects (keys in simulator.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "records/records.h"

namespace quarndex::simulator {

struct Scenario {
    Scenario();  // the defaults

    uint16_t controllers;
    std::string versionFirst;
    std::string versionSecond;
    std::map<std::pair<uint32_t, uint8_t>, uint16_t>
        drives;  // (ctrlId, targetId) -> sequence number
    uint8_t clockHours;
    uint8_t clockMinutes;
    uint8_t clockSeconds;
    int32_t ctrlTimeResult = 0;
    bool ctrlTimeWrite = true;
    std::optional<int32_t> snapshotResult;
    bool record = true;
    std::map<uint16_t, int32_t> results;  // by commandKey()
    std::map<uint16_t, uint32_t> delays;  // milliseconds, by commandKey()

    bool knowsController(uint32_t ctrlId) const { return ctrlId < controllers; }
    std::optional<uint16_t> sequenceNumberOf(uint32_t ctrlId, uint8_t targetId) const;
    int32_t resultOf(CommandId id) const;
    uint32_t delayOf(CommandId id) const;

    static uint16_t commandKey(CommandId id) {
        return static_cast<uint16_t>((id.cmdType << 8) | id.cmd);
    }
};

// Applies the text's lines to the defaults. On a bad line answers nothing and, when asked,
// stores its number (from 1).
std::optional<Scenario> parseScenario(std::string_view text, size_t* badLine = nullptr);

// Reads and parses a scenario file; nothing when it cannot be read or holds a bad line.
std::optional<Scenario> loadScenarioFile(const char* path);

}  // namespace quarndex::simulator
