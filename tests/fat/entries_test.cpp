// Directory entries from byte arrays: names, the entry tests, and folder
// loading over small volumes built in memory.
#include <gtest/gtest.h>

#include "fat/fat_entries.h"
#include "fat/fat_test_util.h"
#include "platform/text.h"
#include "common/fixtures.h"

#include <fstream>
#include <set>

namespace tavrin::test {
namespace {

// ---------------------------------------------------------------- names

// An 8.3 name is its base and extension without padding, the case bits
// applied; the stored image keeps every byte.
TEST(FatEntryNames, ShortNamesAreTheNameTheEntryStandsFor) {
  // Each case gives the 11-byte name as MakeEntry takes it, the case bits for byte 12, whether to
  // mark it deleted, the name shown, and the stored 8.3 form with its padding and dot.
  struct Case {
    const char* name11;
    uint8_t caseBits;
    bool deleted;
    const char* shown;
    const char* stored;
  };
  // Case bit 0x08 lowers the base and 0x10 the extension, as the README rows show. A deleted entry
  // shows '#' for its first character, while the rest still follows the case bits.
  const Case cases[] = {
      {"WINDOWS", 0, false, "WINDOWS", "WINDOWS .   "},
      {"CONTRACT", 0, false, "CONTRACT", "CONTRACT.   "},
      {"MUSIC   H", 0, false, "MUSIC.H", "MUSIC   .H  "},
      {"README  TXT", 0x08, false, "readme.TXT", "README  .TXT"},
      {"README  TXT", 0x10, false, "README.txt", "README  .TXT"},
      {"README  TXT", 0x18, false, "readme.txt", "README  .TXT"},
      {"MY FILE TXT", 0, false, "MY FILE.TXT", "MY FILE .TXT"},
      // The marker stands for the first character alone.
      {"XBC     TXT", 0x18, true, "#bc.txt", "#BC     .TXT"},
      {"XLDDIR", 0, true, "#LDDIR", "#LDDIR  .   "},
  };
  for (const Case& c : cases) {
    // Attribute 0x20, first cluster 3 and size 10 are fixed; only the name, byte 12 and the
    // deleted mark vary.
    auto image = MakeEntry(c.name11, 0x20, 3, 10);
    image[12] = c.caseBits;
    if (c.deleted) image = Deleted(image);
    CEntry e(image, {}, 0);
    EXPECT_EQ(e.GetShortName(), c.shown) << c.name11;
    EXPECT_EQ(e.GetName(), c.shown) << c.name11;
    EXPECT_EQ(e.StoredShortName(), c.stored) << c.name11;
  }
  // A zero byte ends the name early, so "AB" followed by 0 reads as "AB".
  auto cut = MakeEntry("AB", 0x20, 3, 10);
  cut[2] = 0;
  EXPECT_EQ(CEntry(cut, {}, 0).GetShortName(), "AB");
  // 0x05 stores a first byte of 0xE5; the name is not deleted.
  auto kanji = MakeEntry("XA      TXT", 0x20, 3, 10);
  kanji[0] = 0x05;
  // Under CP1252 the restored 0xE5 is "å", which is C3 A5 in UTF-8.
  SetAnsiCodePage("CP1252");
  EXPECT_EQ(CEntry(kanji, {}, 0).GetShortName(), "\xC3\xA5" "A.TXT");
  // Sets CP936 again, so later tests do not run under CP1252.
  SetAnsiCodePage("CP936");
}

TEST(FatEntryNames, ShortNameBytesUseTheAnsiCodePage) {
  auto e = MakeEntry("XXXX    TXT", 0x20, 3, 10);
  // "数据" in CP936; "Z" (0x5A) a trail byte no case bit may touch.
  e[0] = 0xCA;
  e[1] = 0xFD;
  e[2] = 0xBE;
  e[3] = 0xDD;
  e[4] = 0x81;
  e[5] = 0x5A;
  // Case bit 0x08 is set to show that it is not applied inside a double-byte character.
  e[12] = 0x08;
  SetAnsiCodePage("CP936");
  CEntry entry(e, {}, 0);
  // "数据" takes 6 bytes in UTF-8, hence substr(0, 6).
  EXPECT_EQ(entry.GetShortName().substr(0, 6), "数据");
  // The whole name must be the code page's conversion of the six bytes, trail byte 'Z' untouched,
  // followed by ".TXT".
  EXPECT_EQ(entry.GetShortName(), AnsiToUtf8(std::string("\xCA\xFD\xBE\xDD\x81\x5A", 6)) + ".TXT");
}

TEST(FatEntryNames, LongNameOfThirteenCharactersFillsOneSlot) {
  // Thirteen characters fit one 32-byte slot; with the 8.3 entry, the set spans 64 bytes.
  auto slots = MakeLongName(u"Meeting-1.txt");
  ASSERT_EQ(slots.size(), 32u);
  CEntry e(MakeEntry("MEETIN~1TXT", 0x20, 3, 10), slots, 0);
  EXPECT_EQ(e.GetLongName(), "Meeting-1.txt");
  EXPECT_EQ(e.GetName(), "Meeting-1.txt");
  EXPECT_EQ(e.GetEntrySpan(), 64u);
}

TEST(FatEntryNames, LongNameOfEighteenCharactersTakesTwoSlots) {
  auto slots = MakeLongName(u"Quarterly-plan.txt");
  // Eighteen characters need two slots, which are stored in disk order with the end of the name
  // first.
  ASSERT_EQ(slots.size(), 64u);
  // The slot nearer the entry holds characters 1 to 13.
  EXPECT_EQ(slots[32 + 1], 'Q');
  // Byte 1 of a slot holds its first character. The first slot on disk starts with character 14,
  // the 'n' of "Quarterly-plan.txt".
  EXPECT_EQ(slots[1], 'n');
  CEntry e(MakeEntry("QUARTE~1TXT", 0x20, 3, 10), slots, 0);
  EXPECT_EQ(e.GetLongName(), "Quarterly-plan.txt");
  // m_longNameCount counts the slots that were used.
  EXPECT_EQ(e.m_longNameCount, 2u);
}

TEST(FatEntryNames, ALiveLongNameWithoutItsEndSlotGivesTheShortName) {
  // The slot holding the name's end (first on disk) is gone: what is left
  // is only its start, so the short name is given.
  auto slots = MakeLongName(u"Quarterly-plan.txt");
  // Drops the first 32 bytes, the slot holding characters 14 to 18.
  std::vector<uint8_t> cut(slots.begin() + 32, slots.end());
  CEntry e(MakeEntry("QUARTE~1TXT", 0x20, 3, 10), cut, 0);
  EXPECT_EQ(e.GetName(), "QUARTE~1.TXT");
}

TEST(FatEntryNames, DeletedSlotsAndNonAsciiNames) {
  // A deleted entry with deleted slots (MakeLongName's second argument) still gives its long name,
  // non-ASCII characters included.
  CEntry e(Deleted(MakeEntry("__      CSV", 0x20, 3, 10)), MakeLongName(u"数据.csv", true), 1);
  EXPECT_EQ(e.GetName(), "数据.csv");
  // Three slots: span 128.
  CEntry three(MakeEntry("X", 0x20, 3, 1), MakeLongName(u"abcdefghijklmnopqrstuvwxyz0123456789"), 0);
  EXPECT_EQ(three.GetEntrySpan(), 128u);
  EXPECT_EQ(three.GetLongName(), "abcdefghijklmnopqrstuvwxyz0123456789");
}

TEST(FatEntryNames, UnpairedSurrogatesGiveValidText) {
  std::u16string bad = u"ab";
  bad += char16_t(0xD800);
  // A lone high surrogate 0xD800 becomes U+FFFD (EF BF BD in UTF-8), so the output stays valid
  // UTF-8.
  CEntry e(MakeEntry("AB", 0x20, 3, 1), MakeLongName(bad), 0);
  EXPECT_EQ(e.GetLongName(), "ab\xEF\xBF\xBD");
}

TEST(FatEntryNames, FirstClusterJoinsBothWords) {
  // The high word (bytes 20–21) and the low word (bytes 26–27) form the cluster: 0x10002 is high
  // 1, low 2, giving 65538.
  CFileEntry f(MakeEntry("A", 0x20, 0x10002, 5), {}, 0);
  EXPECT_EQ(f.GetFirstCluster(), 65538u);
  EXPECT_EQ(f.FileSize(), 5u);
}

TEST(FatEntryNames, LostFolderNamesCountUp) {
  // A scan with no volume is enough for naming; the cluster is all zeros.
  FatScan scan(nullptr);
  uint8_t cluster[512] = {};
  CRawFolder lost(&scan, cluster, 7);
  // Each GetName call takes the next number from the scan's counter, so a second call gives
  // "dir2".
  EXPECT_EQ(lost.GetName(), "dir1");
  EXPECT_EQ(lost.GetName(), "dir2");
  EXPECT_EQ(lost.GetFirstCluster(), 7u);
  // Each scan counts from 1.
  FatScan next(nullptr);
  // The counter belongs to the FatScan, so a new scan starts again at "dir1".
  CRawFolder other(&next, cluster, 7);
  EXPECT_EQ(other.GetName(), "dir1");
}

// ---------------------------------------------------------------- entry tests

TEST(FatEntryTests, DotOrLabel) {
  // "." and ".." with the directory attribute pass, and so do labels (0x08, or 0x28 with the
  // archive bit).
  EXPECT_TRUE(IsDotOrLabelEntry(MakeEntry(".", 0x10, 5, 0).data()));
  EXPECT_TRUE(IsDotOrLabelEntry(MakeEntry("..", 0x10, 0, 0).data()));
  EXPECT_TRUE(IsDotOrLabelEntry(MakeEntry("LABEL", 0x08, 0, 0).data()));
  EXPECT_TRUE(IsDotOrLabelEntry(MakeEntry("LABEL", 0x28, 0, 0).data()));
  EXPECT_FALSE(IsDotOrLabelEntry(MakeEntry("DIR", 0x10, 5, 0).data()));
  // Directory plus label (0x18), a deleted label and a long-name slot are all rejected.
  EXPECT_FALSE(IsDotOrLabelEntry(MakeEntry(".", 0x18, 5, 0).data()));
  EXPECT_FALSE(IsDotOrLabelEntry(Deleted(MakeEntry("LABEL", 0x08, 0, 0)).data()));
  EXPECT_FALSE(IsDotOrLabelEntry(MakeLongName(u"x").data()));
}

TEST(FatEntryTests, PlausibilityTable) {
  // The year limit is read once, so every case compares against the same year.
  const int now = CurrentYear();
  struct Case {
    const char* name;
    std::function<void(DirEntryImage&)> patch;
    bool plausible;
  };
  // Patches touch byte 14 (creation time), 16 (creation date), 18 (access date) and 22 (write
  // time). A year past the current one fails. Month 13 fails but month 0 passes. Seconds are
  // stored in two-second units, so 31 means 62 and fails, while 30 means 60 and passes. Day fields
  // are not checked.
  const Case cases[] = {
      {"ordinary", [](DirEntryImage&) {}, true},
      {"name starts with space", [](DirEntryImage& e) { e[0] = ' '; }, false},
      {"name starts with 0", [](DirEntryImage& e) { e[0] = 0; }, false},
      {"created this year", [&](DirEntryImage& e) { Put16(&e[16], FatDate(now)), Put16(&e[18], FatDate(now)); }, true},
      {"created after 2020", [](DirEntryImage& e) { Put16(&e[16], FatDate(2024)), Put16(&e[18], FatDate(2024)); },
       true},
      {"created next year",
       [&](DirEntryImage& e) { Put16(&e[16], FatDate(now + 1)), Put16(&e[18], FatDate(now + 1)); }, false},
      {"created in 2107", [](DirEntryImage& e) { Put16(&e[16], 0xFE6F), Put16(&e[18], 0xFE6F); }, false},
      {"creation month 13", [](DirEntryImage& e) { Put16(&e[16], FatDate(2010, 13)); }, false},
      {"creation month 0", [](DirEntryImage& e) { Put16(&e[16], FatDate(2010, 0)); }, true},
      {"creation hour 24", [](DirEntryImage& e) { Put16(&e[14], FatTime(24, 0, 0)); }, false},
      {"creation minute 60", [](DirEntryImage& e) { Put16(&e[14], FatTime(1, 60, 0)); }, false},
      {"creation seconds 62", [](DirEntryImage& e) { Put16(&e[14], FatTime(1, 1, 31)); }, false},
      {"creation seconds 60", [](DirEntryImage& e) { Put16(&e[14], FatTime(1, 1, 30)); }, true},
      {"write hour 24", [](DirEntryImage& e) { Put16(&e[22], FatTime(24, 0, 0)); }, false},
      {"write minute 60", [](DirEntryImage& e) { Put16(&e[22], FatTime(0, 60, 0)); }, false},
      {"access month 13", [](DirEntryImage& e) { Put16(&e[18], FatDate(2030, 13)); }, false},
      {"accessed before created", [](DirEntryImage& e) { Put16(&e[18], FatDate(2023)); }, false},
      {"day fields untested", [](DirEntryImage& e) { Put16(&e[16], FatDate(2024, 3, 0)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same ordinary entry, with first cluster 5 and size 10.
    auto e = MakeEntry("FILE    TXT", 0x20, 5, 10);
    c.patch(e);
    EXPECT_EQ(IsPlausibleEntry(e.data()), c.plausible);
  }
  // The limit follows the year given.
  auto e = MakeEntry("FILE", 0x20, 5, 10, 2030);
  EXPECT_TRUE(IsPlausibleEntry(e.data(), 2030));
  EXPECT_FALSE(IsPlausibleEntry(e.data(), 2029));
}

// Builds on ScanStateTest. The tests below hand it a volume through Use and read results through
// LoadRoot and Fat.
class FatVolumeTest : public ScanStateTest {};

TEST_F(FatVolumeTest, ValidDeletedEntryTable) {
  // The volume has 64 data clusters, numbered 2 to 65, so 65 is valid and 66 is past the end.
  MemFat fat(64);
  Use(fat.Source());
  struct Case {
    const char* name;
    DirEntryImage entry;
    bool valid;
  };
  // Each helper edits a copy of the entry. Byte 12 holds the case bits. Byte 21 is the top byte of
  // the high cluster word, so setting it puts the cluster far past 65. Bytes 8 and 9 start the
  // extension.
  auto withCase = [](DirEntryImage e, uint8_t v) { return e[12] = v, e; };
  auto withHigh = [](DirEntryImage e) { return e[21] = 1, e; };
  auto withExt = [](DirEntryImage e, uint8_t a, uint8_t b) { return e[8] = a, e[9] = b, e; };
  // The rules shown: the first cluster must be from 2 to 65; a file may have size 0 only with
  // cluster 0; byte 12 may hold only bits 0x08 and 0x10; the attributes must not be 0 or carry
  // 0x40 or 0x80; there is no future date; a folder has size 0 and a blank or zeroed extension.
  // Live entries face the same checks.
  const Case cases[] = {
      {"deleted file", Deleted(MakeEntry("FILE    TXT", 0x20, 5, 10)), true},
      {"live file", MakeEntry("FILE    TXT", 0x20, 5, 10), true},
      {"deleted file with a high cluster word", Deleted(withHigh(MakeEntry("FILE", 0x20, 5, 10))), false},
      {"live file with a high cluster word", withHigh(MakeEntry("FILE", 0x20, 5, 10)), false},  // off the volume
      {"attributes 0", Deleted(MakeEntry("FILE", 0x00, 5, 10)), false},
      {"attribute bit 0x40", Deleted(MakeEntry("FILE", 0x60, 5, 10)), false},
      {"attribute bit 0x80", Deleted(MakeEntry("FILE", 0xA0, 5, 10)), false},
      {"file of size 0 with a cluster", Deleted(MakeEntry("FILE", 0x20, 5, 0)), false},
      {"empty file (size 0, cluster 0)", Deleted(MakeEntry("FILE", 0x20, 0, 0)), true},
      {"cluster 0", Deleted(MakeEntry("FILE", 0x20, 0, 10)), false},
      {"cluster 1", Deleted(MakeEntry("FILE", 0x20, 1, 10)), false},
      {"last cluster", Deleted(MakeEntry("FILE", 0x20, 65, 10)), true},
      {"cluster beyond the volume", Deleted(MakeEntry("FILE", 0x20, 66, 10)), false},
      {"case flags", Deleted(withCase(MakeEntry("FILE", 0x20, 5, 10), 0x18)), true},
      {"other reserved bits", Deleted(withCase(MakeEntry("FILE", 0x20, 5, 10), 0x01)), false},
      {"future creation", Deleted(MakeEntry("FILE", 0x20, 5, 10, CurrentYear() + 1)), false},
      {"folder, extension spaces", Deleted(MakeEntry("ARCHIV~1", 0x10, 5, 0)), true},
      {"folder, extension zeros", Deleted(withExt(MakeEntry("ARCHIV~1", 0x10, 5, 0), 0, 0)), true},
      {"folder with an extension", Deleted(MakeEntry("FOLDER  DIR", 0x10, 5, 0)), false},
      {"folder with a size", Deleted(MakeEntry("FOLDER", 0x10, 5, 10)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Volume() supplies the cluster limit that the entries are checked against.
    EXPECT_EQ(IsValidDeletedEntry(c.entry.data(), Volume()), c.valid);
  }
}

TEST(FatEntryTests, DirectoryCluster) {
  MemFat fat(16);
  // Cluster 7 gets "." pointing at 7 and ".." at 3.
  fat.PutDots(7, 3);
  const uint8_t* c7 = fat.Cluster(7);
  // The second argument is the cluster size, and the third is the cluster the bytes are said to
  // come from.
  EXPECT_TRUE(IsDirectoryCluster(c7, 512, 7));
  EXPECT_FALSE(IsDirectoryCluster(c7, 512, 8));  // "." names another cluster
  EXPECT_FALSE(IsDirectoryCluster(c7, 32, 7));   // no room for two entries
  EXPECT_FALSE(IsDirectoryCluster(fat.Cluster(9), 512, 9));  // zeros

  struct Case {
    const char* name;
    uint32_t offset;
    uint8_t value;
  };
  // Each case breaks one byte of "." (offsets 0–31) or ".." (32–63): the size, the attributes,
  // byte 12, a name byte, the deleted mark, or a ".." that does not start with a dot.
  const Case broken[] = {
      {"dot has a size", 28, 1},          {"dot attributes", 11, 0x30},
      {"dot reserved byte", 12, 0x08},    {"dot name byte 5", 5, 'X'},
      {"dotdot has a size", 32 + 28, 1},  {"dotdot attributes", 32 + 11, 0x11},
      {"dotdot reserved", 32 + 12, 0x10}, {"dotdot name byte 10", 32 + 10, 'Y'},
      {"dot deleted", 0, 0xE5},           {"dotdot not a dot", 32, 'A'},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy of cluster 7.
    std::vector<uint8_t> data(c7, c7 + 512);
    data[c.offset] = c.value;
    EXPECT_FALSE(IsDirectoryCluster(data.data(), 512, 7));
  }
  // The ".." cluster is not looked at.
  std::vector<uint8_t> data(c7, c7 + 512);
  // Byte 26 of ".." is the low word of its cluster. Setting it to 99 still passes, because that
  // cluster is never read.
  data[32 + 26] = 99;
  EXPECT_TRUE(IsDirectoryCluster(data.data(), 512, 7));
}

// ---------------------------------------------------------------- folder loading

// Root (cluster 2): label, a live folder LIVE (3), a deleted file, a live
// file, a deleted folder GONE (4) holding a file and a deleted subfolder SUB
// (5) with one more file.
MemFat SmallTree() {
  // Put returns the index after what it wrote, so i follows the long-name slots and the 8.3 entry
  // of "Deleted One.txt".
  MemFat fat(64);
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, MakeEntry("LIVE", 0x10, 3, 0));
  uint32_t i = fat.Put(2, 2, MakeLongName(u"Deleted One.txt", true), Deleted(MakeEntry("DELETE~1TXT", 0x20, 10, 700)));
  fat.Put(2, i++, MakeEntry("KEEP    TXT", 0x20, 11, 100));
  fat.Put(2, i++, Deleted(MakeEntry("GONE", 0x10, 4, 0)));
  // Only LIVE's cluster 3 and KEEP's cluster 11 are marked end of chain, so every deleted item's
  // clusters stay free.
  fat.SetFat(3, 0x0FFFFFFF);
  fat.SetFat(11, 0x0FFFFFFF);
  // The dots of LIVE (3) and GONE (4) name the root as 0; SUB (5) names GONE as its parent.
  fat.PutDots(3, 0);
  fat.Put(3, 2, Deleted(MakeEntry("INLIVE  BIN", 0x20, 12, 1000)));
  fat.PutDots(4, 0);
  fat.Put(4, 2, Deleted(MakeEntry("A       TXT", 0x20, 20, 50)));
  fat.Put(4, 3, MakeEntry("B       TXT", 0x20, 21, 60));  // live inside a deleted folder
  fat.Put(4, 4, Deleted(MakeEntry("SUB", 0x10, 5, 0)));
  fat.PutDots(5, 4);
  fat.Put(5, 2, Deleted(MakeEntry("C       TXT", 0x20, 22, 70)));
  // Each data cluster is filled with its own byte, 'a' plus the cluster number, so a read shows
  // which cluster it came from.
  for (uint32_t c : {10u, 12u, 20u, 21u, 22u}) std::memset(fat.Cluster(c), 'a' + int(c), 512);
  return fat;
}

TEST_F(FatVolumeTest, LoadsDeletedEntriesFromTheRoot) {
  MemFat fat = SmallTree();
  Use(fat.Source());
  // LoadRoot loads the root of the volume passed to Use.
  CRootFolder* root = LoadRoot();
  EXPECT_EQ(root->GetName(), "ROOT");
  EXPECT_EQ(root->GetFirstCluster(), 2u);
  EXPECT_TRUE(root->m_hasDeletedContent);
  std::vector<std::string> paths;
  for (auto& [path, f] : FilesByPath(*root)) paths.push_back(path);
  // Deleted 8.3 names show '#' for their first letter, so GONE becomes "#ONE", SUB "#UB" and
  // INLIVE "#NLIVE". KEEP is live and outside any deleted folder, so it is not listed. B.TXT is
  // listed because it sits in a deleted folder.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "#ONE/#.TXT",
                       "#ONE/#UB/#.TXT",
                       "#ONE/B.TXT",
                       "Deleted One.txt",
                       "LIVE/#NLIVE.BIN",
                   }));
  // Folders in the tree are marked as represented for the signature scan.
  EXPECT_TRUE(Fat().IsLostCluster(3));
  EXPECT_TRUE(Fat().IsLostCluster(4));
  EXPECT_TRUE(Fat().IsLostCluster(5));
  // The root's cluster 2 is not marked.
  EXPECT_FALSE(Fat().IsLostCluster(2));
  // Files inside a deleted folder know it.
  auto files = FilesByPath(*root);
  // m_inDeletedFolder is 1 for B.TXT and 0 for a deleted file directly in the root.
  EXPECT_EQ(files["#ONE/B.TXT"]->m_inDeletedFolder, 1);
  EXPECT_EQ(files["Deleted One.txt"]->m_inDeletedFolder, 0);
}

TEST_F(FatVolumeTest, RootEntryZeroIsReadWhenTheVolumeHasNoLabel) {
  MemFat fat = SmallTree();
  // Entry 0 now holds a deleted file instead of the label, and it is read like any other entry.
  fat.Put(2, 0, Deleted(MakeEntry("FIRST   TXT", 0x20, 30, 10)));
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  EXPECT_EQ(files.count("#IRST.TXT"), 1u);
  EXPECT_EQ(files.count("Deleted One.txt"), 1u);

  // A folder there is walked too.
  ResetScanState();
  // A live folder sits at entry 0, with the label moved to entry 1. LIVE2 points at LIVE's cluster
  // 3, so INLIVE is listed under it.
  fat.Put(2, 0, MakeEntry("LIVE2", 0x10, 3, 0));
  fat.Put(2, 1, MakeEntry("VOLUME", 0x08, 0, 0));
  Use(fat.Source());
  EXPECT_EQ(FilesByPath(*LoadRoot()).count("LIVE2/#NLIVE.BIN"), 1u);
}

TEST_F(FatVolumeTest, LiveFolderChainsAreFollowed) {
  MemFat fat = SmallTree();
  // LIVE continues in cluster 40; its second cluster holds a deleted file.
  fat.SetFat(3, 40);
  fat.SetFat(40, 0x0FFFFFFF);
  // Entries 3 to 15 fill the rest of cluster 3 (16 entries of 32 bytes), so the deleted file sits
  // in the chain's second cluster.
  for (uint32_t i = 3; i < 16; ++i) fat.Put(3, i, MakeEntry("FILLER", 0x20, 50, 1));
  fat.Put(40, 0, Deleted(MakeEntry("LATER   BIN", 0x20, 41, 10)));
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  EXPECT_EQ(files.count("LIVE/#ATER.BIN"), 1u);
}

// A named patch, applied to SmallTree before loading.
struct DroppedCase {
  const char* name;
  std::function<void(MemFat&)> patch;
};

class DeletedFolderDropped : public FatVolumeTest, public ::testing::WithParamInterface<DroppedCase> {};

// Every patch makes GONE fail a check. Nothing under "#ONE" may then be listed, while the root's
// own deleted file still is.
TEST_P(DeletedFolderDropped, WithEverythingInIt) {
  MemFat fat = SmallTree();
  GetParam().patch(fat);
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  for (auto& [path, f] : files) EXPECT_NE(path.substr(0, 4), "#ONE") << path;
  EXPECT_EQ(files.count("Deleted One.txt"), 1u);
}

// Each case breaks one rule for a deleted folder. Its "." must name its own cluster and its ".."
// its parent (0 under the root). The "." entry must be present, its cluster must be free in the
// FAT, and every entry in it must be valid. The last case writes a deleted GONE entry at root slot
// 6 whose first cluster lies far past the volume.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeletedFolderDropped,
    ::testing::Values(
        DroppedCase{"DotNamesAnotherCluster", [](MemFat& f) { f.Put(4, 0, MakeEntry(".", 0x10, 6, 0)); }},
        DroppedCase{"DotDotIsNotTheParent", [](MemFat& f) { f.Put(4, 1, MakeEntry("..", 0x10, 3, 0)); }},
        // Under the root, ".." holds 0, not the root's cluster.
        DroppedCase{"DotDotHoldsTheRootCluster", [](MemFat& f) { f.Put(4, 1, MakeEntry("..", 0x10, 2, 0)); }},
        DroppedCase{"DotMissing", [](MemFat& f) { f.Put(4, 0, MakeEntry("A", 0x20, 6, 1)); }},
        DroppedCase{"ClusterReused", [](MemFat& f) { f.SetFat(4, 0x0FFFFFFF); }},
        DroppedCase{"HoldsASizeZeroFileWithACluster",
                    [](MemFat& f) { f.Put(4, 5, Deleted(MakeEntry("EMPTY", 0x20, 9, 0))); }},
        DroppedCase{"HoldsAHighClusterWord",
                    [](MemFat& f) {
                      // A high cluster word of 1 puts the cluster at 0x10005, off the 64-cluster
                      // volume.
                      auto e = Deleted(MakeEntry("HIGH", 0x20, 0x10005, 10));
                      f.Put(4, 5, e);
                    }},
        DroppedCase{"HoldsAFutureEntry",
                    [](MemFat& f) { f.Put(4, 5, Deleted(MakeEntry("NEW", 0x20, 9, 10, CurrentYear() + 1))); }},
        DroppedCase{"DirectoryClusterOfGarbage",
                    [](MemFat& f) {
                      // Fills cluster 4 with a repeating byte pattern that holds no dot entries.
                      for (int i = 0; i < 512; ++i) f.Cluster(4)[i] = uint8_t(i * 37 + 11);
                    }},
        DroppedCase{"FirstClusterOffTheVolume",
                    [](MemFat& f) {
                      f.Put(2, 6, Deleted(MakeEntry("GONE", 0x10, 0x0FFFFFF0, 0)));
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatVolumeTest, DeletedSubfolderUnderALiveFolderChecksDotDot) {
  // DRAFTS (6) sits under LIVE. Its ".." is 3, LIVE's cluster, so the parent check passes and its
  // file is listed.
  MemFat fat = SmallTree();
  fat.Put(3, 3, Deleted(MakeEntry("DRAFTS", 0x10, 6, 0)));
  fat.PutDots(6, 3);
  fat.Put(6, 2, Deleted(MakeEntry("D1      TXT", 0x20, 7, 10)));
  Use(fat.Source());
  EXPECT_EQ(FilesByPath(*LoadRoot()).count("LIVE/#RAFTS/#1.TXT"), 1u);
}

TEST_F(FatVolumeTest, LiveFolderAtClusterZeroIsEmpty) {
  MemFat fat = SmallTree();
  // Live folders at cluster 0, at cluster 1 and at a cluster past the volume are not taken as
  // subfolders.
  fat.Put(2, 7, MakeEntry("ZERO", 0x10, 0, 0));
  fat.Put(2, 8, MakeEntry("ONE", 0x10, 1, 0));
  fat.Put(2, 9, MakeEntry("FAR", 0x10, 0x0FFFFFF0, 0));
  Use(fat.Source());
  CRootFolder* root = LoadRoot();
  EXPECT_EQ(root->m_subfolders.size(), 2u);  // LIVE and GONE only
}

TEST_F(FatVolumeTest, FoldersPointingBackAtAncestorsAreNotWalkedAgain) {
  MemFat fat = SmallTree();
  // LIVE holds entries pointing at the root, at itself, and a live folder
  // LOOP (7) that points back at LIVE.
  fat.Put(3, 3, MakeEntry("ROOTAGN", 0x10, 2, 0));
  fat.Put(3, 4, MakeEntry("SELF", 0x10, 3, 0));
  fat.Put(3, 5, MakeEntry("LOOP", 0x10, 7, 0));
  fat.SetFat(7, 0x0FFFFFFF);
  fat.PutDots(7, 3);
  // BACK leads to LIVE again; LIVE is not walked a second time.
  fat.Put(7, 2, MakeEntry("BACK", 0x10, 3, 0));
  fat.Put(7, 3, Deleted(MakeEntry("DEEP    TXT", 0x20, 8, 10)));
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  EXPECT_EQ(files.count("LIVE/LOOP/#EEP.TXT"), 1u);
  // Five files come from SmallTree, plus DEEP. A folder reached twice adds no files again.
  EXPECT_EQ(files.size(), 6u);
}

TEST_F(FatVolumeTest, CrossLinkedFoldersAreLoadedOnce) {
  // Every folder holds 14 entries pointing at the next one: without a bound
  // the walk would take 14^depth steps.
  MemFat fat(64);
  // Clusters 3 to 39 each get dots and 14 entries (slots 2 to 15) pointing at the next cluster.
  for (uint32_t c = 3; c < 40; ++c) {
    fat.SetFat(c, 0x0FFFFFFF);
    fat.PutDots(c, c - 1);
    for (uint32_t i = 2; i < 16; ++i) fat.Put(c, i, MakeEntry("NEXT", 0x10, c + 1, 0));
  }
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, MakeEntry("NEXT", 0x10, 3, 0));
  fat.SetFat(40, 0x0FFFFFFF);
  fat.PutDots(40, 39);
  // The only deleted file sits in cluster 40, at the chain's end.
  fat.Put(40, 2, Deleted(MakeEntry("BOTTOM  TXT", 0x20, 50, 10)));
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  // Loading each folder once gives the file exactly one path.
  ASSERT_EQ(files.size(), 1u);
}

TEST_F(FatVolumeTest, NestingIsBounded) {
  // 100 live folders nested in a chain; only the first levels are walked.
  MemFat fat(128);
  fat.Put(2, 0, MakeEntry("VOLUME", 0x08, 0, 0));
  fat.Put(2, 1, MakeEntry("N", 0x10, 3, 0));
  // Each level holds one deleted file, so the file count equals the number of levels walked.
  for (uint32_t c = 3; c < 103; ++c) {
    fat.SetFat(c, 0x0FFFFFFF);
    fat.PutDots(c, c - 1);
    fat.Put(c, 2, MakeEntry("N", 0x10, c + 1, 0));
    fat.Put(c, 3, Deleted(MakeEntry("F       TXT", 0x20, 120, 10)));
  }
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  // Exactly kMaxFolderDepth levels are walked.
  EXPECT_EQ(files.size(), kMaxFolderDepth);
}

TEST_F(FatVolumeTest, LostFolderFoundEarlierHangsUnderItsParent) {
  MemFat fat = SmallTree();
  Use(fat.Source());
  // A lost folder at cluster 4 (GONE's cluster), found before the tree loads.
  auto* lost = Fat().Keep(std::make_shared<CRawFolder>(&Fat(), fat.Cluster(4), 4));
  ASSERT_TRUE(lost->Load());
  Fat().m_lostFolders.push_back(lost);
  CRootFolder* root = LoadRoot();
  // GONE's entry takes the lost folder already found at its cluster instead of loading a second
  // one, so subfolder 1 is that same object.
  ASSERT_EQ(root->m_subfolders.size(), 2u);
  EXPECT_EQ(root->m_subfolders[1], lost);
  // It takes its entry's name, and is listed there only.
  ScanResults results;
  // Emit puts the scan's folders and files into results.
  Fat().Emit(results);
  std::vector<std::string> folders;
  for (const auto& [key, info] : results.Folders()) folders.push_back(info.name);
  // The lost folder appears once, under GONE's name "#ONE", and not also as a made-up "dirN".
  EXPECT_EQ(folders, (std::vector<std::string>{"LIVE", "#ONE", "#UB"}));
  // The five files are the tree's, none of them listed twice.
  EXPECT_EQ(results.Files().size(), 5u);
}

// A made-up name never repeats a folder's name beside it.
TEST_F(FatVolumeTest, LostFolderNamesSkipTheirSiblingsNames) {
  MemFat fat = SmallTree();
  Use(fat.Source());
  // Clusters 4 and 5 are loaded as lost folders and the root is never loaded, so both go under the
  // found folders.
  for (uint32_t c : {4u, 5u}) {
    auto* lost = Fat().Keep(std::make_shared<CRawFolder>(&Fat(), fat.Cluster(c), c));
    ASSERT_TRUE(lost->Load());
    Fat().m_lostFolders.push_back(lost);
  }
  ScanResults results;
  // A folder named "DIR1" already sits under the found folders.
  results.AddFolder(FolderKey{FolderKey::kFatFolder, 1000}, FolderInfo{FolderKey::Found(), "DIR1", true, {}});
  Fat().Emit(results);
  std::multiset<std::string> found;
  for (const auto& [key, info] : results.Folders())
    if (info.parent == FolderKey::Found()) found.insert(info.name);
  // "dir1" would clash with "DIR1" beside it, so the two lost folders take "dir2" and "dir3".
  EXPECT_EQ(found, (std::multiset<std::string>{"DIR1", "dir2", "dir3"}));
}

// A label entry (live or deleted) and a long-name slot whose attribute byte
// was cleared are not files.
TEST_F(FatVolumeTest, LabelsAndClearedLongNameSlotsAreNotFiles) {
  MemFat fat(64);
  // A live label entry.
  fat.Put(2, 0, MakeEntry("MY DISK", 0x08, 0, 0));
  // A deleted label with a cluster and a size is still no file.
  fat.Put(2, 1, Deleted(MakeEntry("OLDLABEL", 0x08, 10, 5000)));
  auto slot = MakeLongName(u"f", true);
  slot[11] = 0;  // as some tools leave a deleted slot
  // The slot is copied into root entry 2, at byte 64.
  std::memcpy(fat.Cluster(2) + 64, slot.data(), 32);
  ASSERT_EQ(fat.Cluster(2)[64 + 2], 0);
  // A real file may carry attribute 0.
  fat.Put(2, 3, Deleted(MakeEntry("PLAIN   TXT", 0x00, 12, 100)));
  Use(fat.Source());
  auto files = FilesByPath(*LoadRoot());
  // Only PLAIN is listed, with '#' for its deleted first letter.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "#LAIN.TXT");
}

// A deleted file is read as the run from its first cluster: where that run
// reaches another deleted file's first cluster, its bytes may be that file's.
TEST_F(FatVolumeTest, RunReachingAnotherFilesFirstClusterIsNotIntact) {
  MemFat fat(64);
  // LONG's 1536 bytes run over clusters 10 to 12, taking in INSIDE's first cluster 11.
  fat.Put(2, 0, Deleted(MakeEntry("LONG    BIN", 0x20, 10, 3 * 512)));  // 10..12
  fat.Put(2, 1, Deleted(MakeEntry("INSIDE  BIN", 0x20, 11, 512)));
  fat.Put(2, 2, Deleted(MakeEntry("APART   BIN", 0x20, 13, 512)));  // just after LONG
  fat.Put(2, 3, Deleted(MakeEntry("USED    BIN", 0x20, 20, 2 * 512)));
  fat.Put(2, 4, Deleted(MakeEntry("NEXT    BIN", 0x20, 21, 512)));
  fat.SetFat(20, 0x0FFFFFFF);  // taken by a live file
  fat.Put(2, 5, MakeEntry("LIVE    BIN", 0x20, 20, 512));
  Use(fat.Source());
  LoadRoot();
  ScanResults results;
  Fat().Emit(results);
  std::map<std::string, const FoundFile*> byName;
  for (const FoundFile& f : results.Files()) byName[f.name] = &f;
  // The five deleted files are listed; the live LIVE.BIN is not.
  ASSERT_EQ(byName.size(), 5u);
  // LONG's run reaches another deleted file's first cluster, so its state is unknown and
  // overwrittenBy names INSIDE by its root path.
  EXPECT_EQ(byName["#ONG.BIN"]->state, FileState::kUnknown);
  EXPECT_EQ(byName["#ONG.BIN"]->overwrittenBy, "\\#NSIDE.BIN");
  // The runs of INSIDE (cluster 11) and APART (cluster 13) reach no other file's first cluster.
  EXPECT_EQ(byName["#NSIDE.BIN"]->state, FileState::kIntact);
  EXPECT_EQ(byName["#PART.BIN"]->state, FileState::kIntact);
  EXPECT_TRUE(byName["#PART.BIN"]->overwrittenBy.empty());
  // Already partly overwritten: it stays so, and names the live file that
  // took its cluster, not the deleted one its run also reaches.
  EXPECT_EQ(byName["#SED.BIN"]->state, FileState::kPartlyOverwritten);
  EXPECT_EQ(byName["#SED.BIN"]->overwrittenBy, "\\LIVE.BIN");
}

TEST_F(FatVolumeTest, LostFolderLoadsItsOneCluster) {
  MemFat fat = SmallTree();
  Use(fat.Source());
  // A lost folder built directly on cluster 4's bytes.
  CRawFolder lost(&Fat(), fat.Cluster(4), 4);
  ASSERT_TRUE(lost.Load());
  ASSERT_EQ(lost.m_files.size(), 2u);  // A and B, live or not
  ASSERT_EQ(lost.m_subfolders.size(), 1u);
  EXPECT_EQ(lost.m_subfolders[0]->m_files.size(), 1u);
  // SUB's parent is recorded as 4, the lost folder's cluster.
  EXPECT_EQ(lost.m_subfolders[0]->m_parentCluster, 4u);

  // Without dot entries the loop starts at entry 0.
  std::vector<uint8_t> plain(512, 0);
  // Copies A, B and SUB from entries 2 to 4 to the start of a blank cluster.
  std::memcpy(plain.data(), fat.Cluster(4) + 64, 3 * 32);
  CRawFolder noDots(&Fat(), plain.data(), 30);
  ASSERT_TRUE(noDots.Load());
  EXPECT_EQ(noDots.m_files.size(), 2u);

  std::vector<uint8_t> empty(512, 0);
  CRawFolder nothing(&Fat(), empty.data(), 31);
  // A cluster of zeros holds no entries, so Load reports failure.
  EXPECT_FALSE(nothing.Load());
}

TEST_F(FatVolumeTest, LostFolderOnAnotherFileSystemRunsNoFatOperations) {
  MemFat fat = SmallTree();
  // The volume is read through CRawVolumeAccess instead of the FAT volume.
  UseAccess(std::make_shared<CRawVolumeAccess>(fat.Source()));
  CRawFolder lost(&Fat(), fat.Cluster(4), 4);
  ASSERT_TRUE(lost.Load());
  EXPECT_EQ(lost.m_files.size(), 2u);
  EXPECT_TRUE(lost.m_subfolders.empty());  // subfolders read as empty
  uint32_t size = 0;
  // With no FAT volume, the preview is null and writing reports kUnreadable.
  EXPECT_EQ(PreviewOf(*lost.m_files[0], &size), nullptr);
  EXPECT_EQ(WriteFileTo(*lost.m_files[0], TempDir("fatraw") + "/a.txt").status, WriteReport::kUnreadable);
  // The root of such a volume loads nothing.
  CRootFolder root(&Fat());
  // The root has no first cluster and does not load.
  EXPECT_EQ(root.GetFirstCluster(), 0u);
  EXPECT_FALSE(root.Load());
}

// Live entries whose clusters the first FAT calls free: listed under the
// found files; the chain the second FAT still holds is followed, else the run
// from the first cluster; the differing copies are named.
TEST_F(FatVolumeTest, LiveFilesOnFreeClustersAreListedAndReadThroughTheCopy) {
  MemFat fat(64);
  // CHAINED's cluster is free in the first FAT; only the second copy, set below, chains 10 to 30.
  fat.Put(2, 0, MakeEntry("CHAINED BIN", 0x20, 10, 700));  // 10 -> 30 in the copy
  fat.Put(2, 1, MakeEntry("RUN     BIN", 0x20, 40, 700));   // free in both: 40, 41
  fat.Put(2, 2, MakeEntry("FINE    BIN", 0x20, 50, 10));    // a sound live file
  fat.SetFat(50, 0x0FFFFFFF);
  // The second FAT copy starts spf sectors after the first, at byte (reserved + spf) × ss, and
  // each entry is 4 bytes.
  auto setCopy = [&](uint32_t c, uint32_t v) { Put32(&fat.bytes[(fat.reserved + fat.spf) * fat.ss + 4ull * c], v); };
  setCopy(10, 30);
  setCopy(30, 0x0FFFFFFF);
  // Each cluster holds 'a' plus its number mod 26, so a byte shows which cluster it came from.
  for (uint32_t c : {10u, 11u, 30u, 40u, 41u}) std::memset(fat.Cluster(c), 'a' + int(c % 26), 512);
  Use(fat.Source());
  LoadRoot();
  ScanResults results;
  Fat().Emit(results);
  // FINE's cluster is in use, so only the two files on free clusters are listed.
  ASSERT_EQ(results.Files().size(), 2u);
  std::map<std::string, const FoundFile*> byName;
  for (const FoundFile& f : results.Files()) byName[f.name] = &f;
  ASSERT_TRUE(byName.count("CHAINED.BIN") && byName.count("RUN.BIN"));
  // Prepare must succeed and Read must return the full size.
  auto bytesOf = [](const FoundFile& f) {
    uint64_t size = 0;
    EXPECT_EQ(f.data->Prepare(&size), FileData::Open::kOk);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(f.data->Read(0, buf.data(), buf.size()), buf.size());
    return buf;
  };
  const auto chained = bytesOf(*byName["CHAINED.BIN"]);
  EXPECT_EQ(chained[0], 'a' + 10);
  // Byte 600 lies past the first 512-byte cluster, so it comes from cluster 30, the copy's next
  // link, and not from cluster 11.
  EXPECT_EQ(chained[600], 'a' + 30 % 26);
  const auto run = bytesOf(*byName["RUN.BIN"]);
  // RUN has no chain in either FAT, so byte 600 comes from cluster 41, the next in line.
  EXPECT_EQ(run[600], 'a' + 41 % 26);
  for (const FoundFile& f : results.Files()) EXPECT_EQ(f.folder, FolderKey::Found());
  std::vector<std::string> places;
  for (const ScanProblem& p : results.Problems()) places.push_back(p.where);
  // Two problems are reported: the second FAT copy first, then the first FAT.
  EXPECT_EQ(places, (std::vector<std::string>{"FAT copy 2", "FAT"}));
}

// ---------------------------------------------------------------- read-back

TEST_F(FatVolumeTest, FileDataIsTheRunFromTheFirstCluster) {
  MemFat fat(64);
  // Clusters 10 to 13 each hold their own number in every byte.
  for (uint32_t c = 10; c < 14; ++c) std::memset(fat.Cluster(c), int(c), 512);
  Use(fat.Source());
  CFileEntry f(Deleted(MakeEntry("A", 0x20, 10, 1000)), {}, 0);
  // The entry is given the scan's volume so that it can be read.
  f.m_volume = Fat().Fat();
  uint32_t size = 0;
  const uint8_t* data = PreviewOf(f, &size);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(size, 1000u);
  EXPECT_EQ(data[0], 10);
  // 1000 bytes cover cluster 10 and 488 bytes of cluster 11, so byte 999 reads 11.
  EXPECT_EQ(data[999], 11);

  std::string out = TempDir("fatread") + "/a.bin";
  WriteReport r = WriteFileTo(f, out);
  EXPECT_EQ(r.status, WriteReport::kOk);
  EXPECT_EQ(r.written, 1000u);
  EXPECT_EQ(r.expected, 1000u);
  auto bytes = ReadFileBytes(out);
  ASSERT_EQ(bytes.size(), 1000u);
  // Bytes 511 and 512 straddle the cluster boundary.
  EXPECT_EQ(bytes[511], 10);
  EXPECT_EQ(bytes[512], 11);
}

TEST_F(FatVolumeTest, FileRunningPastTheVolumeEndIsWrittenPartly) {
  MemFat fat(64);
  // Fills the 1536 bytes from cluster 63, which are clusters 63 to 65, the last ones on the
  // volume.
  std::memset(fat.Cluster(63), 7, 3 * 512);
  Use(fat.Source());
  CFileEntry f(Deleted(MakeEntry("A", 0x20, 63, 100000)), {}, 0);
  f.m_volume = Fat().Fat();
  std::string out = TempDir("fatpartial") + "/a.bin";
  WriteReport r = WriteFileTo(f, out);
  // Only 3 × 512 = 1536 of the 100000 bytes lie on the volume. The write reports kPartial with
  // those bytes, and the preview is cut to the same size.
  EXPECT_EQ(r.status, WriteReport::kPartial);
  EXPECT_EQ(r.written, 3 * 512u);
  EXPECT_EQ(ReadFileBytes(out).size(), 3 * 512u);
  uint32_t size = 0;
  ASSERT_NE(PreviewOf(f, &size), nullptr);
  EXPECT_EQ(size, 3 * 512u);
}

TEST_F(FatVolumeTest, FileAtClusterZeroOrOffTheVolumeIsUnreadable) {
  MemFat fat(64);
  Use(fat.Source());
  std::string dir = TempDir("fatunread");
  // Clusters 0 and 1 are not data clusters, 66 is one past the last, and 0x0FFFFFFF lies far
  // beyond.
  for (uint32_t c : {0u, 1u, 66u, 0x0FFFFFFFu}) {
    SCOPED_TRACE(c);
    CFileEntry f(Deleted(MakeEntry("A", 0x20, c, 100)), {}, 0);
    f.m_volume = Fat().Fat();
    uint32_t size = 0;
    EXPECT_EQ(PreviewOf(f, &size), nullptr);
    std::string out = dir + "/f" + std::to_string(c);
    EXPECT_EQ(WriteFileTo(f, out).status, WriteReport::kUnreadable);
    // A failed read leaves no output file behind.
    EXPECT_FALSE(std::ifstream(out).good()) << "no file may be made";
  }
  // An empty file is written as an empty file wherever it points.
  CFileEntry empty(Deleted(MakeEntry("E", 0x20, 0, 0)), {}, 0);
  empty.m_volume = Fat().Fat();
  EXPECT_EQ(WriteFileTo(empty, dir + "/empty").status, WriteReport::kOk);
  EXPECT_TRUE(ReadFileBytes(dir + "/empty").empty());
  uint32_t size = 1;
  EXPECT_NE(PreviewOf(empty, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(FatVolumeTest, TargetThatCannotBeCreated) {
  MemFat fat(64);
  Use(fat.Source());
  CFileEntry f(Deleted(MakeEntry("A", 0x20, 10, 100)), {}, 0);
  f.m_volume = Fat().Fat();
  // The target's parent folders do not exist, so the write reports kNotCreated with a nonzero
  // error.
  WriteReport r = WriteFileTo(f, TempDir("fatnotarget") + "/missing/dir/a.bin");
  EXPECT_EQ(r.status, WriteReport::kNotCreated);
  EXPECT_NE(r.error, 0);
}

}  // namespace
}  // namespace tavrin::test
