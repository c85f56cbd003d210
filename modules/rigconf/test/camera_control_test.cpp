/*
 * Checks how SpecifyCameraControlConfigFile fills a CameraControl from a JSON file, which is named
 * either by the path argument or, when that is empty, by an environment variable. The fixture
 * writes the documents into a temporary folder and clears the variable before and after a test,
 * since the environment belongs to the whole process. Tests that care about what happens to
 * existing content start from a map holding a "stale" entry, so a replaced map can be told from an
 * untouched one. Status codes are checked together with captured log lines, which show the route
 * that was taken.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config_fixture.h"
#include "groundwork/testing/log_capture.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace sensorconfig {
namespace {

constexpr char kEnv[] = "CAMERA_CONTROL_CONFIG";

class CameraControlTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    // The base class must run first: it creates the temporary folder object that Write goes
    // through.
    TempFolder::SetUp();
    ::unsetenv(kEnv);
  }
  void TearDown() override {
    ::unsetenv(kEnv);
    TempFolder::TearDown();
  }

  // `entries` is raw JSON text for the specification, usually an array, and is pasted in unquoted.
  // The file name is the same on each call, so finish with one document before writing the next.
  std::string ControlFile(const std::string& entries) {
    return Write("control.json", "{\"camera_control\": {\"specification\": " + entries + "}}");
  }

  static CameraControl Stale() {
    CameraControl control;
    control.specification["stale"] = {"old", {9}};
    return control;
  }
};

TEST_F(CameraControlTest, FromPathFirstElementOfAKeyWins) {
  const auto path = ControlFile(R"([
      {"key": "front", "value": {"name": "front_wide", "ids": [0, -1, 2147483647]}},
      {"value": {"ids": [], "name": "rear"}, "key": "back"},
      {"key": "front", "value": {"name": "duplicate", "ids": [5]}}])");
  // The variable is ignored when a path is given.
  ::setenv(kEnv, (root_ + "/absent.json").c_str(), 1);
  orvanta::testing::LogCapture capture;
  CameraControl control = Stale();
  ASSERT_EQ(SpecifyCameraControlConfigFile(&control, path), AD_STATUS_SUCCESS);
  // Silence shows that the variable was not consulted, because the environment route logs an INFO
  // line even when it succeeds.
  EXPECT_EQ(capture.Count(), 0u);
  ASSERT_EQ(control.specification.size(), 2u);
  EXPECT_EQ(control.specification.at("front").name, "front_wide");
  // The outer ids check the signed 32-bit range: -1 must not be refused, and 2147483647 is the
  // largest value that fits.
  EXPECT_EQ(control.specification.at("front").ids, (std::vector<std::int32_t>{0, -1, 2147483647}));
  EXPECT_EQ(control.specification.at("back").name, "rear");
  EXPECT_TRUE(control.specification.at("back").ids.empty());

  // An empty array is a valid document, and it empties the map instead of leaving the two earlier
  // entries.
  ASSERT_EQ(SpecifyCameraControlConfigFile(&control, ControlFile("[]")), AD_STATUS_SUCCESS);
  EXPECT_TRUE(control.specification.empty());
}

TEST_F(CameraControlTest, FailuresFromPath) {
  struct Case {
    std::string label, text;
    bool keeps_record;
  };
  // The cases marked true fail before any element is reached, so the old map must survive. Those
  // marked false fail inside an element, and for them the loop makes no claim about the map.
  const std::vector<Case> cases = {
      {"fractional id", R"({"c": {"specification": [{"key": "k", "value": {"name": "n", "ids": [3.5]}}]}})", false},
      {"id beyond 32 bits",
       R"({"c": {"specification": [{"key": "k", "value": {"name": "n", "ids": [3000000000]}}]}})", false},
      {"no name", R"({"c": {"specification": [{"key": "k", "value": {"ids": []}}]}})", false},
      {"specification not an array", R"({"c": {"specification": {"key": "k"}}})", true},
      {"record not an object", R"({"c": 5})", true},
      {"no specification", R"({"c": {}})", true},
  };
  for (const auto& c : cases) {
    orvanta::testing::LogCapture capture;
    const auto path = Write("bad.json", c.text);
    CameraControl control = Stale();
    EXPECT_EQ(SpecifyCameraControlConfigFile(&control, path), AD_STATUS_INVALID_ARGUMENTS) << c.label;
    // Just the last line is checked for its level, since the reader may log its own message before
    // this warning.
    EXPECT_EQ(capture.Lines().back().level, kLogWarn) << c.label;
    EXPECT_TRUE(capture.Contains("[RIGCONF] Fails to get camera control " + path)) << c.label;
    if (c.keeps_record) {
      EXPECT_EQ(control.specification.count("stale"), 1u) << c.label;
    }
  }
  // An element that fails leaves the map holding the elements before it.
  CameraControl control = Stale();
  EXPECT_EQ(SpecifyCameraControlConfigFile(
                &control, ControlFile(R"([{"key": "a", "value": {"name": "n", "ids": [1]}}, {"key": "b"}])")),
            AD_STATUS_INVALID_ARGUMENTS);
  // Element "a" is complete and "b" lacks its value. A size of 1 shows both that "a" was stored
  // and that "stale" had already been dropped.
  ASSERT_EQ(control.specification.size(), 1u);
  EXPECT_EQ(control.specification.count("a"), 1u);

  orvanta::testing::LogCapture capture;
  // The document itself is valid, so the null output is the one reason left for the failure.
  EXPECT_EQ(SpecifyCameraControlConfigFile(nullptr, ControlFile("[]")), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("Cereal-based reader: null property"));
  EXPECT_TRUE(capture.Contains("Fails to get camera control "));
}

TEST_F(CameraControlTest, FromEnvironmentWhenSet) {
  const auto path = ControlFile(R"([{"key": "k", "value": {"name": "n", "ids": [1, 2]}}])");
  ::setenv(kEnv, path.c_str(), 1);
  orvanta::testing::LogCapture capture;
  CameraControl control;
  ASSERT_EQ(SpecifyCameraControlConfigFile(&control, ""), AD_STATUS_SUCCESS);
  EXPECT_EQ(control.specification.at("k").ids, (std::vector<std::int32_t>{1, 2}));
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogInfo);
  EXPECT_TRUE(capture.Contains("[RIGCONF] Try to get camera control config file from env."));
}

TEST_F(CameraControlTest, UnsetVersusEmptyVariable) {
  // Both blocks share this object, so the second check for "stale" also depends on the first call
  // having left it alone.
  CameraControl control = Stale();
  {
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(SpecifyCameraControlConfigFile(&control, ""), AD_STATUS_INVALID_ARGUMENTS);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, kLogInfo);
    EXPECT_EQ(lines[1].level, kLogError);
    EXPECT_NE(lines[1].text.find("rigconf.cpp:"), std::string::npos);
    EXPECT_NE(lines[1].text.find("[RIGCONF] No path named [CAMERA_CONTROL_CONFIG] found."), std::string::npos);
    EXPECT_EQ(control.specification.count("stale"), 1u);
  }
  {
    ::setenv(kEnv, "", 1);
    // A variable that is set but empty counts as given: the call goes on to open a file and fails
    // there, which is why there are four log lines here and two above.
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(SpecifyCameraControlConfigFile(&control, ""), AD_STATUS_INVALID_ARGUMENTS);
    const auto texts = capture.Texts();
    ASSERT_EQ(texts.size(), 4u);  // INFO, the reader's ERROR and WARN, then ours
    EXPECT_NE(texts[1].find("failed to open json file: "), std::string::npos);
    const std::string tail = "[RIGCONF] Fails to get camera control from env: ";
    // Comparing the end of the text, not just searching it, shows that nothing follows "env: ". A
    // line shorter than `tail` would make the unsigned subtraction wrap and substr throw.
    EXPECT_EQ(texts[3].substr(texts[3].size() - tail.size()), tail);
    EXPECT_EQ(control.specification.count("stale"), 1u);
  }
}

}  // namespace
}  // namespace sensorconfig
}  // namespace orvanta
