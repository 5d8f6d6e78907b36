// The field tables of the Java developer's guide (docs/java.md) and of the simulator's guide
// (docs/simulator.md) against the layouts the plug-in and the simulator are built from.
//
// Each table follows a line "<!-- record: NAME -->" and has the columns offset, size, type,
// field, meaning. Its rows must tile the record from its first offset without gap or overlap,
// every named field must sit at the offset and have the size of its constant, every field the
// layout names must be in the table, and the fixed rows must end where the record does. A row
// whose size is a word (the data area, the transfer buffer) may only come last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records/records.h"
#include "simulator/simulator.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

// An offset counts from the start of the block the guide's table describes, not from the table's
// first row, so a table may well begin at an offset other than 0.
struct Field {
    size_t offset;
    size_t size;
};

// What one table must satisfy. When tail is set, end is also the offset at which that variable row
// must start. Without a tail, the last fixed row has to finish exactly at end.
struct Layout {
    std::map<std::string, Field> fields;  // by the name in the table's field column
    size_t start;                         // the first row's offset
    size_t end;                           // where the fixed rows end
    std::optional<std::string> tail;      // the name of a last row of variable size
};

// The cells stay text because a size may be a word. expectMatches turns them into numbers, and the
// type and meaning columns are not kept.
struct Row {
    std::string offset;
    std::string size;
    std::string field;
};

struct Table {
    std::string name;
    std::vector<Row> rows;
};

// Strips spaces only, so a tab or carriage return stays in the cell and makes a comparison fail.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    // A blank cell has no first character to start from, and substr would throw on npos.
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The length test keeps a lone backtick, which is both front and back of its text, from being
// taken for a pair.
std::string unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// "| 0 | 4 |" gives {"0", "4"}: nothing follows the closing '|', so getline adds no empty cell
// after it. The line must not be empty, because substr(1) would throw.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> result;
    std::stringstream stream(line.substr(1));  // past the leading '|'
    std::string cell;
    while (std::getline(stream, cell, '|')) {
        result.push_back(trimmed(cell));
    }
    return result;
}

// Looks for a marker at the start of a line, then reads the header row, the separator and the rows
// up to the first line that does not begin with '|'. That ending line is consumed as well, so a
// marker needs some other line between it and the table before.
std::vector<Table> tablesOf(const std::string& markdown) {
    std::vector<Table> tables;
    std::stringstream stream(markdown);
    std::string line;
    const std::string marker = "<!-- record: ";
    while (std::getline(stream, line)) {
        // Searching backwards from position 0 can only match there, which makes this a prefix
        // test.
        if (line.rfind(marker, 0) != 0) {
            continue;
        }
        // The name ends at the next space. In "<!-- record: hostInfo -->" the marker takes 13
        // characters and the next space is at 21, which leaves the 8 characters of hostInfo.
        Table table{line.substr(marker.size(), line.find(' ', marker.size()) - marker.size()), {}};
        std::getline(stream, line);
        // A non-fatal check, as gtest's ASSERT macros need a function that returns void and this
        // one returns the tables.
        EXPECT_EQ(cells(line),
                  (std::vector<std::string>{"offset", "size", "type", "field", "meaning"}))
            << table.name << ": the header row";
        std::getline(stream, line);  // |---|
        while (std::getline(stream, line) && !line.empty() && line[0] == '|') {
            const std::vector<std::string> row = cells(line);
            EXPECT_EQ(row.size(), 5u) << table.name << ": " << line;
            // A row with the wrong number of cells is reported and left out, since indexing it
            // could run past its end. The tiling check may then report a gap where it stood.
            if (row.size() == 5) {
                table.rows.push_back({row[0], unquoted(row[1]), unquoted(row[3])});
            }
        }
        tables.push_back(table);
    }
    return tables;
}

// Accepts plain decimal digits. "36" gives 36, while a word or "-1" gives nullopt, which
// expectMatches reads as a variable size when it stands in the size column.
std::optional<size_t> numberOf(const std::string& text) {
    // The empty test is needed because all_of is true for an empty range and stoul would throw on
    // the empty text.
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    return std::stoul(text);
}

// Checks one table against its layout; every failure names the table and the row.
void expectMatches(const Table& table, const Layout& layout) {
    ASSERT_FALSE(table.rows.empty()) << table.name;
    // The offset at which the next row has to begin. After a row at offset 8 with size 4 it is 12.
    size_t next = layout.start;
    std::map<std::string, int> seen;
    for (size_t i = 0; i < table.rows.size(); ++i) {
        const Row& row = table.rows[i];
        const std::string where = table.name + ", row " + row.field;
        const std::optional<size_t> offset = numberOf(row.offset);
        ASSERT_TRUE(offset) << where << ": offset " << row.offset;
        EXPECT_EQ(*offset, next) << where << ": a gap or an overlap before it";
        const std::optional<size_t> size = numberOf(row.size);
        // A size that is not a number marks the variable row. It does not advance next; its own
        // offset is compared with the layout's end instead.
        if (!size) {
            EXPECT_EQ(i + 1, table.rows.size()) << where << ": only the last row may be variable";
            // An empty optional equals no string, so a variable row in a layout without a tail
            // fails here.
            EXPECT_EQ(layout.tail, row.field) << where << ": variable size " << row.size;
            EXPECT_EQ(*offset, layout.end) << where;
            ++seen[row.field];
            continue;
        }
        // Counted from the row's own offset rather than from the expected one, so a single
        // misplaced row does not make every later row fail too.
        next = *offset + *size;
        if (row.field.front() == '(') {
            EXPECT_FALSE(layout.fields.contains(row.field)) << where;
            continue;  // reserved or the library's own bytes: held only by the tiling
        }
        ++seen[row.field];
        const auto known = layout.fields.find(row.field);
        // Fatal, because the iterator is dereferenced just below. Only this table is given up; the
        // caller goes on with the next.
        ASSERT_NE(known, layout.fields.end()) << where << ": no such field in the layout";
        EXPECT_EQ(*offset, known->second.offset) << where << ": offset";
        EXPECT_EQ(*size, known->second.size) << where << ": size";
    }
    // Once the tail row was seen, its offset has already been compared with end. This covers
    // layouts without a tail and tables that lack the tail row.
    if (!layout.tail || seen.count(*layout.tail) == 0) {
        EXPECT_EQ(next, layout.end) << table.name << ": the rows end at " << next;
    }
    // Looking up a name that had no row inserts 0, so a missing field fails here just as one
    // listed twice does.
    for (const auto& [name, field] : layout.fields) {
        EXPECT_EQ(seen[name], 1) << table.name << ": field " << name << " rows";
    }
    if (layout.tail) {
        EXPECT_EQ(seen[*layout.tail], 1) << table.name << ": " << *layout.tail << " rows";
    }
}

constexpr size_t kU8 = 1, kU16 = 2, kU32 = 4;

// Built from the same constants the code uses, so changing one without its guide table fails the
// test. The keys must equal the names in the page's markers.
std::map<std::string, Layout> guideLayouts() {
    using namespace commandBuffer;
    // The frame's constants are relative to the frame, but the guide counts from the start of the
    // array, so each frame field is shifted by this amount.
    const size_t frame = dcmdFrame::kArrayFrame;
    // Each value lists the fields, the start, the end and the tail, where {} stands for no tail.
    // Fields of a nested block add that block's offset, as kPacket + packet::kCtrlId does.
    return {
        {"commandArray",
         {{{"resultWord", {kResultWord, kU32}},
           {"cmdType", {kCmdType, kU8}},
           {"cmd", {kCmd, kU8}},
           {"cmdParam", {kPacket + packet::kCmdParam, kU8}},
           {"ctrlId", {kPacket + packet::kCtrlId, kU32}},
           {"targetId", {kPacket + packet::kTargetId, kU8}},
           {"aenRegistration", {kAenRegistration, kU32}},
           {"dataSize", {kDataSize, kU32}},
           {"pData", {kPData, kU32}}},
          0,
          kData,
          "data area"}},
        {"aenBlock", {{{"aenCallback", {aenBlock::kAenCallback, kU32}}}, 0, aenBlock::kSize, {}}},
        {"dcmdFrame",
         {{{"xferLength", {frame + dcmdFrame::kXferLength, kU32}},
           {"opcode", {frame + dcmdFrame::kOpcode, kU32}},
           {"xferFlags", {frame + dcmdFrame::kXferFlags, kU8}},
           {"mbox", {frame + dcmdFrame::kMbox, dcmdFrame::kMboxSize}},
           {"pXferData", {frame + dcmdFrame::kPXferData, kU32}}},
          frame,
          dcmdFrame::kArrayXferData,
          "transfer buffer"}},
        {"hostInfo",
         {{{"osText", {kData + hostInfo::kOsText, hostInfo::kOsTextSize}},
           {"processorText", {kData + hostInfo::kProcessorText, hostInfo::kProcessorTextSize}},
           {"memoryText", {kData + hostInfo::kMemoryText, hostInfo::kMemoryTextSize}}},
          kData,
          hostInfo::kArrayLength,
          {}}},
        {"snapshotRequest",
         {{{"marker", {0, kU8}},
           {"targetIds", {snapshotRequest::kTargetIds, snapshotRequest::kTargetIdCount}},
           {"targetCount", {snapshotRequest::kTargetCount, kU16}},
           {"ctrlId", {snapshotRequest::kCtrlId, kU32}}},
          0,
          snapshotRequest::kSize,
          {}}},
        {"snapshotEntry",
         {{{"targetId", {snapshotEntry::kTargetId, kU8}},
           {"sequenceNumber", {snapshotEntry::kSequenceNumber, kU16}},
           {"snapshotName", {snapshotEntry::kSnapshotName, snapshotEntry::kSnapshotNameSize}}},
          0,
          snapshotEntry::kSize,
          {}}},
        {"eventRecord",
         {{{"eventId", {eventRecord::kEventId, kU32}},
           {"categoryBits", {eventRecord::kCategoryBits, kU16}}},
          0,
          eventRecord::kLoggedSize,
          {}}},
    };
}

// The local alias makes eventRecord mean the simulator's constants throughout this function;
// guideLayouts uses the same name without it.
std::map<std::string, Layout> simulatorLayouts() {
    using namespace simulator;
    namespace eventRecord = simulator::eventRecord;
    return {
        {"simulatorEventRecord",
         {{{"threadIndex", {eventRecord::kThreadIndex, kU32}},
           {"sequence", {eventRecord::kSequence, kU32}},
           {"serial", {eventRecord::kSerial, kU32}},
           {"eventId", {eventRecord::kEventId, kU32}},
           {"categoryBits", {eventRecord::kCategoryBits, kU16}}},
          0,
          eventRecord::kPattern,
          "pattern"}},
        {"raiseEvents",
         {{{"threadCount", {raiseEvents::kThreadCount, kU32}},
           {"eventsPerThread", {raiseEvents::kEventsPerThread, kU32}},
           {"eventLength", {raiseEvents::kEventLength, kU32}},
           {"eventId", {raiseEvents::kEventId, kU32}},
           {"categoryBits", {raiseEvents::kCategoryBits, kU16}},
           {"flags", {raiseEvents::kFlags, kU16}}},
          0,
          raiseEvents::kSize,
          {}}},
        {"eventStatus",
         {{{"raised", {eventStatus::kRaised, kU32}},
           {"returned", {eventStatus::kReturned, kU32}},
           {"returnedOne", {eventStatus::kReturnedOne, kU32}},
           {"activeThreads", {eventStatus::kActiveThreads, kU32}}},
          0,
          eventStatus::kSize,
          {}}},
        {"getRecord",
         {{{"packet", {getRecord::kPacket, packet::kSize}},
           {"dataBytes", {getRecord::kDataBytes, kU32}},
           {"xferBytes", {getRecord::kXferBytes, kU32}}},
          0,
          getRecord::kData,
          "copies"}},
    };
}

// Every table of the page is checked, and every layout has its table.
void expectPageMatches(const char* page, const std::map<std::string, Layout>& layouts) {
    const std::vector<Table> tables =
        tablesOf(testing::readFile(std::string(QX_SOURCE_DIR) + "/" + page));
    std::map<std::string, int> found;
    for (const Table& table : tables) {
        // Counted before the lookup. A mistyped marker therefore fails twice, once as an unknown
        // record and once below as a missing table.
        ++found[table.name];
        const auto layout = layouts.find(table.name);
        if (layout == layouts.end()) {
            ADD_FAILURE() << page << ": a table of no known record, " << table.name;
            continue;
        }
        expectMatches(table, layout->second);
    }
    for (const auto& [name, layout] : layouts) {
        // A count of 0 is a layout without a table and 2 is a table given twice; both fail.
        EXPECT_EQ(found[name], 1) << page << ": tables of " << name;
    }
}

TEST(JavaGuide, EveryFieldTableMatchesTheRecordLayouts) {
    expectPageMatches("docs/java.md", guideLayouts());
}

TEST(SimulatorGuide, EveryFieldTableMatchesTheSimulatorsLayouts) {
    expectPageMatches("docs/simulator.md", simulatorLayouts());
}

}  // namespace
}  // namespace quarndex
