// The channel registry under Wine with the fake component: records in order of arrival, the map
// to the newest record of an id, removals, renames, data and the reset on stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wine/handlers/HandlerFixture.h"

namespace {

struct Record {
  LONG nId;
  std::string name;
  double value;
  bool operator==(const Record& o) const {
    return nId == o.nId && name == o.name && value == o.value;
  }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.nId << ", " << r.name << ", " << r.value << "}";
}

std::vector<Record> Records(const CDumperDlg& dlg) {
  std::vector<Record> records;
  for (INT_PTR i = 0; i < dlg.m_channels.GetSize(); ++i) {
    const ChannelInfo* p = dlg.m_channels[i];
    records.push_back({p->nId, p->strName.str(), p->dLatestValue});
  }
  return records;
}

// The record the map gives for the id, or null.
const ChannelInfo* Mapped(const CDumperDlg& dlg, LONG nId) {
  void* pValue = nullptr;
  if (!dlg.m_channelMap.Lookup(reinterpret_cast<void*>(static_cast<INT_PTR>(nId)), pValue)) {
    return nullptr;
  }
  return static_cast<const ChannelInfo*>(pValue);
}

bool DialogNeedsPaint(HWND hDlg) {
  RECT rc;
  return GetUpdateRect(hDlg, &rc, FALSE) != FALSE;
}

}  // namespace

// Ids without a dump slot keep the registry's part of the story free of file lines.
TEST(ChannelRegistry, AnIdAnnouncedTwiceHasTwoRecordsAndTheMapReachesTheSecond) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    CDumperDlg& dlg = *f.dlg;
    f.Sink()->OnChannelAdded(1, 200, "first", 10.0);
    f.Sink()->OnChannelAdded(1, 300, "other", 10.0);
    f.Sink()->OnChannelAdded(1, 200, "second", 20.0);
    EXPECT_EQ(Mapped(dlg, 200), dlg.m_channels[2]);

    f.Data(200, {0.1, 0.2});
    f.Sink()->OnChannelNameChanged(1, 200, "renamed");
    EXPECT_EQ(Records(dlg), (std::vector<Record>{
                                {200, "first", 0.0}, {300, "other", 0.0}, {200, "renamed", 0.2}}));

    // The removal deletes the first record of the id and takes the map entry away, so the
    // second stays in the list where neither data nor renames reach it.
    f.Sink()->OnChannelRemoved(1, 200);
    EXPECT_EQ(Mapped(dlg, 200), nullptr);
    f.Data(200, {0.9});
    f.Sink()->OnChannelNameChanged(1, 200, "unreached");
    EXPECT_EQ(Records(dlg), (std::vector<Record>{{300, "other", 0.0}, {200, "renamed", 0.2}}));

    f.Sink()->OnChannelRemoved(1, 200);
    EXPECT_EQ(Records(dlg), (std::vector<Record>{{300, "other", 0.0}}));
    EXPECT_EQ(LogLines(h),
              (Lines{"Channel Added: 200  first  10.0", "Channel Added: 300  other  10.0",
                     "Channel Added: 200  second  20.0", "Channel Name Changed: 200  renamed",
                     "Channel Removed: 200", "Channel Name Changed: 200  unreached",
                     "Channel Removed: 200"}));
  }});
}

TEST(ChannelRegistry, IdsWithoutADumpSlotAreRegisteredAndUpdatedButGetNoFile) {
  ScratchDir dir;
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnChannelAdded(1, 100, "Spare", 0.0);
    f.Sink()->OnChannelAdded(1, -1, "Aux", 250.04);
    f.Data(100, {1.5});
    f.Data(-1, {-2.5, 3.5});
    EXPECT_EQ(Records(*f.dlg), (std::vector<Record>{{100, "Spare", 1.5}, {-1, "Aux", 3.5}}));
    EXPECT_EQ(LogLines(h),
              (Lines{"Channel Added: 100  Spare  0.0", "Channel Added: -1  Aux  250.0"}));
  }});
  EXPECT_TRUE(dir.FileNames().empty());
}

TEST(ChannelRegistry, DataChangesOnlyARecordTheMapReaches) {
  struct Case {
    const char* what;
    LONG nId;
    bool bNullPointer;
    ULONG nCount;
    double expected;  // the value of record 7 afterwards (it was 0.5)
    BOOL bDirty;
  };
  const Case cases[] = {
      {"a block for the id", 7, false, 3, 3.0, TRUE},
      {"a block of one sample", 7, false, 1, 1.0, TRUE},
      {"an unknown id", 8, false, 3, 0.5, FALSE},
      {"an empty block", 7, false, 0, 0.5, FALSE},
      {"a null pointer", 7, true, 3, 0.5, FALSE},
  };
  ScratchDir dir;
  HandlerFixture f;
  std::vector<DialogHarness::Step> steps;
  steps.push_back([&](DialogHarness&) {
    f.SetOutputDir(dir.Path());
    f.Sink()->OnChannelAdded(1, 7, "Seven", 10.0);
  });
  for (const Case& c : cases) {
    steps.push_back([&](DialogHarness&) {
      SCOPED_TRACE(c.what);
      const double samples[] = {1.0, 2.0, 3.0};
      f.Data(7, {0.5});
      f.dlg->m_bMetersDirty = FALSE;
      f.Sink()->OnChannelData(1, c.nId, c.bNullPointer ? nullptr : samples, c.nCount);
      EXPECT_EQ(f.dlg->m_channels[0]->dLatestValue, c.expected);
      EXPECT_EQ(f.dlg->m_bMetersDirty, c.bDirty);
    });
  }
  f.Run(std::move(steps));
  f.DestroyDialog();
  // Null and empty blocks wrote nothing either.
  EXPECT_EQ(ReadWholeFile(dir.File(",7-Seven-10.0-.txt")),
            "5.000000e-01\r\n1.000000e+00\r\n2.000000e+00\r\n3.000000e+00\r\n"
            "5.000000e-01\r\n1.000000e+00\r\n"
            "5.000000e-01\r\n5.000000e-01\r\n5.000000e-01\r\n");
}

TEST(ChannelRegistry, RemovalOfAnIdNotListedOnlyLogs) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnChannelRemoved(1, 5);  // empty registry
    f.Sink()->OnChannelAdded(1, 106, "Six", 10.0);
    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnChannelRemoved(1, 5);
    EXPECT_FALSE(DialogNeedsPaint(h.Dialog()));  // the meters were not laid out again
    EXPECT_EQ(Records(*f.dlg), (std::vector<Record>{{106, "Six", 0.0}}));
    // Removing the last channel lays out an empty meter area.
    f.Sink()->OnChannelRemoved(1, 106);
    EXPECT_TRUE(DialogNeedsPaint(h.Dialog()));
    EXPECT_TRUE(Records(*f.dlg).empty());
    const Lines lines = LogLines(h);
    EXPECT_EQ(lines.front(), "Channel Removed: 5");
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Channel Removed: 5", "Channel Removed: 106"}));
  }});
}

TEST(ChannelRegistry, RenameRepaintsOnlyTheLabelAndRateChangeOnlyLogs) {
  HandlerFixture f;
  f.Run({[&](DialogHarness& h) {
    f.Sink()->OnChannelAdded(1, 150, "Old", 10.0);
    f.Sink()->OnChannelNameChanged(1, 151, "Nobody");  // not registered
    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnChannelNameChanged(1, 150, "New name");
    const ChannelInfo* p = f.dlg->m_channels[0];
    EXPECT_EQ(p->strName.str(), "New name");
    RECT rcUpdate = {0, 0, 0, 0};
    GetUpdateRect(h.Dialog(), &rcUpdate, FALSE);
    if (IsRectEmpty(&p->rcLabel)) {
      EXPECT_TRUE(IsRectEmpty(&rcUpdate));
    } else {
      EXPECT_TRUE(EqualRect(&rcUpdate, &p->rcLabel));
    }

    ValidateRect(h.Dialog(), nullptr);
    f.Sink()->OnChannelSampleRateChanged(1, 150, 512.25);
    EXPECT_FALSE(DialogNeedsPaint(h.Dialog()));
    EXPECT_EQ(Records(*f.dlg), (std::vector<Record>{{150, "New name", 0.0}}));
    EXPECT_EQ(
        LogLines(h),
        (Lines{"Channel Added: 150  Old  10.0", "Channel Name Changed: 151  Nobody",
               "Channel Name Changed: 150  New name", "Channel Sample Rate Changed: 150  512.2"}));
  }});
}

// The registry ends with the window: OnDestroy empties it, without closing a dump file.
TEST(ChannelRegistry, IsEmptiedWhenTheWindowIsDestroyed) {
  HandlerFixture f;
  f.Run({[&](DialogHarness&) {
    f.Sink()->OnChannelAdded(1, 120, "A", 1.0);
    f.Sink()->OnChannelAdded(1, 121, "B", 1.0);
  }});
  EXPECT_EQ(f.dlg->m_channels.GetSize(), 0);
  EXPECT_EQ(f.dlg->m_channelMap.GetCount(), 0);
}
