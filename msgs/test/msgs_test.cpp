// Type identity and wire layout of the own message packages: what publishers,
// subscribers and bag files of other programs rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <ad_localization_msgs/NavStateInfo.h>
#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>
#include <ad_sensor_msgs/RadarEsr.h>
#include <ad_vehicle_msgs/VehicleCmd.h>
#include <ad_vehicle_msgs/VehicleReport.h>

namespace {

namespace mt = ros::message_traits;
namespace ser = ros::serialization;

// Takes its buffer size from the message's own Serializer, so the vector holds the wire bytes and
// nothing more. The size and offset tests rely on this, since an offset into the vector is an
// offset into the message. If the serializer wrote more than it had announced, OStream would throw
// instead of writing past the end.
template <class M>
std::vector<std::uint8_t> Serialize(const M& msg) {
  std::vector<std::uint8_t> bytes(ser::serializationLength(msg));
  ser::OStream out(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ser::serialize(out, msg);
  return bytes;
}

// The bytes come in by value because IStream wants a writable pointer; the caller's vector stays
// unchanged. A buffer that ends too early makes IStream throw, and the exception passes to the
// caller. Bytes left over after the last field are not reported.
template <class M>
M Deserialize(std::vector<std::uint8_t> bytes) {
  M msg;
  ser::IStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ser::deserialize(in, msg);
  return msg;
}

// Samples the layouts are stated for.
ad_monitor_msgs::NodeStateInfo RadarState() {
  ad_monitor_msgs::NodeStateInfo m;
  m.name = "radar";
  m.status = ad_monitor_msgs::NodeStateInfo::RUNNING;
  // Every byte of the pid differs, as in wall_time_ns below, so a swapped byte order or a shift by
  // one byte changes the value read back.
  m.pid = 0x01020304u;
  m.is_nodelet = false;
  m.wall_time_ns = 0x1122334455667788ull;
  return m;
}

// The 13-character frame id moves every part of the report to 16 + 13 = 29 and beyond. The offset
// table and the expected size 319 + 13 both depend on that length, so a new frame id here means
// changing kMkzB and the size too.
ad_vehicle_msgs::VehicleReport MkzReport() {
  ad_vehicle_msgs::VehicleReport m;
  m.header.frame_id = "LINCOLNMKZ_AS";
  m.mode.enable = 1;
  m.gear.command = ad_vehicle_msgs::GearReport::GEAR_DRIVE;
  m.misc.reserved[0] = 0xAB;
  return m;
}

// The frame id stays empty, so the header takes 16 bytes: seq 4, stamp 8, string length 4. The
// marked fields then sit at 17, 40 and 48, the last being the final byte of the 49. A field added,
// dropped or resized before them moves them off those offsets.
ad_vehicle_msgs::VehicleCmd PlainCmd() {
  ad_vehicle_msgs::VehicleCmd m;
  m.throttle_value = 12.5f;
  m.turn_right = 1;
  m.reserved[7] = 0xCD;
  return m;
}

// Clusters stay empty and two default objects are added, which makes the two list counts differ (0
// and 2). The header takes 19 bytes with "abc", the object list starts at 40, and 40 + 2 * 86
// gives the 212 bytes expected below.
ad_sensor_msgs::RadarConti ContiWithTwoObjects() {
  ad_sensor_msgs::RadarConti m;
  m.header.frame_id = "abc";
  m.object_list.resize(2);
  return m;
}

// There is a single list here, so its elements start at 36, and 36 + 3 * 43 gives the 165 bytes
// expected below.
ad_sensor_msgs::RadarEsr EsrWithThreeObjects() {
  ad_sensor_msgs::RadarEsr m;
  m.header.frame_id = "abc";
  m.object_list.resize(3);
  return m;
}

// Both strings are empty but still send their 4-byte lengths: 16 + 8 + 4 + 4 puts odometry at 32,
// and 30 * 8 more bytes end the message at 272. Setting the first and last elements pins both ends
// of the array, which has no count on the wire.
ad_localization_msgs::NavStateInfo EmptyNavState() {
  ad_localization_msgs::NavStateInfo m;
  m.time_ns = 42;
  m.odometry[0] = 1.5;
  m.odometry[29] = -2.0;
  return m;
}

// Plain values gathered from one message type, each measured value next to its expected one, so
// that a single test body can check types that share no base class.
struct Identity {
  std::string data_type;
  std::string md5;
  bool has_header;
  std::size_t definition_length;           // of the text handed to ROS
  std::size_t expected_definition_length;  // 0: not pinned
  std::size_t sample_size;                 // serialised size of the sample
  std::size_t expected_size;
};

// Reads the ROS traits while M is still known. The type name, md5 sum and definition come from the
// type alone; the sample matters only for the serialised size.
template <class M>
Identity Describe(const M& sample, std::size_t definition_length, std::size_t expected_size) {
  return {mt::DataType<M>::value(), mt::MD5Sum<M>::value(), mt::HasHeader<M>::value,
          std::strlen(mt::Definition<M>::value()), definition_length,
          ser::serializationLength(sample), expected_size};
}

struct IdentityCase {
  const char* data_type;
  const char* md5;
  bool has_header;
  // Hides the message type behind a common signature, so one table can hold them all. The sample
  // is built when the test runs, not when the table is initialised.
  std::function<Identity()> describe;
};

// GoogleTest finds this overload through the namespace of IdentityCase, so it has to stay in the
// same one. It makes a failing case print its type name instead of the raw bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.data_type; }

// A test name from a label: letters and digits kept, everything else "_".
std::string NameOf(const std::string& label) {
  std::string name;
  // GoogleTest accepts only letters, digits and underscores in these names and requires them to be
  // unique: "VehicleCmd reserved[7]" becomes "VehicleCmd_reserved_7_". Two labels that differ only
  // in punctuation would collide. The cast is needed because isalnum is undefined for negative
  // char values.
  for (char ch : label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class MessageIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(MessageIdentityTest, TypeNameMd5HeaderDefinitionAndSize) {
  const IdentityCase& c = GetParam();
  const Identity id = c.describe();
  EXPECT_EQ(id.data_type, c.data_type);
  EXPECT_EQ(id.md5, c.md5);
  EXPECT_EQ(id.has_header, c.has_header);
  EXPECT_EQ(id.sample_size, id.expected_size);
  if (id.expected_definition_length != 0) {
    EXPECT_EQ(id.definition_length, id.expected_definition_length);
  }
}

// The numbers passed to Describe are the definition length (0 where it is not pinned) and the
// sample's size. The element types without a header take their expected md5 from the trait itself,
// so those rows pin the name, the absence of a header and the size of one element.
const IdentityCase kIdentityCases[] = {
    {"ad_monitor_msgs/NodeStateInfo", "f0b1bd5125d603381a1b37e01b721c96", true,
     [] { return Describe(RadarState(), 1587, 38 + 5); }},
    {"ad_sensor_msgs/RadarConti", "78220c022b63ded3839bbaf7676bccb3", true,
     [] { return Describe(ContiWithTwoObjects(), 0, 212); }},
    {"ad_sensor_msgs/RadarEsr", "4a8b144849615d93c891bc0410b54271", true,
     [] { return Describe(EsrWithThreeObjects(), 0, 165); }},
    {"ad_sensor_msgs/RadarContiCluster", mt::MD5Sum<ad_sensor_msgs::RadarContiCluster>::value(), false,
     [] { return Describe(ad_sensor_msgs::RadarContiCluster(), 0, 53); }},
    {"ad_sensor_msgs/RadarContiObject", mt::MD5Sum<ad_sensor_msgs::RadarContiObject>::value(), false,
     [] { return Describe(ad_sensor_msgs::RadarContiObject(), 0, 86); }},
    {"ad_sensor_msgs/RadarEsrObject", mt::MD5Sum<ad_sensor_msgs::RadarEsrObject>::value(), false,
     [] { return Describe(ad_sensor_msgs::RadarEsrObject(), 0, 43); }},
    {"ad_vehicle_msgs/VehicleReport", "4bb9454b337d432ad1aa28e76f07624b", true,
     [] { return Describe(MkzReport(), 4677, 319 + 13); }},
    {"ad_vehicle_msgs/VehicleCmd", "79b9b0a55b9064d7164c5085af0eb3fb", true,
     [] { return Describe(PlainCmd(), 0, 49); }},
    {"ad_localization_msgs/NavStateInfo", "2e98b301f452bfe9d8755b6a278e5777", true,
     [] { return Describe(EmptyNavState(), 0, 272); }},
};

INSTANTIATE_TEST_SUITE_P(Messages, MessageIdentityTest, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                           return NameOf(info.param.data_type);
                         });

// Definition texts handed to ROS when advertising: embedded types follow the
// main text, each after the 80-character separator and its "MSG:" line.
TEST(MessageDefinitionTest, EmbeddedTypesFollowInOrder) {
  const std::string conti = mt::Definition<ad_sensor_msgs::RadarConti>::value();
  EXPECT_NE(conti.find(std::string(80, '=') + "\nMSG: ad_sensor_msgs/RadarContiCluster\n"), std::string::npos);
  EXPECT_NE(conti.find("MSG: ad_sensor_msgs/RadarContiObject\n"), std::string::npos);
  const std::string report = mt::Definition<ad_vehicle_msgs::VehicleReport>::value();
  // find gives the position of the first match, so a smaller result means an earlier place in the
  // text. The two comparisons chain Header, ModeReport and Misc.
  EXPECT_LT(report.find("MSG: std_msgs/Header\n"), report.find("MSG: ad_vehicle_msgs/ModeReport\n"));
  EXPECT_LT(report.find("MSG: ad_vehicle_msgs/ModeReport\n"), report.find("MSG: ad_vehicle_msgs/Misc\n"));
}

// One field of one serialised sample: little-endian value of `width` bytes.
struct OffsetCase {
  const char* what;
  std::function<std::vector<std::uint8_t>()> bytes;
  std::size_t offset;
  // At most 8, because ReadLe collects the bytes in a 64-bit value.
  std::size_t width;
  std::uint64_t expected;
};

// Byte i is shifted up by 8 * i bits, so the bytes 04 03 02 01 at offset 26 read as 0x01020304.
// at() throws when the field would lie beyond the message, which fails the test instead of reading
// foreign memory.
std::uint64_t ReadLe(const std::vector<std::uint8_t>& b, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b.at(offset + i)} << (8 * i);
  return v;
}

// Copies the representation rather than converting the value, so 12.5f gives 0x41480000 and not
// 12. This lets floating-point fields share the integer comparison of the offset table.
std::uint32_t FloatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::uint64_t DoubleBits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.what; }

class MessageLayoutTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(MessageLayoutTest, FieldSitsAtItsOffset) {
  const OffsetCase& c = GetParam();
  EXPECT_EQ(ReadLe(c.bytes(), c.offset, c.width), c.expected) << c.what;
}

// B = 16 + F (13 for "LINCOLNMKZ_AS"), so the report's parts start at 29.
constexpr std::size_t kMkzB = 16 + 13;

// Columns are label, sample, offset, width and expected value. The pid, for example, follows 16
// header bytes, a 4-byte name length, the 5 letters of "radar" and the status byte, so it starts
// at 26. Strings and lists before a field shift it, so the offsets hold only for these samples.
const OffsetCase kOffsetCases[] = {
    {"NodeStateInfo name length", [] { return Serialize(RadarState()); }, 16, 4, 5},
    {"NodeStateInfo status", [] { return Serialize(RadarState()); }, 25, 1, 2},
    {"NodeStateInfo pid", [] { return Serialize(RadarState()); }, 26, 4, 0x01020304u},
    {"NodeStateInfo is_nodelet", [] { return Serialize(RadarState()); }, 30, 1, 0},
    {"NodeStateInfo wall_time_ns", [] { return Serialize(RadarState()); }, 31, 8, 0x1122334455667788ull},
    {"NodeStateInfo ext_data count", [] { return Serialize(RadarState()); }, 39, 4, 0},
    {"NodeStateInfo header seq and stamp zero", [] { return Serialize(RadarState()); }, 0, 8, 0},
    {"VehicleReport frame id length", [] { return Serialize(MkzReport()); }, 12, 4, 13},
    {"VehicleReport mode.enable", [] { return Serialize(MkzReport()); }, kMkzB, 1, 1},
    {"VehicleReport gear.command", [] { return Serialize(MkzReport()); }, kMkzB + 97, 1, 4},
    {"VehicleReport NMEA length", [] { return Serialize(MkzReport()); }, kMkzB + 231, 4, 0},
    {"VehicleReport misc.reserved[0]", [] { return Serialize(MkzReport()); }, kMkzB + 295, 1, 0xAB},
    {"VehicleCmd throttle_value", [] { return Serialize(PlainCmd()); }, 17, 4, FloatBits(12.5f)},
    {"VehicleCmd turn_right", [] { return Serialize(PlainCmd()); }, 40, 1, 1},
    {"VehicleCmd reserved[7]", [] { return Serialize(PlainCmd()); }, 48, 1, 0xCD},
    {"RadarConti cluster count", [] { return Serialize(ContiWithTwoObjects()); }, 19 + 8 + 1 + 4, 4, 0},
    {"RadarConti object count", [] { return Serialize(ContiWithTwoObjects()); }, 19 + 8 + 1 + 4 + 4, 4, 2},
    {"RadarEsr object count", [] { return Serialize(EsrWithThreeObjects()); }, 19 + 8 + 1 + 4, 4, 3},
    {"NavStateInfo time_ns", [] { return Serialize(EmptyNavState()); }, 16, 8, 42},
    {"NavStateInfo odometry[0]", [] { return Serialize(EmptyNavState()); }, 32, 8, DoubleBits(1.5)},
    {"NavStateInfo odometry[29]", [] { return Serialize(EmptyNavState()); }, 32 + 29 * 8, 8, DoubleBits(-2.0)},
};

INSTANTIATE_TEST_SUITE_P(Messages, MessageLayoutTest, ::testing::ValuesIn(kOffsetCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) { return NameOf(info.param.what); });

TEST(MessageDecodeTest, StatusNineReadsAsUnknownAndGearFourAsDrive) {
  auto state = RadarState();
  // The value 9 does not survive the round trip: it comes back as UNKNOWN, so a receiver is not
  // handed an undefined status number.
  state.status = 9;
  EXPECT_EQ(Deserialize<ad_monitor_msgs::NodeStateInfo>(Serialize(state)).status,
            ad_monitor_msgs::NodeStateInfo::UNKNOWN);
  EXPECT_EQ(Deserialize<ad_vehicle_msgs::VehicleReport>(Serialize(MkzReport())).gear.command,
            ad_vehicle_msgs::GearReport::GEAR_DRIVE);
}

TEST(MessageDecodeTest, HandWrittenTypesRoundTrip) {
  const auto cmd = Deserialize<ad_vehicle_msgs::VehicleCmd>(Serialize(PlainCmd()));
  EXPECT_EQ(cmd.throttle_value, 12.5f);
  EXPECT_EQ(cmd.turn_right, 1);
  EXPECT_EQ(cmd.reserved[7], 0xCD);
  // Unlike the layout sample, this one fills both strings. Their 5 characters move odometry from
  // 32 to 37, so reading back its last element also shows that the string lengths were followed.
  auto nav = EmptyNavState();
  nav.status = "GOOD";
  nav.ext_text = "x";
  const auto back = Deserialize<ad_localization_msgs::NavStateInfo>(Serialize(nav));
  EXPECT_EQ(back.status, "GOOD");
  EXPECT_EQ(back.ext_text, "x");
  EXPECT_EQ(back.time_ns, 42u);
  EXPECT_EQ(back.odometry[29], -2.0);
}

// A message shorter than its fields never reaches a callback: the reader
// stops with ROS's stream overrun.
TEST(MessageDecodeTest, TruncatedMessagesAreRejected) {
  auto state = Serialize(RadarState());
  // The message ends with the 4-byte ext_data count at offset 39; without its last byte only 3
  // bytes remain for it.
  state.pop_back();
  EXPECT_THROW(Deserialize<ad_monitor_msgs::NodeStateInfo>(state), ros::serialization::StreamOverrunException);
  auto cmd = Serialize(PlainCmd());
  // The last field is the 8-byte reserved array at 41, which now has 7 bytes left.
  cmd.pop_back();
  EXPECT_THROW(Deserialize<ad_vehicle_msgs::VehicleCmd>(cmd), ros::serialization::StreamOverrunException);
  auto nav = Serialize(EmptyNavState());
  // Drops exactly one double. The array has no length on the wire, so the reader still asks for 30
  // elements (240 bytes) and finds 232.
  nav.resize(nav.size() - 8);
  EXPECT_THROW(Deserialize<ad_localization_msgs::NavStateInfo>(nav), ros::serialization::StreamOverrunException);
}

// The generated Python classes (what rostopic, rosbag and other Python tools
// load) against the C++ types: the same type name and md5 sum, so that the
// two connect, and each decodes what the C++ side sends and encodes it back
// to the same bytes. The hand-written types carry an announced md5 sum that
// the generator does not compute; their classes must carry it too.
struct PythonCase {
  const char* package;
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;
  std::string data_type;
  std::string md5;
};

// M is deduced from the sample function's return type, so the type name and md5 sum cannot belong
// to another message than the bytes. Only the function pointer is captured; serialising waits
// until the test calls it.
template <class M>
PythonCase PythonCaseOf(const char* package, const char* name, M (*sample)()) {
  return {package, name, [sample] { return Serialize(sample()); }, mt::DataType<M>::value(), mt::MD5Sum<M>::value()};
}

void PrintTo(const PythonCase& c, std::ostream* os) { *os << c.package << "/" << c.name; }

// Two lowercase digits per byte, high half first, so 0xAB becomes "ab". This is the form Python's
// bytes.hex() prints, which matters because the test compares the two texts directly.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Runs the class's round trip in /usr/bin/python3: "<type> <md5> <hex>".
std::string PythonRoundTrip(const PythonCase& c, const std::string& hex) {
  // The shell passes the package, class name and hex text as sys.argv[1] to [3]. The script stands
  // inside double quotes, so it may use only single quotes itself. Standard error joins the
  // output, so a Python traceback appears in the failed comparison.
  const std::string command = std::string("PYTHONPATH=") + ORVANTA_MSG_PYTHON_DIR +
                              " /usr/bin/python3 -c \""
                              "import importlib, io, sys\n"
                              "m = getattr(importlib.import_module(sys.argv[1] + '.msg'), sys.argv[2])()\n"
                              "m.deserialize(bytes.fromhex(sys.argv[3]))\n"
                              "b = io.BytesIO()\n"
                              "m.serialize(b)\n"
                              "print(m._type, m._md5sum, b.getvalue().hex())\" " +
                              c.package + " " + c.name + " " + hex + " 2>&1";
  std::string output;
  // If the shell cannot be started the output stays empty, and the comparison in the test fails.
  // The exit status is not looked at; the printed text alone decides.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class PythonClassTest : public ::testing::TestWithParam<PythonCase> {};

TEST_P(PythonClassTest, SameTypeAndMd5AndBytes) {
  const PythonCase& c = GetParam();
  const std::string hex = Hex(c.bytes());
  // One comparison covers the type name, the md5 sum and the re-encoded bytes. Anything else the
  // interpreter prints, a warning included, makes it fail too.
  EXPECT_EQ(PythonRoundTrip(c, hex), c.data_type + " " + c.md5 + " " + hex);
}

const PythonCase kPythonCases[] = {
    PythonCaseOf("ad_monitor_msgs", "NodeStateInfo", &RadarState),
    PythonCaseOf("ad_sensor_msgs", "RadarConti", &ContiWithTwoObjects),
    PythonCaseOf("ad_sensor_msgs", "RadarEsr", &EsrWithThreeObjects),
    // Python holds bool fields as bools: a set flag goes back out as 1.
    PythonCaseOf(
        "ad_vehicle_msgs", "VehicleReport",
        +[] {
          // The shared sample holds 0xAB in this flag, which would come back as 01 and change the
          // hex text. The unary plus before the lambda turns it into a plain function pointer,
          // without which PythonCaseOf could not deduce M.
          ad_vehicle_msgs::VehicleReport m = MkzReport();
          m.misc.reserved[0] = 1;
          return m;
        }),
    PythonCaseOf("ad_vehicle_msgs", "VehicleCmd", &PlainCmd),
    PythonCaseOf("ad_localization_msgs", "NavStateInfo", &EmptyNavState),
};

INSTANTIATE_TEST_SUITE_P(Messages, PythonClassTest, ::testing::ValuesIn(kPythonCases),
                         [](const ::testing::TestParamInfo<PythonCase>& info) {
                           return NameOf(std::string(info.param.package) + "_" + info.param.name);
                         });

}  // namespace
