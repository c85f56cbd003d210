#include "devhub/util/lidar/lidar_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

LidarBufferNode* Node(LidarBuffer& buffer, std::uint16_t azimuth) {
  LidarBufferNode* node = nullptr;
  EXPECT_EQ(buffer.CreateEmptyNode(&node), AD_STATUS_SUCCESS);
  node->azimuth = azimuth;
  return node;
}

std::vector<std::uint16_t> Azimuths(LidarBuffer& buffer) {
  std::vector<std::uint16_t> out;
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  for (LidarBufferNode* n = oldest; n != nullptr; n = n->next) {
    out.push_back(n->azimuth);
    if (n == newest) break;
  }
  buffer.EndGetAll();
  return out;
}

struct GapCase {
  bool ascending;
  std::uint16_t from;
  std::uint16_t to;
  std::int32_t gap;
};

class LidarBufferGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(LidarBufferGapTest, StepIsWrappedIntoHalfOpenHalfRevolution) {
  const GapCase c = GetParam();
  LidarBuffer buffer(c.ascending, 36000);
  ASSERT_EQ(buffer.AddNode(Node(buffer, c.from)), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer.AddNode(Node(buffer, c.to)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.AngleSum(), c.gap);
  LidarBufferNode* oldest = nullptr;
  buffer.StartGetAll(&oldest, nullptr);
  EXPECT_EQ(oldest->angle_gap, c.gap);
  buffer.EndGetAll();
}

INSTANTIATE_TEST_SUITE_P(Table, LidarBufferGapTest,
                         ::testing::Values(GapCase{true, 35990, 10, 20}, GapCase{false, 35990, 10, -20},
                                           GapCase{true, 0, 18000, -18000}, GapCase{true, 18001, 0, 17999},
                                           GapCase{true, 100, 100, 0}, GapCase{true, 10, 35990, -20},
                                           GapCase{true, 0, 17999, 17999}));

TEST(LidarBufferTest, FirstNodeStartsAtZeroAndUnchangedAzimuthsAreAllKept) {
  LidarBuffer buffer(true, 36000);
  ASSERT_EQ(buffer.AddNode(Node(buffer, 500)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.AngleSum(), 0);
  EXPECT_EQ(buffer.Size(), 1u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer.AddNode(Node(buffer, 500)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.Size(), 101u);
}

TEST(LidarBufferTest, PacketsAThousandApartKeepThirtySevenNodes) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000))), AD_STATUS_SUCCESS);
    if (i >= 36) {
      EXPECT_EQ(buffer.Size(), 37u) << i;
      EXPECT_EQ(buffer.AngleSum(), 36000) << i;
    }
  }
  const std::vector<std::uint16_t> kept = Azimuths(buffer);
  ASSERT_EQ(kept.size(), 37u);
  EXPECT_EQ(kept.front(), kept.back());  // one full turn from oldest to newest
}

TEST(LidarBufferTest, NothingIsDroppedDuringAReadAndEndGetAllTrimsInOneStep) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 37; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  ASSERT_EQ(buffer.Size(), 37u);
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  const std::uint16_t oldest_azimuth = oldest->azimuth;
  for (int i = 37; i < 57; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  EXPECT_EQ(buffer.Size(), 57u);
  EXPECT_EQ(oldest->azimuth, oldest_azimuth);  // still alive: nothing was freed
  buffer.EndGetAll();
  EXPECT_EQ(buffer.Size(), 37u);
  EXPECT_EQ(buffer.AngleSum(), 36000);
}

TEST(LidarBufferTest, APacketStampedWellBeforeTheKeptOnesStartsANewRunAlsoDuringARead) {
  LidarBuffer buffer(true, 36000);
  auto add = [&](std::uint16_t azimuth, std::uint64_t stamp) {
    LidarBufferNode* node = Node(buffer, azimuth);
    node->stamp = stamp;
    ASSERT_EQ(buffer.AddNode(node), AD_STATUS_SUCCESS);
  };
  const std::uint64_t first = 7 * kTimelineStepNs;
  for (int i = 0; i < 20; ++i) add(static_cast<std::uint16_t>(i * 1000), first + i * 1000000ull);
  // Reordered on the wire: a step back shorter than the bound keeps the run.
  add(18500, first + 19000000ull - kTimelineStepNs);
  EXPECT_EQ(buffer.Size(), 21u);

  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  const std::uint64_t second = first - 2 * kTimelineStepNs;
  add(4500, second);
  add(5500, second + 1000000ull);
  // The handed-out nodes are untouched until the read ends.
  EXPECT_EQ(oldest->azimuth, 0);
  EXPECT_EQ(oldest->stamp, first);
  EXPECT_EQ(newest->azimuth, 18500);
  buffer.EndGetAll();
  EXPECT_EQ(Azimuths(buffer), (std::vector<std::uint16_t>{4500, 5500}));
  EXPECT_EQ(buffer.AngleSum(), 1000);
  EXPECT_EQ(buffer.UnreadDropped(), 21u);
}

// A packet stamped further than the bound from the newest kept one, back (a
// clock set back) or forward (a gap in the traffic: a process stopped for a
// while, a replay that skipped ahead), begins a new run; closer, it joins it.
TEST(LidarBufferTest, APacketFarInTimeFromTheNewestKeptOneStartsANewRun) {
  struct Case {
    const char* label;
    bool forward;
    std::uint64_t step_ns;
    bool new_run;
  };
  const std::uint64_t newest = 9 * kTimelineStepNs;
  for (const Case& c : {Case{"back within", false, kTimelineStepNs, false},
                        Case{"back beyond", false, kTimelineStepNs + 1, true},
                        Case{"forward within", true, kTimelineStepNs, false},
                        Case{"forward beyond", true, kTimelineStepNs + 1, true}}) {
    SCOPED_TRACE(c.label);
    LidarBuffer buffer(true, 36000);
    for (int i = 0; i < 10; ++i) {
      LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>(i * 1000));
      node->stamp = newest - static_cast<std::uint64_t>(9 - i) * 1000000ull;
      buffer.AddNode(node);
    }
    LidarBufferNode* node = Node(buffer, 10000);
    node->stamp = c.forward ? newest + c.step_ns : newest - c.step_ns;
    buffer.AddNode(node);
    EXPECT_EQ(Azimuths(buffer).size(), c.new_run ? 1u : 11u);
  }
}

// A read is told whether its run spans a revolution, how many packets came in
// and how many whole revolutions they made, also across a new run.
TEST(LidarBufferTest, AReadIsToldWhetherItsRunIsWholeAndHowManyRevolutionsCameIn) {
  LidarBuffer buffer(true, 36000);
  std::uint64_t stamp = kTimelineStepNs;
  auto add = [&](int packets, std::uint64_t first_step_ns = 1000000ull) {
    for (int i = 0; i < packets; ++i) {
      stamp += i == 0 ? first_step_ns : 1000000ull;
      LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>((stamp / 1000000ull) % 36 * 1000));
      node->stamp = stamp;
      buffer.AddNode(node);
    }
  };
  auto read = [&] {
    LidarBufferNode* oldest = nullptr;
    LidarBufferNode* newest = nullptr;
    LidarRunInfo info;
    info.whole = true;
    info.appended = info.revolutions = 99;
    buffer.StartGetAll(&oldest, &newest, &info);
    buffer.EndGetAll();
    return info;
  };
  struct Expected {
    bool whole;
    std::uint64_t appended, revolutions;
  };
  auto expect = [](const LidarRunInfo& info, const Expected& e) {
    EXPECT_EQ(info.whole, e.whole);
    EXPECT_EQ(info.appended, e.appended);
    EXPECT_EQ(info.revolutions, e.revolutions);
  };
  expect(read(), {false, 0, 0});
  add(36);  // 35 steps of 10 degrees
  expect(read(), {false, 36, 0});
  add(1);
  expect(read(), {true, 37, 1});
  add(35);
  expect(read(), {true, 72, 1});
  add(1);
  expect(read(), {true, 73, 2});
  add(1, kTimelineStepNs + 1);  // after a gap: a run of its own
  expect(read(), {false, 74, 2});
  add(36);
  expect(read(), {true, 110, 3});
  buffer.Clear();
  expect(read(), {false, 110, 3});
}

TEST(LidarBufferTest, ARunStampedWellAfterTheReadersClockIsDropped) {
  struct Case {
    std::uint64_t clock_ns;
    bool dropped;
  };
  const std::uint64_t newest = 9 * kTimelineStepNs;
  for (const Case& c : {Case{newest, false}, Case{newest - kTimelineStepNs, false},
                        Case{newest - kTimelineStepNs - 1, true}, Case{0, true}}) {
    LidarBuffer buffer(true, 36000);
    EXPECT_FALSE(buffer.ClearIfAheadOf(c.clock_ns)) << "an empty buffer, clock " << c.clock_ns;
    for (int i = 0; i < 3; ++i) {
      LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>(i * 9000));
      node->stamp = newest - static_cast<std::uint64_t>(2 - i) * 1000000ull;
      buffer.AddNode(node);
    }
    EXPECT_EQ(buffer.ClearIfAheadOf(c.clock_ns), c.dropped) << "clock " << c.clock_ns;
    EXPECT_EQ(buffer.Size(), c.dropped ? 0u : 3u) << "clock " << c.clock_ns;
  }
}

class LidarBufferEmptyTest : public ::testing::TestWithParam<bool> {};

// A lidar whose every point fell outside its range (or was removed by its
// corrections) published empty clouds with INFO lines only. Said once per
// episode, in the sliding mode and in the revolution queue alike.
TEST_P(LidarBufferEmptyTest, ARevolutionOfPacketsWithoutPointsIsSaidOncePerEpisodeAtWarn) {
  testing::LogCapture capture;
  LidarBuffer buffer(true, 36000, "lidar_front");
  if (GetParam()) buffer.SetRevolutionQueue(64);
  const auto append = [&buffer](int k, std::size_t points) {
    LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>(k * 1000 % 36000));
    node->stamp = node->receive_stamp = static_cast<std::uint64_t>(k + 1) * 1000000ull;
    node->cloud.points.resize(points);
    buffer.AddNode(node);
  };
  const auto said = [&capture] {
    return capture.LinesWithAll({"lidar_front: a whole revolution of 36 packets decoded to no point"});
  };
  // Two revolutions with points (in one packet of each): nothing said.
  for (int k = 0; k < 80; ++k) append(k, k % 36 == 5 ? 3 : 0);
  EXPECT_EQ(capture.LinesWithAll({"lidar_front", "no point"}), 0) << ::testing::PrintToString(capture.Texts());
  // Then three revolutions without: said once, at WARN.
  for (int k = 80; k < 200; ++k) append(k, 0);
  EXPECT_EQ(said(), 1) << ::testing::PrintToString(capture.Texts());
  // Revolutions with points end the episode; the next empty one is said.
  for (int k = 200; k < 300; ++k) append(k, k % 36 == 5 && k < 252 ? 3 : 0);
  EXPECT_EQ(said(), 2) << ::testing::PrintToString(capture.Texts());
  for (const auto& line : capture.Lines()) {
    if (line.text.find("no point") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::warn);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LidarBufferEmptyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "RevolutionQueue" : "Sliding";
                         });

TEST(LidarBufferTest, NullNodeIsRefusedAndLogged) {
  testing::LogCapture capture;
  LidarBuffer buffer(true, 36000);
  buffer.AddNode(Node(buffer, 10));
  EXPECT_EQ(buffer.AddNode(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("null pointer"));
  EXPECT_EQ(buffer.Size(), 1u);
  EXPECT_EQ(LidarBuffer::DestoryNode(nullptr), nullptr);
}

TEST(LidarBufferTest, ClearFreesEverythingAndTheNextNodeStartsANewSpan) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 40; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  EXPECT_EQ(buffer.Clear(), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.Size(), 0u);
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  EXPECT_EQ(oldest, nullptr);
  EXPECT_EQ(newest, nullptr);
  buffer.EndGetAll();
  buffer.AddNode(Node(buffer, 7000));
  EXPECT_EQ(buffer.AngleSum(), 0);
  EXPECT_EQ(buffer.Size(), 1u);
}

TEST(LidarBufferTest, NewNodeIsEmptyAndPointsToItself) {
  LidarBuffer buffer(true, 36000);
  LidarBufferNode* node = nullptr;
  ASSERT_EQ(buffer.CreateEmptyNode(&node), AD_STATUS_SUCCESS);
  EXPECT_EQ(node->next, node);
  EXPECT_EQ(node->output_count, 0);
  EXPECT_EQ(node->angle_gap, 0);
  EXPECT_TRUE(node->cloud.empty());
  EXPECT_TRUE(node->cloud.is_dense);
  EXPECT_EQ(LidarBuffer::DestoryNode(node), node);  // the self pointer it held
}

// ---- overload: a slow reader and lost packets --------------------------------

// A Pandar40 at 10 Hz: 200 hundredths of a degree per packet, 180 packets a
// revolution. A cloud is the handed-out run without its newest packet.
constexpr int kStep = 200;
constexpr std::uint32_t kPacketsPerRevolution = 36000 / kStep;

struct OverloadCase {
  std::string name;
  int lost_every;        ///< every that many packets, a run of packets is lost (0: none)
  int lost_run;          ///< packets lost in each run (the raw buffer's cut, kernel drops)
  int read_every;        ///< appends between the starts of two reads
  int read_held_for;     ///< appends during which a read stays open
  bool swap_neighbours;  ///< every 7th packet arrives after its successor
};

std::ostream& operator<<(std::ostream& os, const OverloadCase& c) { return os << c.name; }

class LidarBufferOverloadTest : public ::testing::TestWithParam<OverloadCase> {};

TEST_P(LidarBufferOverloadTest, NoReadIsHandedMoreThanOneRevolutionAndNothingGrowsWithTheBacklog) {
  const OverloadCase c = GetParam();
  LidarBuffer buffer(true, 36000);
  // The azimuths as sent (one per packet index), less the lost runs.
  std::vector<std::uint16_t> arriving;
  for (int i = 0; i < 30 * static_cast<int>(kPacketsPerRevolution); ++i) {
    if (c.lost_every > 0 && i % c.lost_every >= c.lost_every - c.lost_run) continue;
    arriving.push_back(static_cast<std::uint16_t>((i * kStep) % 36000));
  }
  if (c.swap_neighbours) {
    for (std::size_t i = 7; i + 1 < arriving.size(); i += 7) std::swap(arriving[i], arriving[i + 1]);
  }

  bool reading = false;
  int read_started = 0;
  std::size_t reads = 0;
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  std::vector<std::uint16_t> held;  // the azimuths of the handed-out run, to see it stays intact
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    ASSERT_EQ(buffer.AddNode(Node(buffer, arriving[i])), AD_STATUS_SUCCESS);
    // One revolution kept, one held by the reader: never more, however many
    // packets came during the read.
    ASSERT_LE(buffer.Size(), 2 * (kPacketsPerRevolution + 1)) << "after packet " << i;
    const int n = static_cast<int>(i);
    if (!reading && n % c.read_every == 0) {
      buffer.StartGetAll(&oldest, &newest);
      reading = true;
      read_started = n;
      held.clear();
      std::uint32_t emitted = 0;
      for (LidarBufferNode* node = oldest;; node = node->next) {
        if (node == newest && node != oldest) break;
        ++emitted;
        held.push_back(node->azimuth);
        node->output_count++;
        if (node == newest) break;
      }
      ASSERT_LE(emitted, kPacketsPerRevolution) << "read at packet " << i;
      ++reads;
    } else if (reading && n - read_started >= c.read_held_for) {
      // The handed-out nodes were neither freed nor reused during the read.
      std::size_t k = 0;
      for (LidarBufferNode* node = oldest; k < held.size(); node = node->next, ++k) {
        ASSERT_EQ(node->azimuth, held[k]) << "read started at packet " << read_started;
      }
      buffer.EndGetAll();
      reading = false;
      ASSERT_LE(buffer.Size(), kPacketsPerRevolution + 1);
    }
  }
  if (reading) buffer.EndGetAll();
  EXPECT_GE(reads, 5u);
  EXPECT_LE(buffer.Size(), kPacketsPerRevolution + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, LidarBufferOverloadTest,
                         ::testing::Values(
                             // A reader that holds the buffer for 3 revolutions at a time.
                             OverloadCase{"slow_reader", 0, 0, 600, 540, false},
                             // The raw buffer cuts 100 packets (more than half a turn: the step
                             // counts backwards) every 250 packets, read at the timer's pace.
                             OverloadCase{"cut_backlog", 250, 100, 180, 1, false},
                             // The same cuts with a slow reader.
                             OverloadCase{"cut_backlog_slow_reader", 250, 100, 400, 350, false},
                             // Exactly half a turn lost each time (stored as -18000).
                             OverloadCase{"half_turn_lost", 200, 90, 180, 20, false},
                             // Single packets lost and neighbours swapped, slow reader.
                             OverloadCase{"swapped_and_lost", 13, 1, 300, 250, true}),
                         [](const ::testing::TestParamInfo<OverloadCase>& info) { return info.param.name; });

TEST(LidarBufferTest, DroppedNodesAreReusedEmptyAndPacketsNoReadTookAreCounted) {
  LidarBuffer buffer(true, 36000);
  std::set<LidarBufferNode*> seen;
  // Warm-up: two revolutions and a read over them.
  for (int i = 0; i < 80; ++i) {
    LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000));
    node->cloud.push_back(LidarPointXYZIR{});
    node->cloud.header.frame_id = "lidar";
    node->output_count = 0;
    seen.insert(node);
    buffer.AddNode(node);
  }
  EXPECT_EQ(buffer.UnreadDropped(), 80u - 37u);  // trimmed before any read
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  for (LidarBufferNode* node = oldest; node != newest; node = node->next) node->output_count++;
  for (int i = 80; i < 120; ++i) {
    LidarBufferNode* node = Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000));
    seen.insert(node);
    buffer.AddNode(node);
  }
  buffer.EndGetAll();
  // Of the 36 read, 36 were dropped during the read; the newest handed out
  // (never emitted) and the 3 after it too.
  EXPECT_EQ(buffer.UnreadDropped(), 80u - 37u + 4u);

  // From now on every new node is one dropped before, handed out empty.
  for (int i = 120; i < 400; ++i) {
    LidarBufferNode* node = nullptr;
    ASSERT_EQ(buffer.CreateEmptyNode(&node), AD_STATUS_SUCCESS);
    EXPECT_EQ(seen.count(node), 1u) << "a new node at packet " << i;
    EXPECT_EQ(node->next, node);
    EXPECT_EQ(node->output_count, 0);
    EXPECT_EQ(node->angle_gap, 0);
    EXPECT_TRUE(node->cloud.empty());
    EXPECT_TRUE(node->cloud.is_dense);
    EXPECT_EQ(node->cloud.height, 1u);
    EXPECT_TRUE(node->cloud.header.frame_id.empty());
    node->azimuth = static_cast<std::uint16_t>((i * 1000) % 36000);
    ASSERT_EQ(buffer.AddNode(node), AD_STATUS_SUCCESS);
  }
  EXPECT_EQ(buffer.Size(), 37u);
}

// ---- the revolution queue --------------------------------------------------

/// A buffer in queue mode of `capacity` revolutions, fed packets by azimuth;
/// each packet's stamp and receive stamp is its number (from 1) in ms.
class RevolutionQueue {
 public:
  explicit RevolutionQueue(std::uint32_t capacity = 4) : buffer(true, 36000) { buffer.SetRevolutionQueue(capacity); }
  void Add(std::uint16_t azimuth, std::uint64_t stamp_ns = 0) {
    LidarBufferNode* node = Node(buffer, azimuth);
    ++added;
    node->stamp = node->receive_stamp = stamp_ns != 0 ? stamp_ns : added * 1000000ull;
    ASSERT_EQ(buffer.AddNode(node), AD_STATUS_SUCCESS);
  }
  /// Packets from `from` on by `step` up to below `to` (wrapping past 36000).
  void Turn(int from, int step, int to) {
    for (int a = from; a < to; a += step) Add(static_cast<std::uint16_t>(a % 36000));
  }
  /// The azimuths of every queued revolution, oldest first, each delivered.
  std::vector<std::vector<std::uint16_t>> Drain() {
    std::vector<std::vector<std::uint16_t>> out;
    LidarRevolution rev;
    while (buffer.TakeRevolution(&rev)) {
      out.emplace_back();
      for (LidarBufferNode* n = rev.first;; n = n->next) {
        out.back().push_back(n->azimuth);
        if (n == rev.last) break;
      }
      EXPECT_TRUE(buffer.ReleaseRevolution());
    }
    return out;
  }
  LidarBuffer buffer;
  std::uint64_t added = 0;
};

std::vector<std::uint16_t> Azimuths(int from, int step, int to) {
  std::vector<std::uint16_t> out;
  for (int a = from; a < to; a += step) out.push_back(static_cast<std::uint16_t>(a % 36000));
  return out;
}

struct CutCase {
  const char* name;
  int first;  ///< azimuth of the run's first packet; packets 3000 apart
  bool first_whole;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class RevolutionCutTest : public ::testing::TestWithParam<CutCase> {};

// The packets are cut into the lidar's revolutions where the azimuth wraps
// past zero. The run's first revolution counts only when it began within a
// packet step after the wrap; a part of one is left out, and not counted as
// lost.
TEST_P(RevolutionCutTest, RevolutionsAreCutAtTheWrapAndAPartialFirstOneIsLeftOut) {
  const CutCase c = GetParam();
  RevolutionQueue q;
  q.Turn(c.first, 3000, 36000 * 3 + c.first + 1);  // up to the first packet of a fourth turn
  const auto got = q.Drain();
  std::vector<std::vector<std::uint16_t>> expected;
  if (c.first_whole) expected.push_back(Azimuths(c.first, 3000, 36000));
  const int second = c.first + ((36000 - c.first) + 2999) / 3000 * 3000;  // the first packet after the wrap
  expected.push_back(Azimuths(second, 3000, second - second % 36000 + 36000));
  const int third = second + ((36000 - second % 36000) + 2999) / 3000 * 3000;
  expected.push_back(Azimuths(third, 3000, third - third % 36000 + 36000));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RevolutionCutTest,
                         ::testing::Values(CutCase{"AtTheWrap", 0, true}, CutCase{"WithinAStepAfterIt", 2999, true},
                                           CutCase{"AStepLate", 3000, false}, CutCase{"MidTurn", 17000, false}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A revolution whose smallest step is too small to tell that it is whole
// before the wrap is closed by the packet that wraps, and still carries its
// own last packet's stamp; a packet reordered back across the wrap starts no
// turn and is left out of the revolution that just began, where it would
// be a second turn's packet.
TEST(LidarBufferQueueTest, TheWrapClosesARevolutionUnderItsOwnLastStampAndAReorderedPacketStartsNoTurn) {
  RevolutionQueue q;
  q.Add(0);
  q.Add(10);
  q.Turn(9000, 9000, 36000);  // 9000, 18000, 27000
  q.Add(35900);               // packet 6, its last
  q.Add(50);                  // packet 7 wraps and closes it
  q.Add(35950);               // reordered back across the wrap
  q.Add(9050);
  q.Add(18050);
  q.Add(27050);  // packet 11 completes the second
  EXPECT_EQ(q.buffer.UnreadDropped(), 1u) << "the reordered packet, counted";
  LidarRevolution rev;
  ASSERT_TRUE(q.buffer.TakeRevolution(&rev));
  EXPECT_EQ(rev.stamp, 6000000u);
  EXPECT_EQ(rev.receive_stamp, 6000000u);
  EXPECT_EQ(rev.closing_packet, 6u);
  EXPECT_EQ(rev.last->azimuth, 35900);
  ASSERT_TRUE(q.buffer.TakeRevolution(&rev));
  EXPECT_EQ(rev.closing_packet, 6u) << "the held revolution until it is released";
  ASSERT_TRUE(q.buffer.ReleaseRevolution());
  ASSERT_TRUE(q.buffer.TakeRevolution(&rev));
  EXPECT_EQ(rev.stamp, 11000000u);
  EXPECT_EQ(rev.closing_packet, 11u);
  EXPECT_EQ(q.Drain(), (std::vector<std::vector<std::uint16_t>>{{50, 9050, 18050, 27050}}));
  EXPECT_FALSE(q.buffer.TakeRevolution(&rev));
  EXPECT_FALSE(q.buffer.ReleaseRevolution());
}

// Packets reordered around the wrap land in the revolution of their own side
// of it: one behind the wrap is left out of the revolution that just began
// (counted among the packets no cloud took), one past the wrap but behind
// that revolution's first packet becomes its first. Neither changes where
// the revolutions close.
TEST(LidarBufferQueueTest, APacketReorderedAroundTheWrapStaysOnItsOwnSide) {
  RevolutionQueue q;
  q.Turn(0, 9000, 36000);  // 0 ... 27000, closed by its last packet
  q.Add(50);
  q.Add(35950);  // behind the wrap: the revolution before
  q.Add(20);     // past it: the first of this one
  q.Turn(9050, 9000, 36000);
  q.Add(100);
  EXPECT_EQ(q.buffer.UnreadDropped(), 1u);
  EXPECT_EQ(q.Drain(), (std::vector<std::vector<std::uint16_t>>{{0, 9000, 18000, 27000}, {20, 50, 9050, 18050, 27050}}));
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 0u);
}

// A full queue drops its oldest revolution the reader does not hold, counted;
// the one held stays whole and valid.
TEST(LidarBufferQueueTest, AFullQueueDropsTheOldestRevolutionNotHeldAndCountsIt) {
  RevolutionQueue q(2);
  q.Turn(0, 9000, 36000 * 2 + 1);  // revolutions 0 and 1 queued
  LidarRevolution held;
  ASSERT_TRUE(q.buffer.TakeRevolution(&held));
  q.Turn(36000 * 2 + 9000, 9000, 36000 * 5 + 1);  // revolutions 2, 3 and 4 closed
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 3u) << "1, 2 and 3";
  std::vector<std::uint16_t> azimuths;
  for (LidarBufferNode* n = held.first;; n = n->next) {
    azimuths.push_back(n->azimuth);
    if (n == held.last) break;
  }
  EXPECT_EQ(azimuths, (std::vector<std::uint16_t>{0, 9000, 18000, 27000}));
  LidarRevolution again;
  ASSERT_TRUE(q.buffer.TakeRevolution(&again));
  EXPECT_EQ(again.first, held.first);
  ASSERT_TRUE(q.buffer.ReleaseRevolution());
  LidarRevolution next;
  ASSERT_TRUE(q.buffer.TakeRevolution(&next));
  EXPECT_EQ(next.closing_packet, 20u) << "revolution 4, whose last packet is 20";
}

// Revolutions closed before a bound (the reader came too late for them) are
// dropped and counted; a gap in the traffic drops only the revolution in
// progress, uncounted, and the queued ones stay.
TEST(LidarBufferQueueTest, StaleRevolutionsAreCountedAndAGapDropsOnlyTheOneInProgress) {
  RevolutionQueue q(8);
  q.Turn(0, 9000, 36000 * 3 + 1);      // three revolutions, closed by packets 4, 8 and 12
  q.Add(9000);                         // revolution 3 in progress
  q.Add(18000, 10 * kTimelineStepNs);  // far later: a new run
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 0u);
  EXPECT_EQ(q.buffer.DropRevolutionsReceivedBefore(8000000), 1u);  // the one closed at 4 ms
  EXPECT_EQ(q.buffer.DropRevolutionsReceivedBefore(8000000), 0u);
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 1u);
  EXPECT_EQ(q.Drain().size(), 2u);
}

// The reader holds the oldest revolution to read its receive stamp: once it
// judged it stale, that one is dropped and counted like the rest (not
// published after all), nothing stays held, and the next one comes up.
TEST(LidarBufferQueueTest, AHeldRevolutionFoundStaleIsDroppedToo) {
  RevolutionQueue q(8);
  q.Turn(0, 9000, 36000 * 2 + 1);  // two revolutions, closed by packets 4 and 8
  LidarRevolution held;
  ASSERT_TRUE(q.buffer.TakeRevolution(&held));
  EXPECT_EQ(q.buffer.DropRevolutionsReceivedBefore(held.receive_stamp), 0u) << "received at the bound";
  LidarRevolution again;
  ASSERT_TRUE(q.buffer.TakeRevolution(&again));
  EXPECT_EQ(again.closing_packet, held.closing_packet);

  EXPECT_EQ(q.buffer.DropRevolutionsReceivedBefore(held.receive_stamp + 1), 1u);
  EXPECT_EQ(q.buffer.RevolutionsDropped(), 1u);
  EXPECT_FALSE(q.buffer.ReleaseRevolution()) << "none held any more";
  LidarRevolution next;
  ASSERT_TRUE(q.buffer.TakeRevolution(&next));
  EXPECT_EQ(next.closing_packet, 8u);
}

struct EarlyCloseCase {
  const char* name;
  std::vector<std::uint16_t> azimuths;  ///< packet n (from 1) is azimuths[n - 1]
  std::uint64_t jump_after;             ///< the packets after this one are stamped `jump_ns` apart (0: none)
  std::int64_t jump_ns;
  std::vector<std::vector<std::uint64_t>> revolutions;  ///< the packets of each revolution queued
};

void PrintTo(const EarlyCloseCase& c, std::ostream* os) { *os << c.name; }

class LidarBufferEarlyCloseTest : public ::testing::TestWithParam<EarlyCloseCase> {};

// A revolution is closed by the packet that makes it whole (the next one, at
// least its smallest step further, would reach its start again), under that
// packet's stamp, without waiting for the next revolution's first packet; so
// the last revolution before the traffic stops is queued too. The packet
// after it opens the next revolution also when its step falls short of the
// wrap, and a gap in the traffic right after the close still starts a new
// run. Every packet carries one point numbered after it, so that each packet
// is seen to be in one revolution exactly once.
TEST_P(LidarBufferEarlyCloseTest, ARevolutionIsClosedByTheLastPacketOfItsTurnUnderThatPacketsStamp) {
  const EarlyCloseCase& c = GetParam();
  constexpr std::uint64_t kBase = 100000000000ull;  // so that a jump back stays above zero
  auto stamp_of = [&](std::uint64_t n) {
    const std::int64_t jump = c.jump_after != 0 && n > c.jump_after ? c.jump_ns : 0;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kBase + n * 1000000ull) + jump);
  };
  LidarBuffer buffer(true, 36000);
  buffer.SetRevolutionQueue(8);
  for (std::uint64_t n = 1; n <= c.azimuths.size(); ++n) {
    LidarBufferNode* node = Node(buffer, c.azimuths[n - 1]);
    LidarPointXYZIR point{};
    point.x = static_cast<float>(n);
    node->cloud.points.push_back(point);
    node->stamp = stamp_of(n);
    node->receive_stamp = node->stamp + 7;
    ASSERT_EQ(buffer.AddNode(node), AD_STATUS_SUCCESS);
  }
  std::vector<std::vector<std::uint64_t>> got;
  LidarRevolution rev;
  while (buffer.TakeRevolution(&rev)) {
    got.emplace_back();
    for (LidarBufferNode* n = rev.first;; n = n->next) {
      for (const LidarPointXYZIR& p : n->cloud.points) got.back().push_back(static_cast<std::uint64_t>(p.x));
      if (n == rev.last) break;
    }
    const std::uint64_t last = got.back().empty() ? 0 : got.back().back();
    SCOPED_TRACE(got.size());
    EXPECT_EQ(rev.closing_packet, last);
    EXPECT_EQ(rev.stamp, stamp_of(last));
    EXPECT_EQ(rev.receive_stamp, stamp_of(last) + 7);
    ASSERT_TRUE(buffer.ReleaseRevolution());
  }
  EXPECT_EQ(got, c.revolutions);
  EXPECT_EQ(buffer.RevolutionsDropped(), 0u);
}

constexpr auto kJump = static_cast<std::int64_t>(10 * kTimelineStepNs);

INSTANTIATE_TEST_SUITE_P(
    Table, LidarBufferEarlyCloseTest,
    ::testing::Values(
        EarlyCloseCase{"ItsLastPacketClosesIt", {0, 9000, 18000, 27000}, 0, 0, {{1, 2, 3, 4}}},
        // Smallest step 4000: 27000 is not yet whole, 33000 is; then the
        // second's smallest step shrinks to 4500 with its last packet.
        EarlyCloseCase{"StepsThatVary",
                       {0, 5000, 9000, 16000, 20000, 27000, 33000, 1000, 6000, 12000, 19000, 26000, 31000, 35500},
                       0,
                       0,
                       {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}}},
        // 35000 falls short of the wrap after the close: it opens the next
        // revolution, which the wrap right after it does not close.
        EarlyCloseCase{"ASmallerStepRightAfterTheClose",
                       {0, 9000, 18000, 27000, 35000, 50, 9050, 18050, 27050, 34000},
                       0,
                       0,
                       {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}},
        // After the gap a new run begins mid-turn: its part up to the wrap is
        // left out, as it would be at start-up.
        EarlyCloseCase{"AGapForwardRightAfterTheClose",
                       {0, 9000, 18000, 27000, 9000, 18000, 27000, 0, 9000, 18000, 27000},
                       4,
                       kJump,
                       {{1, 2, 3, 4}, {8, 9, 10, 11}}},
        EarlyCloseCase{"AGapBackRightAfterTheClose",
                       {0, 9000, 18000, 27000, 9000, 18000, 27000, 0, 9000, 18000, 27000},
                       4,
                       -kJump,
                       {{1, 2, 3, 4}, {8, 9, 10, 11}}}),
    [](const ::testing::TestParamInfo<EarlyCloseCase>& info) { return std::string(info.param.name); });

struct QueueLossCase {
  const char* name;
  int lost_every;        ///< every that many packets, a run of packets is lost (0: none)
  int lost_run;          ///< packets lost in each run
  bool reported;         ///< the losses are told (the raw buffer's cut), not silent (kernel drops)
  bool swap_neighbours;  ///< every 7th packet arrives after its successor
  std::uint64_t dropped;  ///< revolutions counted as dropped when the losses are told
};

void PrintTo(const QueueLossCase& c, std::ostream* os) { *os << c.name; }

class RevolutionQueueLossTest : public ::testing::TestWithParam<QueueLossCase> {};

// A Pandar40 at 10 Hz (180 packets a revolution, 30 revolutions) with lost
// packets: no queued revolution holds more than one turn (each azimuth once
// at most) or lacks a lost packet, and every revolution is either queued or
// counted as dropped. A revolution that ran on past a loss of more than half
// a turn held up to two turns of points.
TEST_P(RevolutionQueueLossTest, NoRevolutionHoldsMoreThanOneTurnAndEachLostOneIsCounted) {
  const QueueLossCase c = GetParam();
  constexpr int kRevolutions = 30;
  RevolutionQueue q(64);
  int lost_before = 0;
  std::vector<int> order;
  for (int i = 0; i < kRevolutions * static_cast<int>(kPacketsPerRevolution); ++i) order.push_back(i);
  if (c.swap_neighbours) {
    for (std::size_t i = 7; i + 1 < order.size(); i += 7) std::swap(order[i], order[i + 1]);
  }
  for (int i : order) {
    if (c.lost_every > 0 && i % c.lost_every >= c.lost_every - c.lost_run) {
      ++lost_before;
      continue;
    }
    if (lost_before > 0 && c.reported) q.buffer.NoteCut(static_cast<std::uint64_t>(lost_before));
    lost_before = 0;
    q.Add(static_cast<std::uint16_t>((i * kStep) % 36000));
  }
  const auto revolutions = q.Drain();
  for (std::size_t r = 0; r < revolutions.size(); ++r) {
    std::set<std::uint16_t> distinct(revolutions[r].begin(), revolutions[r].end());
    EXPECT_EQ(distinct.size(), revolutions[r].size())
        << "revolution " << r << " holds an azimuth twice: " << ::testing::PrintToString(revolutions[r]);
    // A packet swapped across the end of its revolution is left out of both.
    if (c.swap_neighbours) {
      EXPECT_GE(revolutions[r].size(), kPacketsPerRevolution - 1) << "revolution " << r;
    } else {
      EXPECT_EQ(revolutions[r].size(), kPacketsPerRevolution) << "revolution " << r;
    }
  }
  if (c.reported) {
    EXPECT_EQ(revolutions.size() + q.buffer.RevolutionsDropped(), static_cast<std::size_t>(kRevolutions));
    EXPECT_EQ(q.buffer.RevolutionsDropped(), c.dropped);
  } else {
    EXPECT_GT(q.buffer.RevolutionsDropped(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RevolutionQueueLossTest,
    ::testing::Values(
        // Nothing lost, neighbours swapped: every revolution whole, none dropped.
        QueueLossCase{"SwappedNeighbours", 0, 0, true, true, 0},
        // 100 packets cut every 250: every revolution lacks some.
        QueueLossCase{"CutBeforeParsing", 250, 100, true, false, 30},
        // 500 cut every 1000: two revolutions turn wholly within each cut.
        QueueLossCase{"WholeRevolutionsCut", 1000, 500, true, false, 19},
        // 100 dropped every 250 by the kernel, unseen but for the step back.
        QueueLossCase{"SilentLossOfMoreThanHalfATurn", 250, 100, false, false, 0},
        // A single packet cut now and then, neighbours swapped.
        QueueLossCase{"SingleCutsAndSwaps", 500, 1, true, true, 10}),
    [](const ::testing::TestParamInfo<QueueLossCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensor
}  // namespace orvanta
