#!/usr/bin/env python3
"""Writes the seed corpus of every harness into fuzz/corpus/<harness>/.

The seeds are small inputs taken from the tests: valid frames, records and
files of each reader, plus a few damaged ones. Run again after changing it;
the output is committed.
"""
import json
import os
import shutil
import struct
import zlib

ROOT = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(ROOT)
OUT = os.path.join(ROOT, "corpus")


def write(harness, name, data):
    folder = os.path.join(OUT, harness)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- INS: Novatel binary logs (long header, CRC-32) -------------------------

def crc32(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xEDB88320 if crc & 1 else crc >> 1
    return crc


def novatel(message_id, body, week=2000, ms=0, message_type=0):
    header = bytearray(28)
    header[0:4] = bytes([0xAA, 0x44, 0x12, 28])
    header[4:6] = struct.pack("<H", message_id)
    header[6] = message_type
    header[8:10] = struct.pack("<H", len(body))
    header[13] = 180
    header[14:16] = struct.pack("<H", week)
    header[16:20] = struct.pack("<I", ms)
    frame = bytes(header) + body
    return frame + struct.pack("<I", crc32(frame))


inspva = novatel(507, struct.pack("<I10dI", 2000, 100.5, 31.2, 121.5, 10.0, 1.0, 2.0, 0.1, 0.5, -0.5, 90.0, 3))
rawimux = novatel(1461, struct.pack("<BBHdI6i", 0, 1, 2000, 100.5, 0, 1000, -2000, 3000, 10, -20, 30))
pos = bytearray(72)
pos[0:8] = struct.pack("<II", 0, 50)
pos[8:32] = struct.pack("<3d", 31.2, 121.5, 8.0)
pos[32:36] = struct.pack("<f", 2.0)
pos[40:52] = struct.pack("<3f", 0.1, 0.1, 0.2)
pos[64:66] = bytes([12, 10])
bestgnsspos = novatel(1429, bytes(pos), ms=100500)
vel = bytearray(44)
vel[8:12] = struct.pack("<f", 0.0)
vel[16:40] = struct.pack("<3d", 5.0, 45.0, 0.1)
bestgnssvel = novatel(1430, bytes(vel), ms=100500)
heading = bytearray(44)
heading[0:8] = struct.pack("<II", 0, 50)
heading[12:20] = struct.pack("<2f", 1.5, 0.1)
heading[24:32] = struct.pack("<2f", 0.01, 0.02)
dual = novatel(2042, bytes(heading), ms=100500)
damaged = bytearray(inspva)
damaged[40] ^= 0xFF
ins_seeds = {
    "inspva": inspva, "rawimux": rawimux, "gnss_pair": bestgnsspos + bestgnssvel, "heading": dual,
    "garbage_then_frames": b"$GPGGA,123\r\n\xaa\x44" + inspva + rawimux,
    "damaged_then_good": bytes(damaged) + inspva, "ascii_header": novatel(507, b"\x00" * 88, message_type=0x20),
}
for i, (name, stream) in enumerate(ins_seeds.items()):
    write("ins_stream_fuzz", name, bytes([i * 37 % 256]) + stream)

# ---- radar: model, sensor id, frames of id (LE16) length and 8 bytes --------

def frames(model, sensor_id, items, tail=b""):
    out = bytes([model, sensor_id])
    for frame_id, data in items:
        out += struct.pack("<HB", frame_id, len(data)) + bytes(data).ljust(8, b"\0")
    return out + tail


motion = struct.pack("<4f", 10.0, 0.03, 0.5, 0.0) + struct.pack("<2f", 1.0, 2.0) + bytes([0, 1, 1, 0x20])
write("radar_frame_fuzz", "x08_sensor2", frames(0, 2, [
    (0x62B, [0x00, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80]), (0x60A, [1, 0x00, 0x07, 0x40, 0, 0, 0, 0]),
    (0x62A, [1, 0x00, 0x05, 0x40, 0, 0, 0, 0])], motion))
write("radar_frame_fuzz", "esr_status_scan", frames(1, 0, [
    (0x4E0, [0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00]), (0x505, [0x85, 0x3F, 0xF8, 0x64, 0xE5, 0x10, 0xC1, 0x2C]),
    (0x540, [0x10, 0, 0, 0, 0, 0, 0, 0])], motion))
write("radar_frame_fuzz", "srr_tracks", frames(2, 0, [
    (0x392, [0x00, 0x30, 0x03, 0x20, 0xC5, 0x0A, 0x41, 0x08]), (0x393, [0x00, 0x05, 0x08, 0x10, 0x04, 0x00, 0x80, 0x02])],
    motion))

# ---- vehicle: model bit, two offsets, frames, then the command --------------

command = bytes([1]) + struct.pack("<f", 20.0) + bytes([2]) + struct.pack("<f", 30.0) + bytes([2]) + \
    struct.pack("<f", -90.0) + bytes([1]) + struct.pack("<fi", 200.0, 3) + bytes([1, 0])


def vehicle(model, items):
    body = bytes([model]) + struct.pack("<2d", 0.01, 0.02)
    for frame_id, data in items:
        body += struct.pack("<HB", frame_id, len(data)) + bytes(data).ljust(8, b"\0")
    return body + command


enabled = [0, 0, 0, 0, 0, 0, 0, 0x01]
write("vehicle_frame_fuzz", "mkz_reports", vehicle(1, [
    (0x63, enabled), (0x65, enabled), (0x61, enabled), (0x72, [100, 0]), (0x6C, [0, 0, 0, 0]),
    (0x6A, [1, 0, 2, 0, 3, 0, 4, 0]), (0x65, [0, 0, 0, 0, 0, 0, 0, 0x41])]))
write("vehicle_frame_fuzz", "kvr_reports", vehicle(0, [
    (0x203, [0x4F, 0xA0, 0x13, 0x88, 0x80, 0, 0, 0]), (0x200, [0x02, 0, 0, 0, 0, 0, 0, 0]),
    (0x201, [0, 0, 0, 0, 0, 0, 0, 1]), (0x205, [1, 2, 3, 4, 5, 6, 7, 8])]))

# ---- CAN record: 14 bytes, and a frame of id, length, data, stamp ------------

write("can_record_fuzz", "record", struct.pack("<IH", 0x123, 8) + bytes(range(8)))
write("can_record_fuzz", "record_long_length", struct.pack("<IH", 0x7FF, 9) + bytes(8))
write("can_record_fuzz", "frame", struct.pack("<IH", 0x18FF0001, 3) + bytes([1, 2, 3, 0, 0, 0, 0, 0]) +
      struct.pack("<Q", 1700000000123456789))

# ---- JSON configuration files ---------------------------------------------

def sensor_file(sensor, target, device, param_type, param=None):
    info = {"sensor_name": sensor, "target_sensor_name": target, "device_type": device, "param_type": param_type}
    if param is not None:
        info["param"] = param
    return {"sensor_info": info}


def matrix(rows, cols, data):
    return {"rows": rows, "cols": cols, "type": 5, "continuous": True, "data": data}


def translation(x, y, z):
    return matrix(4, 4, [[1, 0, 0, x], [0, 1, 0, y], [0, 0, 1, z], [0, 0, 0, 1]])


lidar_calib = {"lidar_type": "VLP16", "is_open": True, "lidar_ids": "", "is_fusion": True, "use_undist": False,
               "max_range_m": 100, "min_range_m": 0.5, "view_direction_rad": 0, "view_width_rad": 7,
               "target_frame": "car_center", "ip_addr": "127.0.0.1", "port": 2368, "buffer_size": 100,
               "max_output_count": 16, "receive_buffer_bytes": 2271600}
lidar_hardware = {"type": "Lidar", "property": {"lidar_type": "VLP16", "distance_resolution_m": 0.002, "num_lasers": 16,
                  "laser_corrections": [{"key": 0, "value": {"rot_correction": 0, "vert_correction": -0.26,
                                                             "laser_ring": 0}}]}}
vehicle_hardware = {"type": "Vehicle", "property": {
    "car_center_height": 0.5, "wheel_track": 1.6, "wheel_base": 2.8, "front_right_wheel": {"x": 1.4, "y": -0.8},
    "front_left_wheel": {"x": 1.4, "y": 0.8}, "back_right_wheel": {"x": -1.4, "y": -0.8},
    "back_left_wheel": {"x": -1.4, "y": 0.8}, "car_width": 1.9, "car_length": 4.9, "car_height": 1.5,
    "front_axis_to_front_bumper": 0.9, "rear_axis_to_rear_bumper": 1.1}}
pylon = {"type": "CameraPylon", "property": {"number": 1, "slave": False, "port_id": 1, "width": 640, "height": 480,
                                             "buffer_size": 4, "framerate_in": 10, "write_path": "/tmp", "cameras": []}}
camera_intrinsic = {"img_dist_w": 640, "img_dist_h": 480, "img_dist_type": "pinhole",
                    "cam_K": matrix(3, 3, [[500, 0, 320], [0, 500, 240], [0, 0, 1]]),
                    "cam_dist": matrix(1, 2, [[0.1, 0.2]])}
extrinsic = {"param": translation(1.0, 0.0, 1.5), "time_lag": 10}
imu = {"accel_bias": [1, 2, 3], "gyro_bias": [4, 5, 6], "accel_scale": [1, 1, 1], "gyro_scale": [1, 1, 1]}

config_files = {
    "lidar_intrinsic": sensor_file("lidar_a", "lidar_a", "lidar", "intrinsic", lidar_calib),
    "lidar_hardware": sensor_file("lidar_a", "lidar_a", "lidar", "hardware", lidar_hardware),
    "lidar_extrinsic": sensor_file("lidar_a", "car_center", "lidar", "extrinsic", extrinsic),
    "camera_intrinsic": sensor_file("camera_front", "camera_front", "camera", "intrinsic", camera_intrinsic),
    "camera_hardware": sensor_file("camera_front", "camera_front", "camera", "hardware", pylon),
    "camera_h_matrix": sensor_file("camera_front", "camera_front", "camera", "h_matrix",
                                   {"h_matrix": matrix(2, 2, [[1, 2], [3, 4]])}),
    "camera_homography": sensor_file("camera_front", "camera_front", "camera", "homography",
                                     {"src_quad": [{"x": 0, "y": 1}], "dst_quad": [{"x": 2, "y": 3}]}),
    "vehicle": sensor_file("vehicle", "vehicle", "vehicle", "hardware", vehicle_hardware),
    "imu": sensor_file("imu", "imu", "imu", "intrinsic", imu),
    "radar": sensor_file("radar_front", "radar_front", "radar", "intrinsic"),
}
others = {
    "connections": {"sensor_connection": [{"first": "lidar_a", "second": "car_center"},
                                          {"first": "camera_front", "second": "lidar_a"}]},
    "camera_control": {"camera_control": {"specification": [
        {"key": "front", "value": {"name": "front_wide", "ids": [0, -1, 2147483647]}},
        {"key": "back", "value": {"name": "rear", "ids": []}}]}},
    "frame_tree": {"tf_tree": {"version": "1.0", "tf_relationship": [
        {"frame_id": "car_center", "parent_frame_id": "vehicle", "transform": translation(0, 0, 0.5)},
        {"frame_id": "lidar_top", "parent_frame_id": "car_center", "transform": translation(1, 0, 1.5)}]}},
    "matrix": {"record": {"matrix": matrix(2, 3, [[1, 2, 3], [4, 5, -6]])}},
}
for name, doc in list(config_files.items()) + list(others.items()):
    write("config_json_fuzz", name + ".json", json.dumps(doc))
write("config_json_fuzz", "nul_after_the_document.json", json.dumps(config_files["vehicle"]) + "\0garbage")
write("config_json_fuzz", "invalid_utf8.json", json.dumps(config_files["vehicle"]).encode()[:-2] + b', "n": "\xed\xa0\x80"}}')
write("config_json_fuzz", "long_decimal.json", '{"r": {"matrix": ' +
      '{"rows": 1, "cols": 1, "type": 5, "continuous": true, "data": [[0.' + "0" * 90 + '1]]}}}')
# A member named twice (the reader took one or the other), and a byte order mark.
write("config_json_fuzz", "duplicate_member.json",
      json.dumps(config_files["vehicle"]).replace('"car_width": ', '"car_width": 1e39, "car_width": ', 1))
write("config_json_fuzz", "byte_order_mark.json", b"\xef\xbb\xbf" + json.dumps(config_files["vehicle"]).encode())
write("config_json_fuzz", "float_halfway.json",
      json.dumps(config_files["vehicle"]).replace('"car_width": 1.9', '"car_width": 1.0000000596046447753906251', 1))
# Two numbers of one double (halfway between two floats) that round to
# different floats.
write("config_json_fuzz", "float_halfway_both_ways.json",
      json.dumps(config_files["vehicle"]).replace('"car_width": 1.9', '"car_width": 1.0000000596046447753906251', 1)
      .replace('"car_height": 1.5', '"car_height": 1.0000000596046447753906249', 1))

SEP = "\n%%\n"
rig = [others["connections"], config_files["lidar_intrinsic"], config_files["lidar_extrinsic"],
       config_files["lidar_hardware"], config_files["camera_intrinsic"], config_files["vehicle"],
       sensor_file("camera_front", "lidar_a", "camera", "extrinsic", {"param": translation(0.5, 0, 0), "time_lag": -2500})]
write("config_folder_fuzz", "rig", SEP.join(json.dumps(d) for d in rig))
write("config_folder_fuzz", "no_connections", SEP.join([""] + [json.dumps(d) for d in rig[1:4]]))

# ---- lidar hardware files, read into every lidar model -------------------------

for name in ("lidar_top", "lidar_front"):  # the demo's Pandar40 and VLP-16
    with open(os.path.join(REPO, "demo", "config", "lidar", name + "_hardware.json"), "rb") as f:
        write("lidar_hardware_fuzz", name + ".json", f.read())


def hardware_64(num_lasers, vert=lambda i: -0.2 + 0.006 * i):
    corrections = [{"key": i, "value": {"rot_correction": 0.001 * (i % 3), "vert_correction": vert(i),
                                        "laser_ring": i}} for i in range(64)]
    return sensor_file("lidar", "lidar", "lidar", "hardware", {"type": "Lidar", "property": {
        "lidar_type": "Pandar64", "distance_resolution_m": 0.004, "num_lasers": num_lasers,
        "laser_corrections": corrections}})


write("lidar_hardware_fuzz", "pandar64.json", json.dumps(hardware_64(64)))
write("lidar_hardware_fuzz", "too_many_lasers.json", json.dumps(hardware_64(300)))
write("lidar_hardware_fuzz", "zero_resolution.json",
      json.dumps(hardware_64(64)).replace('"distance_resolution_m": 0.004', '"distance_resolution_m": 1e-50'))
write("lidar_hardware_fuzz", "fractional_max_intensity.json",
      json.dumps(hardware_64(64)).replace('"laser_ring": 0}', '"laser_ring": 0, "max_intensity": 300.5}', 1))
write("lidar_hardware_fuzz", "nan_correction.json",
      json.dumps(hardware_64(64)).replace('"vert_correction": -0.2,', '"vert_correction": NaN,'))
write("lidar_hardware_fuzz", "duplicate_resolution.json",
      json.dumps(hardware_64(64)).replace('"distance_resolution_m": 0.004',
                                          '"distance_resolution_m": 0.004, "distance_resolution_m": 1e30'))
with open(os.path.join(REPO, "demo", "config", "lidar", "lidar_front_hardware.json")) as f:
    vlp16 = f.read()
# Values the VLP-16 decoder turns into no point in range, points at an
# infinity or intensities all at 255.
write("lidar_hardware_fuzz", "vlp16_resolution_hundredfold.json",
      vlp16.replace('"distance_resolution_m": 0.002', '"distance_resolution_m": 0.2'))
write("lidar_hardware_fuzz", "vlp16_corrections_beyond.json",
      vlp16.replace('"laser_ring": 0', '"laser_ring": 0, "dist_correction": 300.5, "two_pt_correction_available": true, '
                    '"dist_correction_x": 3.4e38, "focal_slope": 100', 1))
# Slopes that calibrations carry; a laser typed under another key; an
# intensity span upside down.
write("lidar_hardware_fuzz", "vlp16_steep_focal_slopes.json",
      vlp16.replace('"laser_ring": 0', '"laser_ring": 0, "focal_slope": 1.4, "focal_distance": 8', 1)
      .replace('"laser_ring": 1}', '"laser_ring": 1, "focal_slope": -1.0}', 1))
write("lidar_hardware_fuzz", "vlp16_key_typo.json", vlp16.replace('"key": 15,', '"key": 99,', 1))
write("lidar_hardware_fuzz", "vlp16_inverted_intensities.json",
      vlp16.replace('"laser_ring": 0', '"laser_ring": 0, "min_intensity": 200, "max_intensity": 100', 1))

# ---- replay input configurations ----------------------------------------------

write("replay_config_fuzz", "video.json", json.dumps({"input_config": {"inputs": [
    {"type": "VIDEO", "port": "8", "timestamp": "t.txt", "videos": [{"camera_idx": "0", "filepath": "front.avi"},
                                                                      {"camera_idx": "1", "filepath": "rear.avi"}]}]}}))
write("replay_config_fuzz", "misspelt_type.json",
      json.dumps({"input_config": {"inputs": [{"type": "VIDOE", "filepath": "a.rec"}]}}))
write("replay_config_fuzz", "duplicate_filepath.json",
      '{"input_config": {"inputs": [{"filepath": "a.rec", "filepath": ""}]}}')
write("replay_config_fuzz", "fractional_buffer_size.json",
      '{"buffer_config": {"buffer_size": 300.5}, "input_config": {"inputs": [{"filepath": 5}]}}')

# ---- route files ----------------------------------------------------------------

write("route_file_fuzz", "crlf.csv", "road_id,section_id,lane_id,longitude,latitude,height\r\n"
      "road_1,section_1_1,lane_1_1_0,121.4738051,31.2304158,4.0\r\n")

# ---- HD map -----------------------------------------------------------------

small_map = os.path.join(REPO, "modules", "roadnet", "test", "data", "small_map.json")
with open(small_map, "rb") as f:
    small_map_text = f.read()
write("hdmap_fuzz", "small_map.json", small_map_text)
# A map followed by a NUL and more, and one with a member name holding a NUL
# escape before the name it starts with.
write("hdmap_fuzz", "nul_after_the_map.json", small_map_text + b"\0[[1, 2.5e3]]")
write("hdmap_fuzz", "nul_escape_in_a_name.json",
      small_map_text.replace(b'"id"', b'"id\\u0000x": "other", "id"', 1))
write("hdmap_fuzz", "duplicate_member.json", small_map_text.replace(b'"id"', b'"id": "x", "id"', 1))
write("routing_graph_fuzz", "small_map.json", small_map_text)

# Routing over a hostile map: zero lengths, a lane without widths, a successor
# cycle and a link into a lane the map lacks.
hostile = json.loads(small_map_text)
routing = hostile["hd_map"]["routing_map_data"]
lanes = {lane["id"]: lane for lane in routing["lanes"]}
for lane in routing["lanes"]:
    lane["length"] = 0.0
lanes["lane_1_1_0"]["widths"] = []
routing["lane_links"].append({"id": "back", "from_lane_id": "lane_1_2_0", "to_lane_id": "lane_1_1_0",
                              "ref_line_id": "", "turn_link": "straight"})
lanes["lane_1_2_0"]["successor_ids"].append("back")
lanes["lane_1_1_0"]["predecessor_ids"].append("back")
routing["lane_links"].append({"id": "nowhere", "from_lane_id": "lane_1_1_0", "to_lane_id": "lane_9",
                              "ref_line_id": "no_line", "turn_link": "left_around"})
lanes["lane_1_1_0"]["successor_ids"].append("nowhere")
write("routing_graph_fuzz", "hostile_map.json", json.dumps(hostile).encode())

# Routes planned, saved and loaded on the map; the second seed adds a route
# file (lanes 1_1_0 -> 1_2_0 -> 2_1_0 at their middles, about) after "%%".
write("map_routes_fuzz", "small_map.json", small_map_text)
route_text = ("road_id,section_id,lane_id,longitude,latitude,height\n"
              "road_1,section_1_1,lane_1_1_0,121.4738051,31.2304158,4.0\n"
              "road_1,section_1_2,lane_1_2_0,121.4740152,31.2304158,4.0\n"
              "road_2,section_2_1,lane_2_1_0,121.4743306,31.2304158,4.0\n")
write("map_routes_fuzz", "small_map_and_route", small_map_text + SEP.encode() + route_text.encode())

# ---- resource files: two samples of the kernel files --------------------------

sample1 = ["45500\n",
           "cpu  100 0 100 1000 10 0 0 7 0 0\ncpu0 50 0 50 500 5 0 0 0 0 0\nintr 1 2 3\n",
           "MemTotal:       24682172 kB\nMemFree:        24005068 kB\nMemAvailable:   24243128 kB\n"
           "Cached:           100000 kB\nDirty:               12 kB\n",
           "Inter-|   Receive\n face |bytes\n  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n",
           "   8       0 sda 100 0 2000 50 80 0 1600 40 0 120 90\n   8       1 sda1 10 0 200 5 8 0 160 4 0 12 9\n",
           "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n",
           "42 (my proc) S 1 1 1 0 -1 4194560 100 0 0 0 100 100 100 100 20 0 1 0 100 1000000 256 0\n",
           "5000 2560 300 10 0 900 0\n"]
sample2 = ["46000\n",
           "cpu  130 10 110 1140 20 0 0 7 0 0\ncpu0 50 0 50 500 5 0 0 0 0 0\n",
           sample1[2],
           "Inter-|   Receive\n face |bytes\n  eth0: 5000 10 0 0 0 0 0 0 9000 20 0 0 0 0 0 0\n",
           "   8       0 sda 200 0 4000 50 90 0 2600 40 0 220 90\n",
           sample1[5],
           "42 (my proc) R 1 1 1 0 -1 4194560 100 0 0 0 300 100 100 100 20 0 1 0 100 1000000 256 0\n",
           "5000 2600 300 10 0 900 0\n"]
write("resource_fuzz", "two_samples", SEP.join(sample1 + sample2))
write("resource_fuzz", "one_sample", SEP.join(sample1))

# ---- shared memory: fuzzed object size and header -----------------------------

# frame channel: size(8) capacity(4) overwrite(1) init(1) users capacity length reserved (4 each) stamp(8)
# read size(4) payload -- FuzzedDataProvider reads integers from the end, so
# these seeds are only starting points; the fuzzer finds the layout itself.
write("frame_channel_fuzz", "small", bytes(range(64)) + struct.pack("<Q", 72 + 64))
write("virtual_camera_fuzz", "small", bytes(range(96)) * 4)

# ---- record files and their ".sec_index" --------------------------------------

def record_file(topics, entries):
    out = bytearray([107, len(topics)])
    for topic_id, entry_size, name in topics:
        out += struct.pack("<BIB", topic_id, entry_size, len(name)) + name.encode()
    out += struct.pack("<I", 0)
    offsets = []
    for topic_id, stamp, payload in entries:
        offsets.append(len(out))
        out += struct.pack("<BQI", topic_id, stamp, len(payload)) + payload
    return bytes(out), offsets


def record_input(mode, record, index=b""):
    # mode byte, u16 length of the record file, record file, index file
    return bytes([mode]) + struct.pack("<H", len(record)) + record + index


rec, offsets = record_file([(0, 64, "lidar"), (1, 16, "can")],
                           [(0, 1000000000, bytes(range(40))), (1, 1500000000, b"\x01" * 14),
                            (0, 2000000000, bytes(range(64))), (1, 3100000000, b"\x02" * 14)])
index = struct.pack("<i", 3) + b"".join(struct.pack("<Q", o) for o in offsets[:3])
write("record_reader_fuzz", "two_topics", record_input(0, rec))
write("record_reader_fuzz", "two_topics_index_seek2", record_input(1 | (2 << 1), rec, index))
write("record_reader_fuzz", "two_topics_small_capacity", record_input(0x10, rec))
write("record_reader_fuzz", "truncated_entry", record_input(0, rec[:-5]))
write("record_reader_fuzz", "two_topics_skip_payloads", record_input(0x20, rec))
# An index whose second offset points into the middle of an entry.
mid_index = struct.pack("<i", 3) + b"".join(struct.pack("<Q", o) for o in (offsets[0], offsets[1] + 5, offsets[2]))
write("record_reader_fuzz", "index_into_an_entry", record_input(1 | (1 << 1), rec, mid_index))
# An index whose offset for second 1 is a real entry, but of second 2.
lying_index = struct.pack("<i", 3) + b"".join(struct.pack("<Q", o) for o in (offsets[0], offsets[3], offsets[3]))
write("record_reader_fuzz", "index_lying_offset", record_input(1 | (1 << 1), rec, lying_index))
# Sparse indexes claiming 2^28 and 2^31 - 1 offsets (bit 6 extends the file to its count).
for count, name in ((1 << 28, "index_sparse_2_28"), (0x7FFFFFFF, "index_sparse_2_31")):
    sparse_index = struct.pack("<i", count) + b"".join(struct.pack("<Q", o) for o in offsets[:3])
    write("record_reader_fuzz", name, record_input(1 | (2 << 1) | 0x40, rec, sparse_index))

# Index offsets that land on an entry of the right second but not on its
# first (a stale index beside a new recording), the right one, and the right
# one after a second without entries. Five entries a second over four seconds.
def seconds_record(per_second):
    entries = []
    for second, count in enumerate(per_second):
        for k in range(count):
            entries.append((1, 1000000000 * (1 + second) + k * (1000000000 // count), bytes([len(entries)])))
    return record_file([(1, 16, "t")], entries)


def index_of(offsets):
    return struct.pack("<i", len(offsets)) + b"".join(struct.pack("<Q", o) for o in offsets)


rate_rec, rate_offsets = seconds_record([5, 5, 5, 5])
gap_rec, gap_offsets = seconds_record([5, 0, 5])
first_of_second = index_of([rate_offsets[0], rate_offsets[5], rate_offsets[10], rate_offsets[15]])
later_of_second = index_of([rate_offsets[0], rate_offsets[5], rate_offsets[12], rate_offsets[15]])
stale_of_seven = index_of([rate_offsets[0], rate_offsets[7], rate_offsets[14]])
after_empty = index_of([gap_offsets[0], gap_offsets[5], gap_offsets[5]])
write("record_reader_fuzz", "index_first_entry_of_its_second", record_input(1 | (2 << 1), rate_rec, first_of_second))
write("record_reader_fuzz", "index_later_entry_of_its_second", record_input(1 | (2 << 1), rate_rec, later_of_second))
write("record_reader_fuzz", "index_stale_beside_new_recording", record_input(1 | (1 << 1), rate_rec, stale_of_seven))
write("record_reader_fuzz", "index_after_a_second_without_entries", record_input(1 | (2 << 1), gap_rec, after_empty))

# ---- a whole replay: the same framing, with the replay's options in byte 0
# (bit 0 index, bits 1-3 start second, bit 4 fillers, bit 5 duration, bits 6-7 rate)

write("replay_pipeline_fuzz", "two_topics", record_input(0, rec))
write("replay_pipeline_fuzz", "two_topics_start1_index", record_input(1 | (1 << 1), rec, index))
write("replay_pipeline_fuzz", "index_into_an_entry", record_input(1 | (1 << 1), rec, mid_index))
write("replay_pipeline_fuzz", "index_later_entry_of_its_second", record_input(1 | (2 << 1), rate_rec, later_of_second))
write("replay_pipeline_fuzz", "index_stale_beside_new_recording", record_input(1 | (1 << 1), rate_rec, stale_of_seven))
write("replay_pipeline_fuzz", "index_after_a_second_without_entries", record_input(1 | (2 << 1), gap_rec, after_empty))
write("replay_pipeline_fuzz", "smooth_duration_rate2", record_input(0x10 | 0x20 | (2 << 6), rec))
back, _ = record_file([(1, 16, "t")], [(1, 2000000000, b"a"), (1, 1000000000, b"b"), (1, 2300000000, b"c")])
write("replay_pipeline_fuzz", "stamp_goes_back_smooth", record_input(0x10 | 0x20, back))
jump, _ = record_file([(1, 16, "t")], [(1, 1000000000, b"a"), (1, 1000000000 + 31 * 365 * 86400 * 10**9, b"b"),
                                       (1, 1100000000, b"c"), (1, 1200000000, b"d"), (1, 0xFFFFFFFFFFFFFF00, b"e")])
write("replay_pipeline_fuzz", "jumps_ahead_and_back", record_input(0x10, jump))
damaged, _ = record_file([(1, 0xFFFFFFFF, "t")], [(1, 1000000000, b"a")])
damaged += struct.pack("<BQI", 1, 1100000000, 1 << 31) + b"xy"
write("replay_pipeline_fuzz", "damaged_entry_size", record_input(0, damaged))

# ---- own ROS messages: selector byte, then zeros (every count 0) --------------

for selector, name in enumerate(["node_state", "vehicle_cmd", "vehicle_report", "nav_state", "radar_conti",
                                 "radar_esr"]):
    write("ros_msgs_fuzz", name, bytes([selector]) + bytes(256))
# An empty message (here the vehicle report): the stream starts at the end.
write("ros_msgs_fuzz", "empty_message", bytes([2]))
