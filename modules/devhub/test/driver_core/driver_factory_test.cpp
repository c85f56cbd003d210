// The driver factory: which driver each kind gives for each record type, the
// CAN fallback through the converting decorator, decorators, callback binding,
// registration and the checked read of the driver configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devhub/driver_config.h"
#include "devhub/driver_decorator/driver_decorator_convertor.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/sensor_config.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/fake_drivers.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::FakeByteDriver;
using orvanta::testing::RecordingCanDriver;

/// Registries as the library fills them: byte-stream kinds 0-3, the polling
/// CAN driver for 4, 6 and 7, the asynchronous one for 5.
struct Registries {
  // Each test builds its own maps and passes them to create_driver, so what it registers does not
  // leak into other tests or the process-wide registry.
  DriverFactoryMap<RawData> raw;
  DriverFactoryMap<CanFrame> can;
  Registries() {
    for (DriverType type : {SOCKET, IPC, ASIO_TCP, ASIO_SERIAL}) {
      // The creator captures the kind and stores it in the driver, so a test can tell through
      // kind() which entry was used.
      raw.Register(type, [type](const DriverFactoryConfig<RawData>&) {
        return std::make_shared<FakeByteDriver>(static_cast<int>(type));
      });
    }
    for (DriverType type : {DRIVEWORKS_CAN, KVASER_CAN, SOCKET_CAN}) {
      // The three kinds share the name "polling", which is how the table test tells them from the
      // "async" kind below.
      can.Register(
          type, [](const DriverFactoryConfig<CanFrame>&) { return std::make_shared<RecordingCanDriver>("polling"); });
    }
    can.Register(DATASPEED_CAN,
                 [](const DriverFactoryConfig<CanFrame>&) { return std::make_shared<RecordingCanDriver>("async"); });
  }
};

// Passing false gives a buffer without a pool, which hands out no nodes; one test below relies on
// that.
std::shared_ptr<DataBuffer<RawData>> RawBuffer(bool use_pool = true) {
  BufferConfig<RawData> config;
  config.buffer_size = 16;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<RawData>;
  DataConfig<RawData> data_config;
  data_config.data_size = 64;
  return std::make_shared<DataBuffer<RawData>>(config, data_config, use_pool);
}

std::shared_ptr<DataBuffer<CanFrame>> CanBuffer() {
  BufferConfig<CanFrame> config;
  config.buffer_size = 16;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
}

TEST(DriverFactoryTest, CanFrameDriverPerKind) {
  Registries registries;
  struct Row {
    // A plain int, so that the table can also hold values outside the known kinds, such as 8 and
    // -1.
    int type;
    const char* expected;  // "polling", "async", "convertor" or nullptr
  };
  // Kinds 0 to 3 are missing from the CAN map and are found in the byte-stream map, hence the
  // converter. Kinds 4 to 7 are found in the CAN map directly. The values 8 and -1 are in neither,
  // so no driver results.
  const Row rows[] = {{0, "convertor"}, {1, "convertor"}, {2, "convertor"}, {3, "convertor"}, {4, "polling"},
                      {5, "async"},     {6, "polling"},   {7, "polling"},   {8, nullptr},     {-1, nullptr}};
  for (const Row& row : rows) {
    // Adds the kind to every failure message of this round, since all rows share the same checks.
    SCOPED_TRACE(row.type);
    DriverFactoryConfig<CanFrame> config;
    config.driver_type = static_cast<DriverType>(row.type);
    auto driver = DriverFactory::create_driver(config, CanBuffer(), registries.raw, registries.can);
    if (row.expected == nullptr) {
      EXPECT_FALSE(driver);
      continue;
    }
    ASSERT_TRUE(driver);
    if (std::string(row.expected) == "convertor") {
      auto* convertor = dynamic_cast<DriverDecoratorConvertor<RawData, CanFrame>*>(driver.get());
      ASSERT_NE(convertor, nullptr);
      // Looking inside the converter shows that the fallback used the byte-stream entry of the
      // same kind, and not merely some byte driver.
      auto* inner = dynamic_cast<FakeByteDriver*>(convertor->wrapped_driver().get());
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->kind(), row.type);
      EXPECT_EQ(inner->set_callback_calls, 1) << "the converter hands the byte driver its own callbacks";
    } else {
      auto* can = dynamic_cast<RecordingCanDriver*>(driver.get());
      ASSERT_NE(can, nullptr);
      EXPECT_EQ(can->name, row.expected);
    }
  }
}

TEST(DriverFactoryTest, RawDataDriverPerKind) {
  Registries registries;
  // Runs one step past the known kinds at both ends, -1 and 8.
  for (int type = -1; type <= 8; ++type) {
    SCOPED_TRACE(type);
    DriverFactoryConfig<RawData> config;
    config.driver_type = static_cast<DriverType>(type);
    auto driver = DriverFactory::create_driver(config, RawBuffer(), registries.raw);
    if (type >= 0 && type <= 3) {
      // A missing driver also ends up as a null pointer here, so the ASSERT_NE catches both no
      // driver and one of the wrong class.
      auto* fake = dynamic_cast<FakeByteDriver*>(driver.get());
      ASSERT_NE(fake, nullptr);
      EXPECT_EQ(fake->kind(), type);
    } else {
      EXPECT_FALSE(driver) << "CAN kinds and unknown kinds have no byte-stream driver";
    }
  }
}

TEST(DriverFactoryTest, CanCreatorReturningNothingFallsBackToTheByteStreamKind) {
  Registries registries;
  DriverFactoryMap<CanFrame> can;
  // An entry exists for this kind but yields nothing. The factory must treat that like a missing
  // entry and go on to the byte-stream map, where IPC is registered.
  can.Register(IPC, [](const DriverFactoryConfig<CanFrame>&) { return nullptr; });
  DriverFactoryConfig<CanFrame> config;
  config.driver_type = IPC;
  auto driver = DriverFactory::create_driver(config, CanBuffer(), registries.raw, can);
  // The extra parentheses keep the comma between the template arguments from being read as a
  // separator of macro arguments.
  EXPECT_NE((dynamic_cast<DriverDecoratorConvertor<RawData, CanFrame>*>(driver.get())), nullptr);

  DriverFactoryMap<RawData> raw;
  raw.Register(SOCKET, [](const DriverFactoryConfig<RawData>&) { return nullptr; });
  DriverFactoryConfig<RawData> raw_config;
  raw_config.driver_type = SOCKET;
  // Byte-stream records have no second map to turn to, so an empty result from the creator is
  // final.
  EXPECT_FALSE(DriverFactory::create_driver(raw_config, RawBuffer(), raw));
}

TEST(DriverFactoryTest, DecoratorEntries) {
  Registries registries;
  DriverDecoratorConfig entry;
  // Nothing is registered under this value yet. The order of the test depends on it: the failing
  // calls come first, the registration last.
  entry.decorator_type = static_cast<DriverDecoratorType>(1);

  DriverFactoryConfig<RawData> raw_config;
  raw_config.driver_type = SOCKET;
  raw_config.decorator_configs.push_back(entry);
  EXPECT_FALSE(DriverFactory::create_driver(raw_config, RawBuffer(), registries.raw)) << "no decorator kind is known";

  DriverFactoryConfig<CanFrame> can_config;
  can_config.driver_type = SOCKET_CAN;
  can_config.decorator_configs.push_back(entry);
  // SOCKET_CAN has its own CAN creator, so the unknown entry is not looked up and creation
  // succeeds.
  EXPECT_TRUE(DriverFactory::create_driver(can_config, CanBuffer(), registries.raw, registries.can))
      << "entries are ignored on the direct CAN path";
  // Only the kind changes. IPC goes through the byte-stream map, where the same unknown entry now
  // makes creation fail.
  can_config.driver_type = IPC;
  EXPECT_FALSE(DriverFactory::create_driver(can_config, CanBuffer(), registries.raw, registries.can))
      << "the CAN entries apply to the byte-stream fallback";

  // A registered decorator kind wraps the driver, in order.
  registries.raw.RegisterDecorator(entry.decorator_type,
                                   [](std::shared_ptr<DriverBase<RawData>> inner, const DriverDecoratorConfig&) {
                                     // The wrapper takes over the driver made so far, so the
                                     // caller owns the whole chain through the outermost pointer.
                                     return std::make_shared<DriverDecoratorBase<RawData>>(std::move(inner));
                                   });
  auto driver = DriverFactory::create_driver(raw_config, RawBuffer(), registries.raw);
  // FakeByteDriver does not derive from the decorator base, so a successful cast proves that the
  // wrapping took place.
  EXPECT_NE(dynamic_cast<DriverDecoratorBase<RawData>*>(driver.get()), nullptr);
}

TEST(DriverFactoryTest, CallbacksFeedTheBufferAndKeepItAlive) {
  Registries registries;
  DriverFactoryConfig<CanFrame> config;
  config.driver_type = KVASER_CAN;
  auto buffer = CanBuffer();
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  // Watches the buffer's lifetime without extending it.
  std::weak_ptr<DataBuffer<CanFrame>> weak = buffer;
  auto driver = DriverFactory::create_driver(config, buffer, registries.raw, registries.can);
  ASSERT_TRUE(driver);
  auto* fake = dynamic_cast<RecordingCanDriver*>(driver.get());
  // The test never calls set_callback, so a frame can reach the buffer only through the callbacks
  // that create_driver bound.
  ASSERT_TRUE(fake->ProduceOne(0x42));
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &node));
  EXPECT_EQ(node->data->id, 0x42u);
  node.reset();

  // This drops the test's own reference. The buffer now lives on through the driver's callbacks
  // alone, and producing a second frame still works.
  buffer.reset();
  EXPECT_FALSE(weak.expired()) << "the driver's callbacks hold the buffer";
  EXPECT_TRUE(fake->ProduceOne(0x43));
  // Destroying the driver destroys its callbacks and with them the last reference to the buffer.
  // `fake` points into this driver and must not be used afterwards.
  driver.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(DriverFactoryTest, BufferWithoutPoolYieldsEmptyNodes) {
  Registries registries;
  DriverFactoryConfig<RawData> config;
  config.driver_type = IPC;
  auto driver = DriverFactory::create_driver(config, RawBuffer(false), registries.raw);
  ASSERT_TRUE(driver);
  // Creation does not depend on the pool; its absence shows only when a node is asked for, and the
  // caller has to check for an empty one.
  EXPECT_FALSE(static_cast<FakeByteDriver*>(driver.get())->TakeNode());
  EXPECT_FALSE(DriverFactory::create_driver(config, nullptr, registries.raw)) << "no buffer, no driver";
}

TEST(DriverFactoryTest, RepeatedRegistrationKeepsTheFirstAndLogsTheStatusLine) {
  DriverFactoryMap<RawData> map;
  EXPECT_TRUE(map.Register(SOCKET, [](const DriverFactoryConfig<RawData>&) { return std::make_shared<FakeByteDriver>(1); }));
  // Capturing starts after the first registration, so the count of 1 belongs to the repeated one
  // alone.
  testing::LogCapture capture;
  EXPECT_FALSE(map.Register(SOCKET, [](const DriverFactoryConfig<RawData>&) { return std::make_shared<FakeByteDriver>(2); }));
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogError);
  // The status line names the source file it was logged from, so moving the registration code to
  // another file breaks this check.
  EXPECT_NE(capture.Texts()[0].find("driver_factory.cpp:"), std::string::npos) << capture.Texts()[0];
  EXPECT_NE(capture.Texts()[0].find(" Internal error"), std::string::npos) << capture.Texts()[0];
  DriverFactoryConfig<RawData> config;
  config.driver_type = SOCKET;
  // Find gives a pointer to the stored creator. Calling it directly leaves out create_driver, so
  // no buffer is needed and the kind shows which creator was kept.
  auto driver = (*map.Find(SOCKET))(config);
  EXPECT_EQ(static_cast<FakeByteDriver*>(driver.get())->kind(), 1);
}

/// A driver built from a configuration record, as the real creators do.
class ConfiguredDriver : public FakeByteDriver {
 public:
  // Keeps its own copy of the record, so a test can compare what the creator passed on after the
  // configuration has changed.
  explicit ConfiguredDriver(const IPCDriverConfig& config) : config_(config) {}
  const IPCDriverConfig& config() const { return config_; }

 private:
  IPCDriverConfig config_;
};

// A kind value no driver of the library uses, registered through the
// process-wide registry as a driver source file does.
constexpr DriverType kTestKind = static_cast<DriverType>(90);
// Runs during static initialisation, before main, so the tests below can look the kind up without
// registering it themselves.
ORV_REGISTER_DRIVER(RawData, kTestKind, [](const DriverFactoryConfig<RawData>&) -> std::shared_ptr<DriverBase<RawData>> {
  return std::make_shared<FakeByteDriver>(90);
})
constexpr DriverType kConfiguredKind = static_cast<DriverType>(91);
// The two strings are for messages: the first names the expected record, the second is the log
// tag. The creator test below checks both in a logged line.
ORV_REGISTER_DRIVER(RawData, kConfiguredKind,
                    MakeDriverCreator<RawData, ConfiguredDriver, IPCDriverConfig>("IPCDriverConfig", "DRIVER_IPC"))

TEST(DriverFactoryTest, RegistrarFillsTheProcessWideRegistryAtLoad) {
  EXPECT_TRUE(DriverFactoryMap<RawData>::getInstance().Has(kTestKind));
  EXPECT_TRUE(DriverFactoryMap<RawData>::getInstance().Has(kConfiguredKind));
  // Equal addresses mean that there is one registry per record type, shared by every caller.
  EXPECT_EQ(&DriverFactoryMap<RawData>::getInstance(), &DriverFactoryMap<RawData>::getInstance());
  DriverFactoryConfig<RawData> config;
  config.driver_type = kTestKind;
  // Without explicit maps the process-wide registry is searched, which is why the kind registered
  // above is found.
  auto driver = DriverFactory::create_driver<RawData>(config, RawBuffer());
  ASSERT_TRUE(driver);
  EXPECT_EQ(static_cast<FakeByteDriver*>(driver.get())->kind(), 90);

  DriverFactoryConfig<CanFrame> can_config;
  can_config.driver_type = kTestKind;
  // The kind was registered for byte streams only, so a CAN request for it falls back to the
  // converter, as with the local maps.
  auto can_driver = DriverFactory::create_driver<CanFrame>(can_config, CanBuffer());
  EXPECT_NE((dynamic_cast<DriverDecoratorConvertor<RawData, CanFrame>*>(can_driver.get())), nullptr);

  testing::LogCapture capture;
  // Constructing the helper registers its creator, here for a kind already taken. The driver made
  // afterwards must still report 90, not 91.
  DriverFactoryMap<RawData>::DriverFactoryMapHelper again(kTestKind, [](const DriverFactoryConfig<RawData>&) {
    return std::make_shared<FakeByteDriver>(91);
  });
  EXPECT_TRUE(capture.Contains("Internal error"));
  driver = DriverFactory::create_driver<RawData>(config, RawBuffer());
  EXPECT_EQ(static_cast<FakeByteDriver*>(driver.get())->kind(), 90) << "the first registration wins";
}

TEST(DriverFactoryTest, CreatorChecksTheTypeOfTheHeldConfiguration) {
  DriverFactoryMap<RawData> map;
  map.Register(IPC, MakeDriverCreator<RawData, ConfiguredDriver, IPCDriverConfig>("IPCDriverConfig", "DRIVER_IPC"));
  DriverFactoryConfig<RawData> config;
  config.driver_type = IPC;

  IPCDriverConfig ipc;
  ipc.channel_name = "canbus";
  ipc.frame_size = 14;
  // driver_config can hold a record of any type, so nothing ties it to driver_type at compile
  // time; the creator has to check it when it runs.
  config.driver_config = ipc;
  auto driver = DriverFactory::create_driver(config, RawBuffer(), map);
  ASSERT_TRUE(driver);
  EXPECT_EQ(static_cast<ConfiguredDriver*>(driver.get())->config().channel_name, "canbus");

  testing::LogCapture capture;
  SocketDriverConfig wrong;
  wrong.source_ip = "127.0.0.1";
  // The kind stays IPC while the record is now one for a socket. The creator must notice the
  // mismatch and return no driver.
  config.driver_config = wrong;
  EXPECT_FALSE(DriverFactory::create_driver(config, RawBuffer(), map));
  EXPECT_TRUE(capture.Contains("[DRIVER_IPC] driver type 1: the driver configuration holds another record, expected "
                               "IPCDriverConfig; no driver created"))
      << (capture.Count() ? capture.Texts()[0] : "");
  // Without this, the line from the mismatch above would still be there while the empty case is
  // checked.
  capture.Clear();
  // An empty holder gets a message of its own, distinct from the one for a record of the wrong
  // type.
  config.driver_config = Any();
  EXPECT_FALSE(DriverFactory::create_driver(config, RawBuffer(), map));
  EXPECT_TRUE(capture.Contains("the driver configuration is empty"));
}

TEST(SensorConfigTest, CarriesEverythingAFacadeBuildsFrom) {
  SensorConfig<CanFrame> sensor;
  sensor.name = "canbus";
  sensor.dumper_config.enable = true;
  sensor.dumper_config.path = "/tmp/canbus.dump.rec";
  CanbusDriverConfig can;
  can.type = SOCKETCAN;
  can.params = "vcan0";
  sensor.driver_factory_config.driver_type = SOCKET_CAN;
  sensor.driver_factory_config.driver_config = can;
  sensor.driver_factory_config.buffer_config.buffer_size = 100;
  SensorConfig<CanFrame> copy = sensor;
  // Replacing the original's record after copying shows whether the two share it; if they did, the
  // cast below would find nothing.
  sensor.driver_factory_config.driver_config = Any();
  // The cast gives a null pointer when the held type differs, so it must be checked before `held`
  // is used.
  const auto* held = AnyCast<CanbusDriverConfig>(copy.driver_factory_config.driver_config);
  ASSERT_NE(held, nullptr) << "the copy owns its own configuration record";
  EXPECT_EQ(held->params, "vcan0");
  EXPECT_EQ(held->type, SOCKETCAN);
  EXPECT_EQ(copy.driver_factory_config.buffer_config.buffer_size, 100u);
  EXPECT_EQ(CanbusDriverConfig().type, 0) << "no client kind unless set";
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
