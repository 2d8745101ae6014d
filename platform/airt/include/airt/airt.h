// Inference runtime stand-in: virtual device, compiled networks, network
// groups and their input/output virtual streams, run on the CPU.
//
// A "compiled network" file is our own small text description of a CPU
// network (see README.md): its kind (detection or re-identification), its
// input shape, its class count and the detectors or descriptor it runs.
// Inputs are UINT8 frames of height x width x features bytes; outputs are
// FLOAT32 frames:
//   detection: per class c = 1..classes, one float k then k records of five
//     floats (y_min, x_min, y_max, x_max, score) as fractions of the input,
//     up to max_boxes records per class, packed one class after the other;
//     the frame size is that of max_boxes records in every class and the
//     rest of the frame is 0;
//   re-identification: a 512-float L2-normalised appearance vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace airt {

enum Status : int {
  AIRT_SUCCESS = 0,
  AIRT_INVALID_ARGUMENT = 2,
  AIRT_OUT_OF_MEMORY = 4,
  AIRT_OPEN_FILE_FAILURE = 13,
  AIRT_INVALID_NETWORK_FILE = 26,
  AIRT_TIMEOUT = 20,
  AIRT_INVALID_FRAME_SIZE = 33,
  AIRT_STREAM_ABORTED = 62,
  AIRT_BACKEND_FAILURE = 70,
  AIRT_NOT_SUPPORTED = 71,
};

const char* status_text(Status s);

// A value or the status of the failure that prevented it. A failure caused
// by a file also says, in words, which file and what is wrong with it.
template <class T>
class Expected {
 public:
  Expected(Status s) : status_(s) {}  // NOLINT: failure
  Expected(Status s, std::string why) : status_(s), why_(std::move(why)) {}
  Expected(T v) : status_(AIRT_SUCCESS), value_(std::move(v)) {}  // NOLINT: success
  explicit operator bool() const { return status_ == AIRT_SUCCESS; }
  Status status() const { return status_; }
  // "<file>: <what is wrong>" for a failure caused by a file, else empty.
  const std::string& why() const { return why_; }
  T& value() { return value_; }
  T release() { return std::move(value_); }

 private:
  Status status_;
  std::string why_;
  T value_{};
};

enum class SchedulingAlgorithm : int { NONE = 0, ROUND_ROBIN = 1 };
enum class PowerMode : int { PERFORMANCE = 0, ULTRA_PERFORMANCE = 1 };
enum class FormatType : int { AUTO = 0, UINT8 = 1, UINT16 = 2, FLOAT32 = 3 };
enum class NetworkKind : int { DETECTION = 0, REID = 1 };

struct VDeviceParams {
  uint32_t device_count;
  SchedulingAlgorithm scheduling_algorithm;
};
Status init_vdevice_params(VDeviceParams* params);

// One detector of a detection network, mapped to one class.
struct DetectorSpec {
  int class_id = 0;
  std::string kind;   // "cascade", "hog_people" or "onnx_face"
  std::string model;  // absolute path (cascade or ONNX file), empty for hog_people
};

// The parsed compiled-network file.
struct NetworkSpec {
  std::string name;
  NetworkKind kind = NetworkKind::DETECTION;
  uint32_t height = 0, width = 0, features = 0;
  int classes = 0;
  int max_boxes = 100;
  float aspect = 1.0f;  // width/height of the pictures the detectors expect
  std::vector<DetectorSpec> detectors;
};

class Hef {
 public:
  // Reads a network file; a file that cannot be read or does not describe a
  // network fails, with the file, the line and the reason in why().
  static Expected<Hef> create(const std::string& path);
  const NetworkSpec& spec() const { return spec_; }
  const std::string& path() const { return path_; }

 private:
  NetworkSpec spec_;
  std::string path_;
};

struct ConfigureParams {
  std::string network_group_name;
  PowerMode power_mode = PowerMode::PERFORMANCE;
  uint16_t batch_size = 1;
};

struct VStreamParams {
  FormatType format_type = FormatType::AUTO;
  bool quantized = false;
  uint32_t timeout_ms = 10000;
  uint32_t queue_size = 2;
};

struct Shape3d {
  uint32_t height, width, features;
};

struct VStreamInfo {
  std::string name;
  Shape3d shape;
  FormatType format_type;
};

class Pipeline;  // private inner working of a configured network group

class ConfiguredNetworkGroup {
 public:
  explicit ConfiguredNetworkGroup(std::shared_ptr<Pipeline> p) : pipe_(std::move(p)) {}
  const std::string& name() const;
  bool is_multi_context() const;
  // Parameters of every input (output) stream of the named network; an empty
  // name means every network of the group.
  Expected<std::vector<std::pair<std::string, VStreamParams>>> make_input_vstream_params(
      bool quantized, FormatType format, uint32_t timeout_ms, uint32_t queue_size, const std::string& network_name);
  Expected<std::vector<std::pair<std::string, VStreamParams>>> make_output_vstream_params(
      bool quantized, FormatType format, uint32_t timeout_ms, uint32_t queue_size, const std::string& network_name);
  const std::shared_ptr<Pipeline>& pipeline() const { return pipe_; }

 private:
  std::shared_ptr<Pipeline> pipe_;
};

class InputVStream {
 public:
  InputVStream(std::shared_ptr<Pipeline> p, VStreamParams params) : pipe_(std::move(p)), params_(params) {}
  // Runs the network on one input frame; the output frame becomes readable.
  // Waits up to the stream's timeout for room in the output queue.
  Status write(const void* data, size_t size);
  size_t get_frame_size() const;
  VStreamInfo get_info() const;

 private:
  std::shared_ptr<Pipeline> pipe_;
  VStreamParams params_;
};

class OutputVStream {
 public:
  OutputVStream(std::shared_ptr<Pipeline> p, VStreamParams params) : pipe_(std::move(p)), params_(params) {}
  // Takes the oldest output frame; waits up to the stream's timeout.
  Status read(void* data, size_t size);
  size_t get_frame_size() const;
  VStreamInfo get_info() const;
  // Makes a waiting and every later read return AIRT_STREAM_ABORTED.
  void abort();

 private:
  std::shared_ptr<Pipeline> pipe_;
  VStreamParams params_;
};

class VStreamsBuilder {
 public:
  static Expected<std::vector<InputVStream>> create_input_vstreams(
      ConfiguredNetworkGroup& group, const std::vector<std::pair<std::string, VStreamParams>>& params);
  static Expected<std::vector<OutputVStream>> create_output_vstreams(
      ConfiguredNetworkGroup& group, const std::vector<std::pair<std::string, VStreamParams>>& params);
};

class VDevice {
 public:
  static Expected<std::unique_ptr<VDevice>> create(const VDeviceParams& params);
  Expected<std::vector<std::pair<std::string, ConfigureParams>>> create_configure_params(Hef& hef) const;
  // Loads the detectors the network file names; a detector file (cascade,
  // ONNX) that cannot be used fails with its name and the reason in why().
  Expected<std::vector<std::shared_ptr<ConfiguredNetworkGroup>>> configure(
      Hef& hef, const std::vector<std::pair<std::string, ConfigureParams>>& params);

 private:
  VDeviceParams params_{};
};

// Runs a detection network description on one RGB picture outside any stream
// (used by the benchmark). Returns the output frame.
Expected<std::vector<float>> run_once(const Hef& hef, const uint8_t* rgb, size_t size);

}  // namespace airt
