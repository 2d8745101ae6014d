// GigE camera simulator: publishes one simulated GigE Vision camera on a
// network interface (discovery, control channel and stream channel of the
// GigE Vision protocols) and streams the frames the caller hands over, each
// exactly once.
//
// The caller describes the camera first (categories and features, pixel
// formats, integer ranges, identity, addresses, registers), then selects an
// interface; the camera goes on the network with the first frame prepared.
// Two registers of this simulator have a meaning of their own:
//   0x10034  acquisition request: 1 arms the stream as a controller's
//            AcquisitionStart would, 0 disarms it;
//   0xA04C   control channel taken: 1 lets the stream run without a
//            controller on the control channel (no-control mode).
// Every other register write goes to the camera's register space as the
// 32-bit word given, byte for byte (the GigE Vision bootstrap registers are
// big-endian: pass network-order words).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

constexpr uint32_t GIGESIM_REG_ACQUISITION_REQUEST = 0x10034;
constexpr uint32_t GIGESIM_REG_CONTROL_TAKEN = 0xA04C;
constexpr uint32_t GIGESIM_REG_SC_PORT = 0x0D00;         // stream channel host port
constexpr uint32_t GIGESIM_REG_SC_PACKET_SIZE = 0x0D04;  // stream channel packet size
constexpr uint32_t GIGESIM_REG_SC_DEST_ADDR = 0x0D18;    // stream channel destination address

enum gigesim_feature_type : int { GIGESIM_FEATURE_INT = 1, GIGESIM_FEATURE_FLOAT = 3 };

struct gigesim_if_info {
  uint32_t ip;    // host order
  uint32_t mask;  // host order
  uint32_t gw;    // host order (0 when unknown)
  int speed;      // Mbit/s (0 when unknown)
};

typedef void (*gigesim_format_cb)(void* ctx);

class gigesim_camera {
 public:
  virtual ~gigesim_camera() = default;
  // Description of the camera (before it is published).
  virtual int addCategory(const char* name, const char* parent) = 0;
  virtual int addFeature(const char* category, const char* name, int type) = 0;
  virtual int setFeatureDescription(const char* name, const char* text) = 0;
  virtual int setFloatValue(const char* name, double v) = 0;
  virtual int setFloatRange(const char* name, double min, double max) = 0;
  virtual int addPixelFormat(const char* name) = 0;
  virtual int setPixelFormat(const char* name) = 0;
  virtual int setIntRange(const char* name, int64_t min, int64_t max, int64_t inc) = 0;
  virtual int setIntValue(const char* name, int64_t v) = 0;
  virtual int setImageSize(int width, int height) = 0;
  virtual int setTimestampTick(int64_t hi, int64_t lo) = 0;
  virtual int setDeviceIdentity(const char* vendor, const char* model, const char* version, const char* info,
                                const char* serial) = 0;
  virtual int setMacAddress(const char* text) = 0;  // "aa-bb-cc-dd-ee-ff"
  virtual int setStaticAddress(const char* ip, const char* mask, const char* gw) = 0;
  virtual int writeRegister(uint32_t address, uint32_t word) = 0;
  // Network interfaces with an IPv4 address (others first, loopback last).
  virtual int getInterfaceCount() = 0;
  virtual int getInterfaceName(int index, std::string& name) = 0;
  virtual int getInterfaceInfo(int index, gigesim_if_info& info) = 0;
  virtual int selectInterface(const char* name) = 0;
  virtual int setFormatChangedCallback(gigesim_format_cb cb, void* ctx) = 0;
  // State of the published camera.
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  virtual uint32_t getPixelFormat() = 0;
  // Publishes the camera on the first call; 0 when a frame can be handed over.
  virtual int prepareNextFrame() = 0;
  // Hands one frame of the current size and format (its bytes are copied);
  // it goes out once, when the stream is armed. 0, or -1 when it was dropped
  // (stream not armed, the previous frame not yet out after a bounded wait).
  virtual int sendFrame(const void* data) = 0;
  // Frames that went out on the stream channel.
  virtual uint64_t framesSent() = 0;
};

// A new simulated camera (not yet published); null on failure.
gigesim_camera* createCamera();
void releaseCamera(gigesim_camera*& camera);
