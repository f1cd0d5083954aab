/*
 * A table of encoded run lists checked against DecodeDataRuns. Each case gives the bytes, the VCN
 * limit passed in, whether decoding should succeed, and the exact runs the output vector must hold
 * afterwards. The cases cover both successful and failing decodes, so what is left in the vector
 * after a failure is pinned down too: one failing case expects every run cleared, another expects
 * the runs decoded before the failure to stay.
 */
#include <gtest/gtest.h>

#include "ntfs/attribute.h"

namespace tavrin {
namespace {

// One table row: `runs` is what the output vector must hold after the call, whatever `ok` is, so a
// failing row states exactly which earlier runs survive.
struct RunCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t maxVcn;
  bool ok;
  std::vector<tagDataRun_Entry> runs;
};

class DataRuns : public ::testing::TestWithParam<RunCase> {};

// The sizes are asserted first so the loop never indexes past the expected runs; each of the four
// fields is then compared separately, and the index is streamed to name the run that differs.
TEST_P(DataRuns, Decode) {
  const RunCase& c = GetParam();
  std::vector<tagDataRun_Entry> runs;
  EXPECT_EQ(DecodeDataRuns(ByteSpan(c.bytes), c.maxVcn, &runs), c.ok);
  ASSERT_EQ(runs.size(), c.runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].lcn, c.runs[i].lcn) << i;
    EXPECT_EQ(runs[i].clusterCount, c.runs[i].clusterCount) << i;
    EXPECT_EQ(runs[i].firstVcn, c.runs[i].firstVcn) << i;
    EXPECT_EQ(runs[i].lastVcn, c.runs[i].lastVcn) << i;
  }
}

// A run with no clusters on disk is expected with lcn -1 while its VCNs still advance (2..4 after
// 0..1). A case may return true and yet yield fewer runs, or no runs at all, than its bytes seem
// to start.
INSTANTIATE_TEST_SUITE_P(
    Table, DataRuns,
    ::testing::Values(
        RunCase{"one_run", {0x21, 0x18, 0x34, 0x56, 0x00}, 100, true, {{0x5634, 0x18, 0, 0x17}}},
        RunCase{"negative_offset",
                {0x21, 0x10, 0x00, 0x01, 0x11, 0x04, 0xF0, 0x00},
                100,
                true,
                {{0x100, 0x10, 0, 0xF}, {0x100 - 16, 4, 0x10, 0x13}}},
        RunCase{"sparse", {0x11, 0x02, 0x20, 0x01, 0x03, 0x00}, 100, true, {{0x20, 2, 0, 1}, {-1, 3, 2, 4}}},
        RunCase{"offset_field_too_wide_ends_ok", {0x11, 0x02, 0x20, 0x91, 0x01}, 100, true, {{0x20, 2, 0, 1}}},
        RunCase{"past_last_vcn_clears", {0x11, 0x02, 0x20, 0x11, 0x08, 0x10, 0x00}, 5, false, {}},
        RunCase{"negative_lcn_fails_keeps_earlier", {0x11, 0x02, 0x04, 0x11, 0x02, 0xF0, 0x00}, 100, false,
                {{4, 2, 0, 1}}},
        RunCase{"cut_off_list_keeps_runs", {0x11, 0x02, 0x20, 0x33, 0x01}, 100, true, {{0x20, 2, 0, 1}}},
        RunCase{"length_top_bit", {0x81, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x10, 0x00}, UINT64_MAX, true, {}},
        RunCase{"empty", {0x00}, 0, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin
