#include "groundwork/any.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

struct Counted {
  static int constructed;
  static int destroyed;
  Counted() { ++constructed; }
  Counted(const Counted& other) : name(other.name), values(other.values) { ++constructed; }
  Counted(Counted&& other) noexcept : name(std::move(other.name)), values(std::move(other.values)) { ++constructed; }
  ~Counted() { ++destroyed; }
  std::string name;
  std::vector<int> values;
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

struct Other {
  double x = 1.5;
};

TEST(AnyTest, EmptyCopiesAsEmpty) {
  Any empty;
  Any copy(empty);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(AnyCast<int>(copy), nullptr);
}

TEST(AnyTest, CopiesAndAssignmentsAreDeep) {
  Counted record;
  record.name = "lidar";
  record.values = {1, 2, 3};
  auto source = std::make_unique<Any>(record);
  Any copy(*source);
  Any assigned(Other{});
  assigned = *source;
  AnyCast<Counted>(*source)->name = "changed";
  AnyCast<Counted>(*source)->values.push_back(4);
  source.reset();
  ASSERT_NE(AnyCast<Counted>(copy), nullptr);
  EXPECT_EQ(AnyCast<Counted>(copy)->name, "lidar");
  EXPECT_EQ(AnyCast<Counted>(copy)->values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(AnyCast<Counted>(assigned)->name, "lidar");

  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(AnyCast<Counted>(assigned)->name, "lidar");

  Any moved(std::move(copy));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(AnyCast<Counted>(moved)->name, "lidar");
}

TEST(AnyTest, ReadingAsAnotherTypeGivesNull) {
  const Any any(Other{});
  EXPECT_EQ(AnyCast<Counted>(any), nullptr);
  ASSERT_NE(AnyCast<Other>(any), nullptr);
  EXPECT_DOUBLE_EQ(AnyCast<Other>(any)->x, 1.5);
}

TEST(AnyTest, EveryHeldRecordIsDestroyedExactlyOnce) {
  Counted::constructed = 0;
  Counted::destroyed = 0;
  {
    std::vector<Any> values;
    values.emplace_back(Counted{});
    values.emplace_back(Other{});
    values.emplace_back(std::string("text"));
    values.emplace_back(Counted{});
    std::vector<Any> copies = values;
    copies[0] = values[3];
    copies[1] = std::move(copies[0]);
    values.resize(10);  // moves the elements
  }
  EXPECT_GT(Counted::constructed, 0);
  EXPECT_EQ(Counted::constructed, Counted::destroyed);
}

}  // namespace
}  // namespace orvanta
