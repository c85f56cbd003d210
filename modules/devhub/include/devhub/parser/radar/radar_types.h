// Records shared by the radar parsers, the radar facade and the radar node:
// the radar settings, the vehicle motion handed to the radars, and the object
// list of one radar measurement cycle.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvanta {

/// Vehicle motion for the radars: 25 single-precision slots. The parsers read
/// `speed`, `yaw_rate` and (the Delphi SRR only) the two acceleration slots;
/// the other slots are carried as zero and read by nobody.
struct StructCanbusDataType {
  float reserved_0_5[6] = {};
  float speed = 0.0f;  ///< m/s, negative when the vehicle moves backwards
  float reserved_7_10[4] = {};
  float acceleration = 0.0f;        ///< low part of the Delphi SRR acceleration word
  float acceleration_upper = 0.0f;  ///< upper part of the Delphi SRR acceleration word
  float reserved_13_14[2] = {};
  float yaw_rate = 0.0f;  ///< rad/s
  float reserved_16_24[9] = {};
};
static_assert(sizeof(StructCanbusDataType) == 25 * sizeof(float), "25 single-precision slots");
static_assert(offsetof(StructCanbusDataType, speed) == 6 * sizeof(float), "speed is slot 6");
static_assert(offsetof(StructCanbusDataType, acceleration) == 11 * sizeof(float), "acceleration is slot 11");
static_assert(offsetof(StructCanbusDataType, acceleration_upper) == 12 * sizeof(float),
              "acceleration_upper is slot 12");
static_assert(offsetof(StructCanbusDataType, yaw_rate) == 15 * sizeof(float), "yaw_rate is slot 15");

/// One radar object (or cluster). Owned through a unique pointer and destroyed
/// through the virtual destructor; the concrete record is a model supplement.
class RawRadarObject {
 public:
  virtual void GetRadarObject() const = 0;
  virtual ~RawRadarObject() = default;
  /// The concrete record (each model overrides with its own return type).
  virtual RawRadarObject* getThisPtr() = 0;
};

/// The objects of one radar measurement cycle, in the order the parser
/// produced them, and the receive stamp of the cycle's last frame (ns; 0 for a
/// list no parser built), which a list without objects carries too.
struct RawRadarObjectList {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  std::string tag;
  Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
  std::uint64_t stamp = 0;
  std::vector<std::unique_ptr<RawRadarObject>> radar_objects_list;
};

/// Radar cycles that the radar sent but no list carried, by cause, and the
/// object messages that the lists which went out lack.
struct RadarCycleLosses {
  /// Cycles with a frame missing: the objects the status announced did not
  /// all come, or the cycle's end never came, so it would have mixed cycles.
  std::uint64_t incomplete = 0;
  /// Cycles of which no frame that starts a cycle came (a step of more than
  /// one in the radar's cycle counter).
  std::uint64_t missed = 0;
  /// Completed lists that nobody took: the receiver fell behind, or stopped.
  std::uint64_t not_taken = 0;
  /// Object messages lost from lists that went out: quality or extended
  /// messages the radar says it sends that did not come for an object of a
  /// published list, and object messages that came outside every cycle
  /// (after a cycle was handed over, before the next one's status).
  std::uint64_t messages = 0;

  /// The object lists lost (the lost messages are not lists).
  std::uint64_t total() const { return incomplete + missed + not_taken; }
  bool any() const { return total() > 0 || messages > 0; }
  RadarCycleLosses& operator+=(const RadarCycleLosses& other) {
    incomplete += other.incomplete;
    missed += other.missed;
    not_taken += other.not_taken;
    messages += other.messages;
    return *this;
  }
};

namespace sensor {

enum RadarType : std::int32_t {
  DELPHI_ESR = 0,
  DELPHI_SRR = 1,
  CONTINENTAL_X08 = 2,
};

/// Parser class name (the factory key and the parser's Name()) to radar type.
static const std::unordered_map<std::string, RadarType> kParserToRadarType = {
    {"DelphiESRRadarParser", DELPHI_ESR},
    {"DelphiSRRRadarParser", DELPHI_SRR},
    {"ContinentalX08RadarParser", CONTINENTAL_X08},
};

/// Settings of one radar, filled by the radar node and copied into the parser.
struct RadarProperty {
  RadarType radar_type = DELPHI_ESR;
  std::uint32_t can_client_type = 0;  ///< CanClientType; 0 when none matched
  std::string device;
  std::string baudrate;
  std::string params;  ///< CAN client parameter (the SocketCAN interface name)
  std::string name;    ///< the radar's frame id
  /// CAN sensor id of a Continental X08 radar: its received and sent frame ids
  /// are offset by 16 x this value. 0 for the other models.
  std::uint8_t sensor_id = 0;
};

}  // namespace sensor
}  // namespace orvanta
