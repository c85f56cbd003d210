#include "driver/canbus/can_client/control_message.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "devhub/testing/control_builder.h"

namespace orvanta {
namespace sensor {
namespace can_client {
namespace {

using testing::ControlBuilder;

ReceiveControl Walk(const std::vector<unsigned char>& bytes) { return WalkControlMessages(bytes.data(), bytes.size()); }

TEST(ControlMessageWalk, ReadsStampAndDroppedCounterInEitherOrder) {
  ControlBuilder a;
  a.Stamp(1700000000, 123456789).Dropped(5);
  ControlBuilder b;
  b.Dropped(5).Stamp(1700000000, 123456789);
  for (const auto* builder : {&a, &b}) {
    const ReceiveControl c = Walk(builder->Bytes());
    EXPECT_TRUE(c.has_stamp);
    EXPECT_EQ(c.stamp_ns, 1700000000ULL * 1000000000ULL + 123456789ULL);
    EXPECT_TRUE(c.has_dropped);
    EXPECT_EQ(c.dropped, 5u);
  }
  // The kernel's control buffer of the client is 88 bytes: both messages fit.
  EXPECT_LE(a.Bytes().size(), 88u);
}

TEST(ControlMessageWalk, MissingOrMalformedPartsAreReportedAsAbsent) {
  struct Case {
    const char* name;
    ControlBuilder builder;
    bool has_stamp;
    bool has_dropped;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", ControlBuilder(), false, false});
  cases.push_back({"counter only", ControlBuilder().Dropped(7), false, true});
  cases.push_back({"zero stamp", ControlBuilder().Stamp(0, 0).Dropped(1), false, true});
  cases.push_back({"nanoseconds out of range", ControlBuilder().Stamp(5, 1000000000L), false, false});
  {
    // A time-stamping message too short for one time value is skipped; the
    // walk goes on to the counter.
    std::uint32_t small = 1;
    ControlBuilder builder;
    builder.Add(SOL_SOCKET, SO_TIMESTAMPING, &small, sizeof(small)).Dropped(3);
    cases.push_back({"short stamp", builder, false, true});
  }
  {
    // The walk stops at the first message of another level.
    int ttl = 64;
    ControlBuilder builder;
    builder.Add(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)).Stamp(1, 2).Dropped(3);
    cases.push_back({"other level first", builder, false, false});
  }
  {
    ControlBuilder builder;
    builder.Stamp(1, 2).Dropped(3);
    // A header claiming more bytes than were received ends the walk.
    struct cmsghdr header;
    std::memcpy(&header, builder.Bytes().data(), sizeof(header));
    header.cmsg_len = 4096;
    std::memcpy(builder.MutableBytes().data(), &header, sizeof(header));
    cases.push_back({"oversized header", builder, false, false});
  }
  {
    ControlBuilder builder;
    builder.Stamp(1, 2);
    struct cmsghdr header;
    std::memcpy(&header, builder.Bytes().data(), sizeof(header));
    header.cmsg_len = 3;  // shorter than a header: would loop forever if trusted
    std::memcpy(builder.MutableBytes().data(), &header, sizeof(header));
    cases.push_back({"undersized header", builder, false, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiveControl r = Walk(c.builder.Bytes());
    EXPECT_EQ(r.has_stamp, c.has_stamp);
    EXPECT_EQ(r.has_dropped, c.has_dropped);
    if (!r.has_stamp) {
      EXPECT_EQ(r.stamp_ns, 0u);
    }
  }
}

TEST(ControlMessageWalk, StopsWhereTheReceivedLengthEnds) {
  ControlBuilder builder;
  builder.Stamp(10, 20).Dropped(9);
  const auto& bytes = builder.Bytes();
  const std::size_t first = CMSG_SPACE(3 * sizeof(struct timespec));
  // Every cut inside the second message leaves only the first (its trailing
  // alignment padding may be missing: the kernel does not send it).
  for (std::size_t length = first; length < first + CMSG_LEN(sizeof(std::uint32_t)); ++length) {
    const ReceiveControl r = WalkControlMessages(bytes.data(), length);
    EXPECT_TRUE(r.has_stamp) << length;
    EXPECT_FALSE(r.has_dropped) << length;
  }
  // Cuts inside the first give nothing, and never read past the length.
  for (std::size_t length = 0; length < first; ++length) {
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
    const ReceiveControl r = WalkControlMessages(cut.data(), cut.size());
    EXPECT_FALSE(r.has_stamp) << length;
    EXPECT_FALSE(r.has_dropped) << length;
  }
  EXPECT_TRUE(WalkControlMessages(bytes.data(), first + CMSG_LEN(sizeof(std::uint32_t))).has_dropped);
  EXPECT_FALSE(WalkControlMessages(nullptr, 64).has_stamp);
}

TEST(ControlMessageWalk, ReadsFromAnUnalignedBuffer) {
  ControlBuilder builder;
  builder.Stamp(42, 7).Dropped(11);
  std::vector<unsigned char> shifted(builder.Bytes().size() + 1);
  std::memcpy(shifted.data() + 1, builder.Bytes().data(), builder.Bytes().size());
  const ReceiveControl r = WalkControlMessages(shifted.data() + 1, builder.Bytes().size());
  EXPECT_EQ(r.stamp_ns, 42000000007ULL);
  EXPECT_EQ(r.dropped, 11u);
}

}  // namespace
}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
