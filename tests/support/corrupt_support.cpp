/*
 * Builds small table files in a scratch folder, keeps them as byte images, and lists named ways to
 * damage a copy of them. The engine makes a fixed-length and a variable-length sample once per
 * process. The damage lists then read headers, chains and pages straight from those bytes to work
 * out the offsets each damage overwrites. A damage therefore fits only a copy of the sample it was
 * computed from: Damaged applies it to such a copy and WriteImage puts the result on disk. Nothing
 * here starts the engine, so it must be running before a sample or list is first asked for.
 */
#include "support/corrupt_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <ostream>

#include "engine/file.h"
#include "engine/le.h"
#include "engine/os.h"
#include "engine/os_seam.h"
#include "engine/record_store.h"
#include "engine/status.h"
#include "engine/table_files.h"
#include "maintenance/buffered_io.h"
#include "support/core_support.h"
#include "support/journal_support.h"

namespace corrupt_support {

using namespace engine;

namespace {

constexpr int32_t RecordLength = 32;
// Enough entries to make both key trees outgrow a single 62-item page, which the inner-page
// damages depend on.
constexpr int SampleRecords = 400;

Bytes ReadIfThere(const std::string& name) { return testing_support::ReadFileBytes(name); }

// The flags keep a missing file apart from an empty one, and WriteImage relies on that difference.
// The table must be closed or abandoned first, because the bytes are read from the files and not
// from the engine's memory.
TableImage Harvest() {
    TableImage image;
    image.Data = ReadIfThere("T.RWZ");
    image.HasIndex = testing_support::FileIsThere("T.IX");
    image.HasJournal = testing_support::FileIsThere("T.DIA");
    if (image.HasIndex) image.Index = ReadIfThere("T.IX");
    if (image.HasJournal) image.Journal = ReadIfThere("T.DIA");
    return image;
}

// Bytes 0 to 3 stay zero, as they are the word that turns into the free-chain link once the slot
// is deleted. Key 2 follows its length byte at offset 4 and key 1 its length byte at offset 10,
// the same places SampleKey reads. The rest is filled with i + b, so that neighbouring records
// differ.
Bytes SampleRecord(int i) {
    Bytes record(RecordLength, 0);
    const std::string k2 = SampleKey2(i), k1 = SampleKey1(i);
    record[4] = static_cast<uint8_t>(k2.size());
    std::copy(k2.begin(), k2.end(), record.begin() + 5);
    record[10] = static_cast<uint8_t>(k1.size());
    std::copy(k1.begin(), k1.end(), record.begin() + 11);
    for (size_t b = 11 + k1.size(); b < record.size(); ++b) record[b] = static_cast<uint8_t>(i + b);
    return record;
}

// Runs `build` in a scratch folder and returns to the current one.
template <typename Build>
void InScratchFolder(Build build) {
    const auto previous = std::filesystem::current_path();
    // The process number keeps test programs running side by side apart. The name is the same for
    // every build in one process, so builds must not be nested: the inner one would delete the
    // outer one's folder.
    const auto scratch = std::filesystem::temp_directory_path() / ("corrupt-sample-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
    build();
    // The old folder is restored before the removal, so that the process is never left standing in
    // a deleted folder.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(scratch);
}

TableHandle* OpenT(bool journal) {
    TableHandle* table = nullptr;
    OpenTable(table, "T", {.UseJournal = journal});
    EXPECT_TRUE(StatusOk) << StatusCode;
    return table;
}

// Adds 400 records with both keys, then deletes 125 of them to leave free slots and free pages
// behind. Deletion by i + 1 relies on the new table numbering its records from 1 in the order they
// are added.
TableImage BuildFixedSample() {
    TableImage image;
    InScratchFolder([&] {
        CreateTable("T", RecordLength, 2, SampleKeys());
        EXPECT_TRUE(StatusOk) << StatusCode;
        TableHandle* table = OpenT(false);
        for (int i = 0; i < SampleRecords; ++i) {
            Bytes record = SampleRecord(i);
            int32_t number = 0;
            AddRecord(*table, number, record);
            AddKey(table, 1, number, SampleKey1(i));
            AddKey(table, 2, number, SampleKey2(i));
            EXPECT_TRUE(StatusOk) << StatusCode;
        }
        for (int i = 0; i < SampleRecords; ++i) {
            // Deletes every i with i % 7 == 3, which scatters 57 holes, and the whole run 150 to
            // 229, which empties neighbouring slots. Twelve numbers fall in both groups, so 57 +
            // 80 - 12 = 125 records go and 275 stay.
            if (i % 7 != 3 && (i < 150 || i >= 230)) continue;
            DeleteKey(table, 1, i + 1, SampleKey1(i));
            DeleteKey(table, 2, i + 1, SampleKey2(i));
            DeleteRecord(table, i + 1);
            EXPECT_TRUE(StatusOk) << StatusCode;
        }
        // Both keys need at least one free page, because the chain damages take the front and back
        // of each key's free chain without testing for an empty list.
        EXPECT_GT(table->Headers[1].FreeCount, 0);
        EXPECT_GT(table->Headers[2].FreeCount, 0);
        CloseTable(table);
        EXPECT_TRUE(StatusOk) << StatusCode;
        image = Harvest();
    });
    return image;
}

// The sample after an AddKey in journal mode stopped before its commit: the journal holds the
// operation's before-images.
TableImage BuildCrashSample(const TableImage& sample) {
    TableImage image;
    InScratchFolder([&] {
        WriteImage(sample);
        TableHandle* table = OpenT(true);
        // From the first truncation on, each one fails, so the journal cannot be cut back and
        // keeps its before-images. The faults are disarmed before the table is abandoned, so that
        // they do not reach later engine calls.
        ArmOsFault({.Call = OsCall::Truncate, .Nth = 1, .FromThenOn = true});
        // The tilde sorts behind the digits and lower-case letters of the sample's key 2 values,
        // so the new key is no duplicate and lands at the right end of the tree. Key 1 is not
        // touched.
        AddKey(table, 2, 9999, "~~~");
        DisarmOsFaults();
        testing_support::AbandonTable(table);
        image = Harvest();
    });
    // A journal of one byte holds just the reserved byte and would give a rollback nothing to
    // restore.
    EXPECT_GT(image.Journal.size(), 1u);
    return image;
}

// Lengths run from 10 to 299 bytes: i = 0 gives 10, i = 1 gives 47 and i = 2 gives 84. A short
// length cuts the fixed record off, a long one pads it with the byte i. The first four bytes stay
// zero in either case, which is how AddVariableDamages recognises a record's first slot.
Bytes VariableSampleRecord(int i) {
    Bytes record = SampleRecord(i);
    record.resize(static_cast<size_t>(10 + (i * 37) % 290), static_cast<uint8_t>(i));
    return record;
}

TableImage BuildVariableSample() {
    TableImage image;
    InScratchFolder([&] {
        CreateTable("T", 40, 0, KeyDefinitions{});
        EXPECT_TRUE(StatusOk) << StatusCode;
        TableHandle* table = OpenT(false);
        std::vector<int32_t> starts;
        for (int i = 0; i < 60; ++i) {
            // The next free number is the start of the coming record only while nothing has been
            // deleted, since a new record then goes to the end of the file. For this reason the
            // deletions wait for a second loop.
            starts.push_back(table->Headers[0].HighestSlot + 1);
            Bytes record = VariableSampleRecord(i);
            WriteVariableRecord(*table, record.data(), static_cast<uint16_t>(record.size()));
            EXPECT_TRUE(StatusOk) << StatusCode;
        }
        // Deletes the chains of records 3, 12, 21 and so on up to 57, seven in all, so that the
        // data file has a free chain for a damage to point into.
        for (size_t i = 3; i < starts.size(); i += 9) {
            DeleteRecordChain(table, starts[i]);
            EXPECT_TRUE(StatusOk) << StatusCode;
        }
        CloseTable(table);
        EXPECT_TRUE(StatusOk) << StatusCode;
        image = Harvest();
    });
    return image;
}

// ---- Geometry of the pristine fixed sample ----

struct KeyGeometry {
    size_t Offset = 0;
    int32_t SlotSize = 0, KeyLength = 0, Root = 0, Highest = 0, FreeHead = -1;
};

// Keys is indexed by key number, so element 0 stays unused. RowSize is the sum of the key page
// sizes, the distance in the index file from one page of a key to its next page.
struct Geometry {
    int32_t SlotSize = 0, Highest = 0, FreeHead = -1;
    size_t RowSize = 0;
    KeyGeometry Keys[3];
};

// Reads the headers straight from the bytes, so it suits only an undamaged image with two keys.
// Slot 0 of the data file and page 0 of each key hold the headers, and the key headers lie one
// page size apart.
Geometry GeometryOf(const TableImage& t) {
    Geometry g;
    g.FreeHead = GetI32(t.Data, 0);
    g.Highest = GetI32(t.Data, 8);
    g.SlotSize = GetI32(t.Data, 12);
    size_t offset = 0;
    for (int k = 1; k <= 2; ++k) {
        KeyGeometry& key = g.Keys[k];
        key.Offset = offset;
        key.FreeHead = GetI32(t.Index, offset);
        key.Highest = GetI32(t.Index, offset + 8);
        key.SlotSize = GetI32(t.Index, offset + 12);
        key.Root = GetI32(t.Index, offset + 16);
        // A page is 6 bytes (item count and left child) plus 62 items of key length + 9 bytes. Key
        // 1's page of 1060 bytes gives 1054 / 62 - 9 = 8, and key 2's page of 812 bytes gives 806
        // / 62 - 9 = 4.
        key.KeyLength = (key.SlotSize - 6) / 62 - 9;
        offset += static_cast<size_t>(key.SlotSize);
    }
    g.RowSize = offset;
    return g;
}

// Pages with the same number lie side by side, one per key. With page sizes 1060 and 812 a row is
// 1872 bytes, so page 3 of key 2 starts at 3 * 1872 + 1060 = 6676.
size_t PageAt(const Geometry& g, int key, int32_t page) {
    return static_cast<size_t>(page) * g.RowSize + g.Keys[key].Offset;
}

// Items count from 1. Each holds the record number at 0, the child page at 4, the key length at 8
// and the key from 9 on. For key 2, item 2 starts 6 + 13 = 19 bytes into its page.
size_t ItemAt(const Geometry& g, int key, int32_t page, int item) {
    return PageAt(g, key, page) + 6 + static_cast<size_t>(item - 1) * static_cast<size_t>(g.Keys[key].KeyLength + 9);
}

// The root's left child is a leaf because the sample's trees have two levels: 275 entries are too
// many for one page of 62 and far too few for a third level.
int32_t FirstLeaf(const TableImage& t, const Geometry& g, int key) {
    return GetI32(t.Index, PageAt(g, key, g.Keys[key].Root) + 2);
}

// The data file's free slots from the head, in chain order.
std::vector<int32_t> DataChain(const TableImage& t, const Geometry& g) {
    std::vector<int32_t> chain;
    // The length bound ends the walk after at most Highest + 1 links, so a chain that ran in a
    // circle could not hang the tests.
    for (int32_t link = g.FreeHead; link != -1 && chain.size() <= static_cast<size_t>(g.Highest);
         link = GetI32(t.Data, static_cast<size_t>(link) * static_cast<size_t>(g.SlotSize)))
        chain.push_back(link);
    return chain;
}

std::vector<int32_t> KeyChain(const TableImage& t, const Geometry& g, int key) {
    std::vector<int32_t> chain;
    for (int32_t link = g.Keys[key].FreeHead; link != -1 && chain.size() <= static_cast<size_t>(g.Keys[key].Highest);
         link = GetI32(t.Index, PageAt(g, key, link)))
        chain.push_back(link);
    return chain;
}

void Truncate(Bytes& file, size_t at) { file.resize(std::min(at, file.size())); }

// Gives the edge values, both neighbours of the original, and the original with its lowest or
// highest byte inverted. For a slot size of 32 the last two are 223 and -16777184. The original
// must lie strictly between the int32 limits, or its neighbours would overflow.
std::vector<int32_t> Int32Values(int32_t original) {
    return {0, -1, 1, original + 1, original - 1, INT32_MAX, INT32_MIN,
            static_cast<int32_t>(static_cast<uint32_t>(original) ^ 0xFFu),
            static_cast<int32_t>(static_cast<uint32_t>(original) ^ 0xFF000000u)};
}

// Spells the sign out to keep the name to letters and digits: -7 becomes minus7. Negating in 64
// bits cannot overflow.
std::string ValueName(int32_t value) {
    if (value == INT32_MAX) return "max";
    if (value == INT32_MIN) return "min";
    return value < 0 ? "minus" + std::to_string(-static_cast<int64_t>(value)) : std::to_string(value);
}

// Overwrites one header field at a time. The last member of each damage names a key whose index is
// still sound, or 0 when none can be relied on: damage to one key's header leaves the other key, 3
// - key, to test with.
void AddHeaderDamages(std::vector<Damage>& out) {
    const TableImage& sample = FixedSample();
    struct Field {
        const char* Name;
        size_t Offset;
    };
    for (Field f : {Field{"FreeHead", 0}, Field{"FreeCount", 4}, Field{"HighestSlot", 8}, Field{"SlotSize", 12},
                    Field{"KeyCount", 16}}) {
        // Another key count changes the index file's layout: no key is known sound then.
        const int sound = f.Offset == 16 ? 0 : 1;
        for (int32_t value : Int32Values(GetI32(sample.Data, f.Offset))) {
            // The closure copies the field and the value, because it runs long after this loop has
            // ended.
            out.push_back({std::string("Data") + f.Name + "_" + ValueName(value),
                           [f, value](TableImage& t) { PutI32(t.Data, f.Offset, value); }, sound});
        }
    }
    for (uint8_t value : {uint8_t{1}, uint8_t{0xFF}})
        out.push_back({"DataInUse_" + std::to_string(value), [value](TableImage& t) { t.Data[20] = value; }, 1});
    // Changes only the low byte of the little-endian key count, so the count becomes exactly this
    // value: the sample's 2 leaves the three upper bytes zero.
    for (uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{101}, uint8_t{255}})
        out.push_back({"DataKeyCountByte_" + std::to_string(value), [value](TableImage& t) { t.Data[16] = value; }, 0});

    const Geometry g = GeometryOf(sample);
    for (int key = 1; key <= 2; ++key) {
        const int other = 3 - key;
        const size_t base = g.Keys[key].Offset;
        const std::string prefix = "Key" + std::to_string(key);
        for (Field f : {Field{"FreeHead", 0}, Field{"FreeCount", 4}, Field{"HighestSlot", 8}, Field{"SlotSize", 12},
                        Field{"RootPage", 16}, Field{"EntryCount", 22}}) {
            for (int32_t value : Int32Values(GetI32(sample.Index, base + f.Offset))) {
                // A page size that moves the next key's column leaves no key sound.
                const int sound = f.Offset == 12 ? 0 : other;
                out.push_back({prefix + f.Name + "_" + ValueName(value),
                               [base, f, value](TableImage& t) { PutI32(t.Index, base + f.Offset, value); }, sound});
            }
        }
        // Byte 20 is the duplicates flag and byte 21 is reserved, which is why the four-byte entry
        // count starts at the uneven offset 22.
        out.push_back({prefix + "AllowDuplicatesToggled", [base](TableImage& t) { t.Index[base + 20] ^= 1; }, other});
        out.push_back({prefix + "Reserved", [base](TableImage& t) { t.Index[base + 21] = 0xFF; }, 0});
        for (uint16_t items : {uint16_t{1}, uint16_t{2}, uint16_t{4}, uint16_t{31}, uint16_t{61}, uint16_t{63},
                               uint16_t{0xFFFF}})
            out.push_back({prefix + "ItemsPerPage_" + std::to_string(items),
                           [base, items](TableImage& t) { PutU16(t.Index, base + 26, items); }, other});
    }
}

void AddTruncations(std::vector<Damage>& out) {
    const TableImage& sample = FixedSample();
    const size_t data = sample.Data.size(), index = sample.Index.size();
    const Geometry g = GeometryOf(sample);
    // The cuts sit on both sides of a boundary: 20 and 21 around the in-use byte, 31 to 33 around
    // the end of the 32-byte header slot. The last two take away one whole record and a single
    // byte.
    for (size_t at : {size_t{0}, size_t{1}, size_t{20}, size_t{21}, size_t{31}, size_t{32}, size_t{33}, data / 2,
                      data - 32, data - 1})
        out.push_back({"DataCutAt_" + std::to_string(at), [at](TableImage& t) { Truncate(t.Data, at); }, 0});
    const size_t key2 = g.Keys[2].Offset;
    // A key header ends with the items-per-page word at bytes 26 and 27, so 27 cuts into it and 28
    // falls just behind it. The cuts around RowSize lie where the header row ends and page 1
    // begins, and 812 is one whole page of key 2.
    for (size_t at : {size_t{0}, size_t{27}, size_t{28}, key2 + 27, g.RowSize - 1, g.RowSize, g.RowSize + 5,
                      index / 2, index - 812, index - 1})
        out.push_back({"IndexCutAt_" + std::to_string(at), [at](TableImage& t) { Truncate(t.Index, at); }, 0});
    out.push_back({"IndexMissing", [](TableImage& t) { t.HasIndex = false; }, 0});
}

void AddChainDamages(std::vector<Damage>& out) {
    const TableImage& sample = FixedSample();
    const Geometry g = GeometryOf(sample);
    const std::vector<int32_t> chain = DataChain(sample, g);
    const size_t slot = static_cast<size_t>(g.SlotSize);
    const int32_t head = chain.front(), last = chain.back();
    // The first word of a free slot is its link to the next one, so overwriting those four bytes
    // redirects the chain from that slot on.
    auto link = [slot](int32_t from, int32_t to) {
        return [slot, from, to](TableImage& t) { PutI32(t.Data, static_cast<size_t>(from) * slot, to); };
    };
    out.push_back({"DataChainCycle", link(last, head), 1});
    out.push_back({"DataChainSelf", link(head, head), 1});
    // Record 1 was made from i = 0, which neither deletion rule matches, so it is live.
    out.push_back({"DataChainCrossLinkedToLiveRecord", link(head, 1), 1});
    // Leads the middle of the chain back to its second slot. The circle leaves the head out, so a
    // check that only watches for a return to the head would not notice it.
    out.push_back({"DataChainCrossLinkedMidway", link(chain[chain.size() / 2], chain[1]), 1});
    out.push_back({"DataChainZero", link(head, 0), 1});
    out.push_back({"DataChainBeyond", link(head, g.Highest + 5), 1});
    // Only -1 ends a chain. Any other negative number is a link that points nowhere.
    out.push_back({"DataChainNegative", link(head, -5), 1});

    for (int key = 1; key <= 2; ++key) {
        const std::vector<int32_t> pages = KeyChain(sample, g, key);
        const std::string prefix = "Key" + std::to_string(key) + "Chain";
        const int other = 3 - key;
        auto pageLink = [g, key](int32_t from, int32_t to) {
            return [g, key, from, to](TableImage& t) { PutI32(t.Index, PageAt(g, key, from), to); };
        };
        out.push_back({prefix + "Cycle", pageLink(pages.back(), pages.front()), other});
        out.push_back({prefix + "Self", pageLink(pages.front(), pages.front()), other});
        out.push_back({prefix + "CrossLinkedToRoot", pageLink(pages.front(), g.Keys[key].Root), other});
        out.push_back({prefix + "Zero", pageLink(pages.front(), 0), other});
        const int32_t root = g.Keys[key].Root;
        const size_t headerAt = g.Keys[key].Offset;
        out.push_back({prefix + "HeadIsTheRoot", [headerAt, root](TableImage& t) { PutI32(t.Index, headerAt, root); },
                       other});
        // A free page as root is the reverse of the case before: the tree starts in the free chain
        // instead of the chain starting in the tree.
        const int32_t freePage = pages.front();
        out.push_back({"Key" + std::to_string(key) + "RootIsAFreePage",
                       [headerAt, freePage](TableImage& t) { PutI32(t.Index, headerAt + 16, freePage); }, other});
    }
}

void AddPageDamages(std::vector<Damage>& out) {
    const TableImage& sample = FixedSample();
    const Geometry g = GeometryOf(sample);
    for (int key = 1; key <= 2; ++key) {
        const std::string prefix = "Key" + std::to_string(key);
        const int other = 3 - key;
        const int32_t root = g.Keys[key].Root;
        const int32_t leaf = FirstLeaf(sample, g, key);
        const size_t rootAt = PageAt(g, key, root), leafAt = PageAt(g, key, leaf);
        // Redirects the child of one root item. The child word lies 4 bytes into the item, behind
        // the record number, while a page's left child lies 2 bytes into the page, behind the item
        // count.
        auto child = [g, key, root](int item, int32_t to) {
            return [g, key, root, item, to](TableImage& t) { PutI32(t.Index, ItemAt(g, key, root, item) + 4, to); };
        };
        out.push_back({prefix + "ChildIsItsOwnPage", child(1, root), other});
        out.push_back({prefix + "LeftChildIsItsOwnPage", [rootAt, root](TableImage& t) { PutI32(t.Index, rootAt + 2, root); },
                       other});
        // A leaf has no children, so its left child is 0. Pointing it at the root makes the leaf
        // look like an inner page and closes a circle over two levels.
        out.push_back({prefix + "LeafPointsBackToTheRoot",
                       [leafAt, root](TableImage& t) { PutI32(t.Index, leafAt + 2, root); }, other});
        out.push_back({prefix + "InnerChildZero", child(1, 0), other});
        out.push_back({prefix + "ChildBeyondHighestSlot", child(1, g.Keys[key].Highest + 1), other});
        out.push_back({prefix + "ChildNegative", child(1, -7), other});
        const int32_t second = GetI32(sample.Index, ItemAt(g, key, root, 1) + 4);
        // Item 2 gets the child of item 1, so one page is reached twice. The root has enough items
        // for this: four full leaves and three root items hold 4 * 62 + 3 = 251 entries, fewer
        // than the 275 there are.
        out.push_back({prefix + "PageWithTwoParents", child(2, second), other});
        for (uint16_t count : {uint16_t{0}, uint16_t{63}, uint16_t{1000}, uint16_t{0xFFFF}})
            out.push_back({prefix + "RootItemCount_" + std::to_string(count),
                           [rootAt, count](TableImage& t) { PutU16(t.Index, rootAt, count); }, other});
        // A count of 62 is within the page's limit, but in a leaf that is not full it takes in
        // whatever bytes lie behind the last real item.
        for (uint16_t count : {uint16_t{0}, uint16_t{62}, uint16_t{63}})
            out.push_back({prefix + "LeafItemCount_" + std::to_string(count),
                           [leafAt, count](TableImage& t) { PutU16(t.Index, leafAt, count); }, other});
        // Length 9 is one more than key 1 allows and also too long for key 2, whose limit is 4.
        for (uint8_t length : {uint8_t{9}, uint8_t{200}})
            out.push_back({prefix + "ItemKeyLength_" + std::to_string(length),
                           [g, key, leaf, length](TableImage& t) { t.Index[ItemAt(g, key, leaf, 1) + 8] = length; }, other});
        const size_t itemSize = static_cast<size_t>(g.Keys[key].KeyLength + 9);
        // Swaps the first two items of the leaf whole, with record number, child and key, so that
        // each item stays intact and only their order is wrong.
        out.push_back({prefix + "ItemsOutOfOrder", [g, key, leaf, itemSize](TableImage& t) {
                           auto a = t.Index.begin() + static_cast<ptrdiff_t>(ItemAt(g, key, leaf, 1));
                           std::swap_ranges(a, a + static_cast<ptrdiff_t>(itemSize), a + static_cast<ptrdiff_t>(itemSize));
                       }, other});
    }
}

void AddJournalDamages(std::vector<Damage>& out) {
    using testing_support::DataImage;
    using testing_support::HeaderRecord;
    using testing_support::Journal;
    using testing_support::KeyImage;
    using testing_support::PageRecord;
    const TableImage& sample = FixedSample();
    const Geometry g = GeometryOf(sample);
    // Sets the flag along with the bytes, because WriteImage writes a journal only when HasJournal
    // is set. An empty journal file is thus still a file.
    auto with = [](Bytes journal) {
        return [journal](TableImage& t) {
            t.Journal = journal;
            t.HasJournal = true;
        };
    };
    // The images repeat the sample's own header values, so that each case below is wrong in just
    // the one thing its name tells.
    const Bytes data = DataImage(g.FreeHead, GetI32(sample.Data, 4), g.Highest, g.SlotSize, 2);
    const Bytes key1 = KeyImage(g.Keys[1].FreeHead, GetI32(sample.Index, 4), g.Keys[1].Highest, g.Keys[1].SlotSize,
                                g.Keys[1].Root, 1, GetI32(sample.Index, 22));
    const Bytes page = testing_support::DiskPage(31, 0, g.Keys[1].KeyLength, 500);
    // A journal starts with one reserved byte, and a two-byte little-endian record kind follows:
    // 0xE7, 0x03 is 0x03E7, or 999.
    Bytes kind999{0, 0xE7, 0x03};
    out.push_back({"JournalKind999", with(kind999), 0});
    out.push_back({"JournalKindZero", with(Bytes{0, 0, 0, 1, 2, 3}), 0});
    out.push_back({"JournalEmptyFile", with(Bytes{}), 1});
    out.push_back({"JournalReservedByteOnly", with(Bytes{0}), 1});
    out.push_back({"JournalOneByteAfterTheReserved", with(Bytes{0, 7}), 1});
    out.push_back({"JournalEndMarkerWrongLength", with(Bytes{0, 0xD0, 0x07, 0, 0, 0}), 1});
    // A table with two keys has header entries 0 for the data file and 1 and 2 for the keys, so 5
    // names none of them.
    out.push_back({"JournalHeaderForEntry5", with(Journal({HeaderRecord(5, data, -2)})), 0});
    Bytes wrongSize = data;
    PutI32(wrongSize, 12, 33);
    out.push_back({"JournalHeaderWrongSlotSize", with(Journal({HeaderRecord(0, wrongSize, -2)})), 0});
    Bytes beyond = data;
    PutI32(beyond, 8, g.Highest + 1000);
    out.push_back({"JournalHeaderHighestBeyondTheFile", with(Journal({HeaderRecord(0, beyond, -2)})), 0});
    out.push_back({"JournalHeaderRelinkOutOfRange", with(Journal({HeaderRecord(0, data, g.Highest + 9)})), 0});
    out.push_back({"JournalKeyHeaderRootBeyond", with(Journal({HeaderRecord(1, [&] {
                       Bytes k = key1;
                       PutI32(k, 16, g.Keys[1].Highest + 1);
                       return k;
                   }(), -2)})), 0});
    out.push_back({"JournalPageForKey0", with(Journal({PageRecord(0, page, 1)})), 0});
    out.push_back({"JournalPageForKey3", with(Journal({PageRecord(3, page, 1)})), 0});
    out.push_back({"JournalPageNumber0", with(Journal({PageRecord(1, page, 0)})), 0});
    out.push_back({"JournalPageNumberHuge", with(Journal({PageRecord(1, page, 1 << 30)})), 0});
    // The only record loses its last 5 bytes, so the journal holds no complete record at all.
    Bytes torn = Journal({PageRecord(1, page, 1)});
    torn.resize(torn.size() - 5);
    out.push_back({"JournalPageTorn", with(torn), 1});
    Bytes tooMany = testing_support::DiskPage(62, 0, g.Keys[2].KeyLength, 700);
    out.push_back({"JournalPageOverfullForItsKey", with(Journal({PageRecord(2, tooMany, 1)})), 0});

    const TableImage crash = BuildCrashSample(sample);
    // The whole image is replaced and not just the journal, because the before-images belong to
    // the data and index files as the stopped operation left them. Key 1 stays sound, since the
    // operation worked on key 2.
    out.push_back({"JournalOfAStoppedAddKey", [crash](TableImage& t) { t = crash; }, 1});
    out.push_back({"JournalOfAStoppedAddKeyTorn", [crash](TableImage& t) {
                       t = crash;
                       t.Journal.resize(t.Journal.size() - 3);
                   }, 0});
    out.push_back({"JournalOfAStoppedAddKeyKindDamaged", [crash](TableImage& t) {
                       t = crash;
                       PutU16(t.Journal, 1, 999);
                   }, 0});
}

// Variable sample: the chain of the first live record and one further on.
void AddVariableDamages(std::vector<Damage>& out) {
    // A slot of this sample is 40 bytes: the byte count of its part of the record lies at 34 and
    // the number of the chain's next slot at 36, with 0 in the last slot.
    const TableImage& sample = VariableSample();
    const size_t slot = 40;
    const int32_t highest = GetI32(sample.Data, 8);
    // Record starts: slots whose first word is 0; a chain's slots follow its start.
    std::vector<int32_t> starts;
    for (int32_t s = 1; s <= highest; ++s)
        if (GetI32(sample.Data, static_cast<size_t>(s) * slot) == 0) starts.push_back(s);
    // A start whose chain has at least three slots.
    int32_t longStart = starts.front();
    // Looking at s + 1 for the second slot works because each record was written in one run at the
    // end of the file. Such a chain exists: the record of 84 bytes cannot fit into two slots,
    // which have at most 34 bytes each before the count word.
    for (int32_t s : starts)
        if (GetI32(sample.Data, static_cast<size_t>(s) * slot + 36) != 0 &&
            GetI32(sample.Data, static_cast<size_t>(s + 1) * slot + 36) != 0) {
            longStart = s;
            break;
        }
    auto next = [slot](int32_t of, int32_t to) {
        return [slot, of, to](TableImage& t) { PutI32(t.Data, static_cast<size_t>(of) * slot + 36, to); };
    };
    auto count = [slot](int32_t of, uint16_t n) {
        return [slot, of, n](TableImage& t) { PutU16(t.Data, static_cast<size_t>(of) * slot + 34, n); };
    };
    out.push_back({"ChainNextIsItself", next(longStart, longStart), 0});
    out.push_back({"ChainLaterSlotPointsBack", next(longStart + 1, longStart), 0});
    out.push_back({"ChainNextIsTheHeader", next(longStart, 0 + 0), 0});
    out.push_back({"ChainNextBeyondTheFile", next(longStart, highest + 50), 0});
    out.push_back({"ChainNextNegative", next(longStart, -3), 0});
    // Only 34 bytes lie in front of the count word, so 35 is the first count that must run into
    // it.
    out.push_back({"ChainCountAboveTheArea", count(longStart, 35), 0});
    out.push_back({"ChainCountMaximum", count(longStart, 0xFFFF), 0});
    out.push_back({"ChainEmptyFirstSlot", [=](TableImage& t) {
                       count(longStart, 0)(t);
                       next(longStart, 0)(t);
                   }, 0});
    // The first word of the file is the free head, which is a real slot because seven chains were
    // deleted.
    out.push_back({"ChainIntoAFreeSlot", next(longStart, GetI32(sample.Data, 0)), 0});
    out.push_back({"ChainLongCycle", [=](TableImage& t) {
                       // Every later slot of the file links to the next, the last back to the second.
                       for (int32_t s = longStart; s <= highest; ++s) {
                           // A first word other than 0 marks a slot as a continuation. The start
                           // itself keeps its zero and remains the beginning of a record.
                           if (s > longStart) t.Data[static_cast<size_t>(s) * slot] = 1;
                           PutU16(t.Data, static_cast<size_t>(s) * slot + 34, 33);
                           PutI32(t.Data, static_cast<size_t>(s) * slot + 36, s < highest ? s + 1 : longStart + 1);
                       }
                   }, 0});
    // The cut falls 10 bytes into the second slot, so the first slot is whole and its link leads
    // to a slot that is only partly there.
    out.push_back({"ChainCutInTheMiddle", [=](TableImage& t) { Truncate(t.Data, static_cast<size_t>(longStart + 1) * slot + 10); },
                   0});
    out.push_back({"VariableHeaderHighestSlotLow", [](TableImage& t) { PutI32(t.Data, 8, 3); }, 0});
}

}  // namespace

// Element 0 is key 1, of length 8 with duplicates allowed, and element 1 is key 2, of length 4
// without. The limits in SampleKey must agree with these lengths.
KeyDefinitions SampleKeys() {
    KeyDefinitions keys{};
    keys[0] = {8, 1};
    keys[1] = {4, 0};
    return keys;
}

// Takes a key out of a record's bytes. The stored length is cut to the key's limit, so a damaged
// length byte of 200 still reads no more than 8 or 4 characters. For any other key number the key
// is left as it was.
void SampleKey(const uint8_t* record, uint16_t keyNumber, KeyString& key) {
    const size_t at = keyNumber == 1 ? 10 : 4;
    const size_t limit = keyNumber == 1 ? 8 : 4;
    if (keyNumber != 1 && keyNumber != 2) return;
    const size_t length = std::min<size_t>(record[at], limit);
    key.Assign(std::string_view(reinterpret_cast<const char*>(record + at + 1), length));
}

// Yields 53 different keys, n1000 to n1364 in steps of 7, so 400 records give each key seven or
// eight times: i = 0 and i = 53 both give n1000.
std::string SampleKey1(int i) { return "n" + std::to_string(i % 53 * 7 + 1000); }

// Writes i + 1 in base 36 with the lowest digit first, so every record has its own key while
// neighbours in number are spread over the tree. i = 35 gives 01, and i = 399 gives 4b because 400
// = 11 * 36 + 4.
std::string SampleKey2(int i) {
    std::string key;
    for (int n = i + 1; n > 0; n /= 36) key.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    return key;
}

// Built on the first call and shared from then on. That first call changes the process's current
// folder for a while, so no other thread should be using relative file names.
const TableImage& FixedSample() {
    static const TableImage sample = BuildFixedSample();
    return sample;
}

const TableImage& VariableSample() {
    static const TableImage sample = BuildVariableSample();
    return sample;
}

// Old files of the table are removed first, so that a journal or index from an earlier case cannot
// join an image that has none. Removing a name that does not exist is no error.
void WriteImage(const TableImage& image) {
    for (const char* name : {"T.RWZ", "T.IX", "T.DIA", "T.SAV", "T.MSG"}) std::filesystem::remove(name);
    testing_support::WriteFileBytes("T.RWZ", image.Data);
    if (image.HasIndex) testing_support::WriteFileBytes("T.IX", image.Index);
    if (image.HasJournal) testing_support::WriteFileBytes("T.DIA", image.Journal);
}

// The list is built once, and the closures in it carry offsets computed from FixedSample. Changing
// the sample's records, keys or deletions moves these offsets and can break what a damage relies
// on.
const std::vector<Damage>& FixedDamages() {
    static const std::vector<Damage> damages = [] {
        std::vector<Damage> out;
        AddHeaderDamages(out);
        AddTruncations(out);
        AddChainDamages(out);
        AddPageDamages(out);
        AddJournalDamages(out);
        return out;
    }();
    return damages;
}

const std::vector<Damage>& VariableDamages() {
    static const std::vector<Damage> damages = [] {
        std::vector<Damage> out;
        AddVariableDamages(out);
        return out;
    }();
    return damages;
}

// GoogleTest finds this function by the argument's namespace and prints the damage's name in place
// of raw bytes.
void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.Name; }

// Works on a copy, because the samples are shared by every test in the process.
TableImage Damaged(const TableImage& sample, const Damage& damage) {
    TableImage image = sample;
    damage.Apply(image);
    return image;
}

::testing::AssertionResult Coded(const char* operation) {
    // Holds both ways: success must come with code 0, and failure with a code other than 0.
    if (engine::StatusOk != (engine::StatusCode == 0))
        return ::testing::AssertionFailure() << operation << " left StatusOk " << engine::StatusOk << " with code "
                                             << engine::StatusCode;
    // Damage is never reported bare: the number alone cannot tell which check refused the file.
    if (engine::StatusCode == engine::CodeDamagedTable && engine::DamageReason == nullptr)
        return ::testing::AssertionFailure() << operation << " failed with 10190 without a reason";
    // Passing means only that the status is consistent. The operation may still have failed, which
    // is a valid outcome on a damaged table.
    return ::testing::AssertionSuccess();
}

}  // namespace corrupt_support
