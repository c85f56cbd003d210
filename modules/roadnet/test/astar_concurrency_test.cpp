// Route searches from several threads on one graph; `scripts/test --tsan` runs
// them with the library instrumented.
#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "../bench/routing_grid_generator.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"
#include "routing/strategy/astar_strategy.h"
#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {
namespace {

using Path = std::vector<std::shared_ptr<const TopoNode>>;
using Pairs = std::vector<std::pair<TopoNodePtr, TopoNodePtr>>;

constexpr int kThreads = 4;

std::vector<Path> RouteAll(const std::shared_ptr<const TopoGraph>& graph, const Pairs& pairs) {
  const AStarStrategy search;
  std::vector<Path> paths;
  for (const auto& [from, to] : pairs) {
    Path path;
    EXPECT_EQ(search.FindRoute(graph, from, to, &path, false, {}), MAP_OK);
    paths.push_back(std::move(path));
  }
  return paths;
}

class AStarConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routing_grid::GridSpec spec;
    spec.rows = 4;
    spec.sections = 6;
    ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(routing_grid::GenerateRoutingGrid(spec)), 0);
    graph_ = std::make_shared<TopoGraph>();
    ASSERT_EQ(graph_->BuildTopoGraph(), 0);
    std::mt19937_64 rng(7);
    auto any = [&] {
      return graph_->GetNode(routing_grid::LaneId(rng() % 2 == 0, static_cast<int>(rng() % spec.rows),
                                                  static_cast<int>(rng() % spec.sections),
                                                  static_cast<int>(rng() % spec.lanes)));
    };
    for (int i = 0; i < 25; ++i) pairs_.emplace_back(any(), any());
  }

  /// Each thread routes every pair; all must get the paths of `expected`.
  void ExpectThreadsAgree(const std::vector<Path>& expected) {
    std::vector<std::vector<Path>> got(kThreads);
    std::vector<std::thread> threads;
    const std::shared_ptr<const TopoGraph> graph = graph_;
    for (auto& paths : got) threads.emplace_back([&graph, &paths, this] { paths = RouteAll(graph, pairs_); });
    for (auto& thread : threads) thread.join();
    for (const auto& paths : got) EXPECT_EQ(paths, expected);
  }

  std::shared_ptr<TopoGraph> graph_;
  Pairs pairs_;
};

TEST_F(AStarConcurrencyTest, SearchesFromSeveralThreadsAgreeWithOneThread) {
  ExpectThreadsAgree(RouteAll(graph_, pairs_));
}

TEST_F(AStarConcurrencyTest, ThreadsThatMeetAGraphWithANewEdgeAgree) {
  // An edge added to the built graph (again, under its id): the first
  // searches of all threads find the graph's compact form to be remade.
  const std::vector<Path> expected = RouteAll(graph_, pairs_);
  LaneLinkList links;
  HDMapUtil::GetInstance().GetSuccessorLinks(HDMapUtil::GetInstance().GetLaneById(routing_grid::LaneId(true, 0, 0, 1)),
                                             &links);
  ASSERT_FALSE(links.empty());
  graph_->SetLaneLinkEdge(links.front(), 1000.0);
  ExpectThreadsAgree(expected);
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
