/*
 * Turns scenario text into a Scenario and answers lookups in it. Parsing starts from the defaults,
 * cuts the text into lines, drops comments and hands each key and value to one LineApplier, which
 * writes straight into the Scenario being built. The first bad line discards that object, so a
 * caller gets a complete scenario or none. Keys that are not given keep their defaults, and when a
 * key is repeated the last line wins.
 */
#include "simulator/scenario.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "simulator/simulator.h"

namespace quarndex::simulator {

Scenario::Scenario()
    : controllers(defaults::kControllers),
      versionFirst(defaults::kVersionFirst),
      versionSecond(defaults::kVersionSecond),
      clockHours(defaults::kClockHours),
      clockMinutes(defaults::kClockMinutes),
      clockSeconds(defaults::kClockSeconds) {
    // The default drives sit on one controller with consecutive sequence numbers: target 2 gets
    // kSequenceNumberBase + 2.
    for (uint8_t target = 0; target < defaults::kDriveCount; ++target) {
        drives[{defaults::kDriveController, target}] =
            static_cast<uint16_t>(defaults::kSequenceNumberBase + target);
    }
}

// An unknown drive is answered with nullopt, not 0, because a scenario may give a drive the
// sequence number 0.
std::optional<uint16_t> Scenario::sequenceNumberOf(uint32_t ctrlId, uint8_t targetId) const {
    auto found = drives.find({ctrlId, targetId});
    if (found == drives.end()) {
        return std::nullopt;
    }
    return found->second;
}

// A command without an entry gets 0. The lookup uses find because operator[] would add an entry,
// which a const method cannot do.
int32_t Scenario::resultOf(CommandId id) const {
    auto found = results.find(commandKey(id));
    return found == results.end() ? 0 : found->second;
}

uint32_t Scenario::delayOf(CommandId id) const {
    auto found = delays.find(commandKey(id));
    return found == delays.end() ? 0 : found->second;
}

namespace {

std::string_view trimmed(std::string_view s) {
    // '\r' counts as blank so that lines ending in "\r\n", which are split at '\n' alone, parse
    // like the others.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal or 0x hexadecimal, optionally negative, within [min, max].
std::optional<int64_t> parseNumber(std::string_view s, int64_t min, int64_t max) {
    bool negative = false;
    // The sign comes off before the prefix, so "-0x10" gives -16. A bare "0x" is too short to
    // count as a prefix and fails below as a decimal number.
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s.size() > 12) {  // 12 digits reach every value accepted, and no overflow
        return std::nullopt;
    }
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // from_chars stops at the first character that is no digit and still reports success, so "12a"
    // is refused only by the check on end.
    if (error != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    const int64_t value =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// The limit is the largest value of T, so 300 for a uint8_t is refused instead of wrapping to 44.
// T can be at most 32 bits wide: the maximum of uint64_t would become -1 as an int64_t and refuse
// every number.
template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
    auto value = parseNumber(s, 0, std::numeric_limits<T>::max());
    if (!value) {
        return false;
    }
    out = static_cast<T>(*value);
    return true;
}

// A result code: any i32, or a 32-bit pattern such as 0xF0000001.
bool parseCode(std::string_view s, int32_t& out) {
    auto value =
        parseNumber(s, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max());
    if (!value) {
        return false;
    }
    // Going through uint32_t keeps the bit pattern: 0xF0000001 is read as 4026531841 and stored as
    // -268435455, while -1 stays -1.
    out = static_cast<int32_t>(static_cast<uint32_t>(*value));
    return true;
}

bool parseFlag(std::string_view s, bool& out) {
    uint8_t value = 0;
    if (!parseUnsigned(s, value) || value > 1) {
        return false;
    }
    out = value == 1;
    return true;
}

// Empty pieces are kept, so "a..b" gives three parts and an empty text gives one; the result is
// never empty. The parts are views into s, whose characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(at + 1);
    }
}

// "<cmdType>.<cmd>" of a result. or delay. key; the control family is not steerable.
bool parseCommandId(std::string_view cmdType, std::string_view cmd, CommandId& out) {
    return parseUnsigned(cmdType, out.cmdType) && parseUnsigned(cmd, out.cmd) &&
           out.cmdType != kControlCmdType;
}

// Remembers across lines whether a drive has been given, so one applier must serve a whole text
// and no more than one.
class LineApplier {
  public:
    explicit LineApplier(Scenario& scenario) : s_(scenario) {}

    bool apply(std::string_view key, std::string_view value) {
        // The number of parts is settled first, which keeps the indexes into k in range. An
        // unknown key answers false and so makes its line bad.
        const std::vector<std::string_view> k = split(key, '.');
        if (k.size() == 1) {
            if (k[0] == "controllers") {
                return parseUnsigned(value, s_.controllers);
            }
            if (k[0] == "clock") {
                return parseClock(value);
            }
            if (k[0] == "record") {
                return parseFlag(value, s_.record);
            }
            return false;
        }
        if (k.size() == 2) {
            if (k[0] == "version" && k[1] == "first") {
                return takeText(value, kVersionFirstFieldSize, s_.versionFirst);
            }
            if (k[0] == "version" && k[1] == "second") {
                return takeText(value, kVersionSecondFieldSize, s_.versionSecond);
            }
            if (k[0] == "ctrltime" && k[1] == "write") {
                return parseFlag(value, s_.ctrlTimeWrite);
            }
            if (k[0] == "result") {
                return namedResult(k[1], value);
            }
            return false;
        }
        if (k.size() == 3) {
            if (k[0] == "result" || k[0] == "delay") {
                CommandId id{};
                if (!parseCommandId(k[1], k[2], id)) {
                    return false;
                }
                if (k[0] == "result") {
                    // operator[] creates the entry before the value is parsed. A refused value
                    // would leave a 0 there, but parseScenario then drops the whole scenario. The
                    // line "result.3.5 = 7" stores 7 under key 3 * 256 + 5 = 773.
                    return parseCode(value, s_.results[Scenario::commandKey(id)]);
                }
                return parseUnsigned(value, s_.delays[Scenario::commandKey(id)]);
            }
            if (k[0] == "ld") {
                return drive(k[1], k[2], value);
            }
        }
        return false;
    }

  private:
    static bool takeText(std::string_view value, size_t limit, std::string& out) {
        // A text exactly as long as its field is accepted; a longer one is refused, not cut.
        if (value.size() > limit) {
            return false;
        }
        out = value;
        return true;
    }

    bool parseClock(std::string_view value) {
        const std::vector<std::string_view> parts = split(value, ':');
        return parts.size() == 3 && parseUnsigned(trimmed(parts[0]), s_.clockHours) &&
               parseUnsigned(trimmed(parts[1]), s_.clockMinutes) &&
               parseUnsigned(trimmed(parts[2]), s_.clockSeconds);
    }

    bool namedResult(std::string_view name, std::string_view value) {
        if (name == "ctrltime") {
            return parseCode(value, s_.ctrlTimeResult);
        }
        if (name == "snapshot") {
            // Parsed into a local first, so that snapshotResult is set only by a valid code. A
            // given 0 stays distinct from no code at all.
            int32_t code = 0;
            if (!parseCode(value, code)) {
                return false;
            }
            s_.snapshotResult = code;
            return true;
        }
        // The library's own commands, by name: aliases of result.0.<cmd>.
        static constexpr std::pair<std::string_view, CommandId> kNamed[] = {
            {"init", kCmdInitialise},
            {"register", kCmdRegisterEvents},
            {"version", kCmdVersion},
            {"shutdown", kCmdShutdown},
        };
        // These names write to the same map entries as the numeric keys, so of two lines for one
        // command the later counts.
        for (const auto& [n, id] : kNamed) {
            if (name == n) {
                return parseCode(value, s_.results[Scenario::commandKey(id)]);
            }
        }
        return false;
    }

    bool drive(std::string_view ctrl, std::string_view target, std::string_view value) {
        uint32_t ctrlId = 0;
        uint8_t targetId = 0;
        uint16_t sequenceNumber = 0;
        // All three numbers must be valid before the table is touched, or a bad line would already
        // have cleared the defaults.
        if (!parseUnsigned(ctrl, ctrlId) || !parseUnsigned(target, targetId) ||
            !parseUnsigned(value, sequenceNumber)) {
            return false;
        }
        if (!drivesGiven_) {
            s_.drives.clear();  // the first drive given replaces the default table
            drivesGiven_ = true;
        }
        s_.drives[{ctrlId, targetId}] = sequenceNumber;
        return true;
    }

    Scenario& s_;
    bool drivesGiven_ = false;
};

}  // namespace

std::optional<Scenario> parseScenario(std::string_view text, size_t* badLine) {
    Scenario scenario;
    LineApplier applier(scenario);
    size_t number = 0;
    for (std::string_view line : split(text, '\n')) {
        ++number;
        // A '#' starts a comment anywhere in the line, so no value can contain one. Without a '#',
        // find answers npos and substr keeps the whole line.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        // Only the first '=' separates, so a version text may contain more of them. An empty value
        // is passed on: a text key takes it, a numeric key refuses it.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos ||
            !applier.apply(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)))) {
            if (badLine != nullptr) {
                *badLine = number;
            }
            return std::nullopt;
        }
    }
    return scenario;
}

std::optional<Scenario> loadScenarioFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        return std::nullopt;
    }
    // An empty file is valid and gives the defaults.
    return parseScenario(text);
}

}  // namespace quarndex::simulator
