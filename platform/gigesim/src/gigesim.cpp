// GigE camera simulator over aravis's fake GigE Vision camera: the camera's
// GenICam description is written from the features the caller set, on the
// fake camera's register map; frames go out through a fill callback, one
// stream frame per frame handed over (the stream is armed for exactly one
// frame at a time).
#include "gigesim.h"

#include <arpa/inet.h>
#include <arv.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

namespace {

// The fake camera's register map (aravis's own fake camera layout).
constexpr uint32_t kRegWidth = 0x100;
constexpr uint32_t kRegHeight = 0x104;
constexpr uint32_t kRegAcquisition = 0x124;  // the fake camera sends while non-zero
constexpr uint32_t kRegAcquisitionMode = 0x12c;
constexpr uint32_t kRegPixelFormat = 0x128;
constexpr uint32_t kRegFramePeriodUs = 0x138;
constexpr uint32_t kRegTriggerMode = 0x300;
// Registers of this simulator inside the fake camera's memory.
constexpr uint32_t kRegAcquisitionRequest = 0x7F00;  // AcquisitionStart / Stop
constexpr uint32_t kRegFeatureBase = 0x7000;         // float features, 8 bytes each
// GigE Vision bootstrap registers.
constexpr uint32_t kRegMacHigh = 0x0008;
constexpr uint32_t kRegMacLow = 0x000C;
constexpr uint32_t kRegVendor = 0x0048;
constexpr uint32_t kRegModel = 0x0068;
constexpr uint32_t kRegVersion = 0x0088;
constexpr uint32_t kRegInfo = 0x00A8;
constexpr uint32_t kRegSerial = 0x00D8;
constexpr uint32_t kRegPersistentIp = 0x064C;
constexpr uint32_t kRegPersistentMask = 0x065C;
constexpr uint32_t kRegPersistentGw = 0x066C;
constexpr uint32_t kRegControlPrivilege = 0x0A00;
constexpr uint32_t kPollPeriodUs = 1000;  // how soon a handed-over frame goes out
constexpr int kSendWaitMs = 200;          // a frame waits this long for the previous one

struct pixel_format_row {
  const char* name;
  uint32_t value;
};
constexpr pixel_format_row kPixelFormats[] = {
    {"YUV422_8_UYVY", 0x0210001Fu}, {"YUV422_8", 0x02100032u}, {"Mono8", 0x01080001u}, {"Mono16", 0x01100007u},
    {"RGB8", 0x02180014u},          {"BGR8", 0x02180015u},     {"YUV422_YUYV_Packed", 0x02100032u},
};

uint32_t pixel_format_value(const std::string& name) {
  for (const pixel_format_row& r : kPixelFormats)
    if (name == r.name) return r.value;
  return 0;
}

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string int_reg(const char* name, uint32_t address, const char* access) {
  std::ostringstream x;
  x << "<IntReg Name=\"" << name << "\"><Address>0x" << std::hex << address << std::dec
    << "</Address><Length>4</Length><AccessMode>" << access
    << "</AccessMode><pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>\n";
  return x.str();
}

std::string string_reg(const char* name, uint32_t address, int length) {
  std::ostringstream x;
  x << "<StringReg Name=\"" << name << "\"><Address>0x" << std::hex << address << std::dec << "</Address><Length>"
    << length << "</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></StringReg>\n";
  return x.str();
}

struct interface_row {
  std::string name;
  gigesim_if_info info;
  bool loopback;
};

std::vector<interface_row> list_interfaces() {
  std::vector<interface_row> rows;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return rows;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    interface_row r{a->ifa_name, {}, (a->ifa_flags & IFF_LOOPBACK) != 0};
    r.info.ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask) r.info.mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    rows.push_back(r);
  }
  freeifaddrs(all);
  std::stable_sort(rows.begin(), rows.end(), [](const interface_row& a, const interface_row& b) {
    return !a.loopback && b.loopback;
  });
  return rows;
}

struct float_feature {
  std::string name;
  std::string category;
  std::string description;
  double value = 0;
  double min = 0;
  double max = 0;
};

struct int_range {
  int64_t min = 0;
  int64_t max = 0;
  int64_t inc = 1;
};

class sim_camera final : public gigesim_camera {
 public:
  ~sim_camera() override {
    if (gv_) g_object_unref(gv_);
  }

  int addCategory(const char* name, const char* parent) override {
    if (!name || !*name) return -1;
    categories_.push_back({name, parent ? parent : "Root"});
    return 0;
  }
  int addFeature(const char* category, const char* name, int type) override {
    if (!name || !*name || type != GIGESIM_FEATURE_FLOAT) return -1;
    float_feature f;
    f.name = name;
    f.category = category ? category : "Root";
    floats_.push_back(f);
    return 0;
  }
  int setFeatureDescription(const char* name, const char* text) override {
    float_feature* f = find_float(name);
    if (!f) return -1;
    f->description = text ? text : "";
    return 0;
  }
  int setFloatValue(const char* name, double v) override {
    float_feature* f = find_float(name);
    if (!f) return -1;
    f->value = v;
    if (fake_) write_double(*f);
    return 0;
  }
  int setFloatRange(const char* name, double min, double max) override {
    float_feature* f = find_float(name);
    if (!f || min > max) return -1;
    f->min = min;
    f->max = max;
    return 0;
  }
  int addPixelFormat(const char* name) override {
    if (!name || pixel_format_value(name) == 0) return -1;
    formats_.emplace_back(name);
    return 0;
  }
  int setPixelFormat(const char* name) override {
    if (!name || std::find(formats_.begin(), formats_.end(), name) == formats_.end()) return -1;
    current_format_ = name;
    if (fake_) arv_fake_camera_write_register(fake_, kRegPixelFormat, pixel_format_value(name));
    return 0;
  }
  int setIntRange(const char* name, int64_t min, int64_t max, int64_t inc) override {
    if (!name || min > max || inc <= 0) return -1;
    ranges_[name] = {min, max, inc};
    return 0;
  }
  int setIntValue(const char* name, int64_t v) override {
    if (!name) return -1;
    const std::string n = name;
    if (n == "Width") width_ = static_cast<int>(v);
    else if (n == "Height") height_ = static_cast<int>(v);
    else return -1;
    return 0;
  }
  int setImageSize(int width, int height) override {
    if (width <= 0 || height <= 0) return -1;
    width_ = width;
    height_ = height;
    return 0;
  }
  int setTimestampTick(int64_t, int64_t) override { return 0; }  // the fake camera stamps in ns
  int setDeviceIdentity(const char* vendor, const char* model, const char* version, const char* info,
                        const char* serial) override {
    vendor_ = vendor ? vendor : "";
    model_ = model ? model : "";
    version_ = version ? version : "";
    info_ = info ? info : "";
    serial_ = serial && *serial ? serial : "0";
    return 0;
  }
  int setMacAddress(const char* text) override {
    unsigned b[6];
    if (!text || std::sscanf(text, "%2x-%2x-%2x-%2x-%2x-%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return -1;
    for (int i = 0; i < 6; i++) mac_[i] = static_cast<uint8_t>(b[i]);
    has_mac_ = true;
    return 0;
  }
  int setStaticAddress(const char* ip, const char* mask, const char* gw) override {
    in_addr a{}, m{}, g{};
    if (!ip || !mask || !gw || inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1 ||
        inet_pton(AF_INET, gw, &g) != 1)
      return -1;
    writes_.push_back({kRegPersistentIp, a.s_addr});
    writes_.push_back({kRegPersistentMask, m.s_addr});
    writes_.push_back({kRegPersistentGw, g.s_addr});
    return 0;
  }
  int writeRegister(uint32_t address, uint32_t word) override {
    if (!fake_) {
      writes_.push_back({address, word});
      return 0;
    }
    return apply_write(address, word);
  }
  int getInterfaceCount() override {
    interfaces_ = list_interfaces();
    return static_cast<int>(interfaces_.size());
  }
  int getInterfaceName(int index, std::string& name) override {
    if (index < 0 || static_cast<size_t>(index) >= interfaces_.size()) return -1;
    name = interfaces_[static_cast<size_t>(index)].name;
    return 0;
  }
  int getInterfaceInfo(int index, gigesim_if_info& info) override {
    if (index < 0 || static_cast<size_t>(index) >= interfaces_.size()) return -1;
    info = interfaces_[static_cast<size_t>(index)].info;
    return 0;
  }
  int selectInterface(const char* name) override {
    if (!name || !*name) return -1;
    interface_ = name;
    return 0;
  }
  int setFormatChangedCallback(gigesim_format_cb cb, void* ctx) override {
    format_cb_ = cb;
    format_ctx_ = ctx;
    return 0;
  }
  int getWidth() override { return fake_ ? static_cast<int>(read_reg(kRegWidth)) : width_; }
  int getHeight() override { return fake_ ? static_cast<int>(read_reg(kRegHeight)) : height_; }
  uint32_t getPixelFormat() override {
    return fake_ ? read_reg(kRegPixelFormat) : pixel_format_value(current_format_);
  }

  int prepareNextFrame() override {
    if (!gv_ && publish() != 0) return -1;
    const uint32_t f = read_reg(kRegPixelFormat);
    if (f != last_format_) {
      last_format_ = f;
      if (format_cb_) format_cb_(format_ctx_);
    }
    return 0;
  }

  int sendFrame(const void* data) override {
    if (!fake_ || !data) return -1;
    // Nobody to send to: the stream is not armed or nobody holds the control channel.
    if (read_reg(kRegAcquisitionRequest) == 0 || read_reg(kRegControlPrivilege) == 0) return -1;
    const size_t bytes = arv_fake_camera_get_payload(fake_);
    if (bytes == 0) return -1;
    std::unique_lock<std::mutex> l(m_);
    int r = 0;
    if (has_pending_ && !cv_.wait_for(l, std::chrono::milliseconds(kSendWaitMs), [this] { return !has_pending_; }))
      r = -1;  // the previous frame never went out: this one replaces it
    pending_.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    has_pending_ = true;
    arv_fake_camera_write_register(fake_, kRegAcquisition, 1);
    return r;
  }

  uint64_t framesSent() override { return sent_.load(); }

 private:
  float_feature* find_float(const char* name) {
    if (!name) return nullptr;
    for (float_feature& f : floats_)
      if (f.name == name) return &f;
    return nullptr;
  }
  uint32_t read_reg(uint32_t address) {
    guint32 v = 0;
    if (fake_) arv_fake_camera_read_register(fake_, address, &v);
    return v;
  }
  void write_double(const float_feature& f) {
    const size_t i = static_cast<size_t>(&f - floats_.data());
    uint64_t bits;
    std::memcpy(&bits, &f.value, sizeof bits);
    bits = GUINT64_TO_BE(bits);
    arv_fake_camera_write_memory(fake_, kRegFeatureBase + static_cast<uint32_t>(8 * i), 8, &bits);
  }
  void write_text(uint32_t address, const std::string& s, size_t room) {
    std::vector<char> b(room, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), room - 1));
    arv_fake_camera_write_memory(fake_, address, static_cast<guint32>(room), b.data());
  }
  int apply_write(uint32_t address, uint32_t word) {
    if (address == GIGESIM_REG_ACQUISITION_REQUEST)
      return arv_fake_camera_write_register(fake_, kRegAcquisitionRequest, word ? 1 : 0) ? 0 : -1;
    if (address == GIGESIM_REG_CONTROL_TAKEN) {
      arv_fake_camera_set_control_channel_privilege(fake_, word ? 1 : 0);
      return 0;
    }
    // The caller's word byte for byte.
    return arv_fake_camera_write_memory(fake_, address, sizeof word, &word) ? 0 : -1;
  }

  std::string make_xml() const {
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<RegisterDescription ModelName=\"" << xml_escape(model_) << "\" VendorName=\"" << xml_escape(vendor_)
      << "\" StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\" SchemaSubMinorVersion=\"1\""
         " MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\" ProductGuid=\"0\" VersionGuid=\"0\""
         " xmlns=\"http://www.genicam.org/GenApi/Version_1_0\">\n";
    auto category = [&](const std::string& name) {
      x << "<Category Name=\"" << xml_escape(name) << "\">";
      if (name == "Root")
        for (const char* c : {"DeviceControl", "ImageFormatControl", "AcquisitionControl", "TransportLayerControl"})
          x << "<pFeature>" << c << "</pFeature>";
      for (const auto& [n, parent] : categories_)
        if (parent == name) x << "<pFeature>" << xml_escape(n) << "</pFeature>";
      for (const float_feature& f : floats_)
        if (f.category == name) x << "<pFeature>" << xml_escape(f.name) << "</pFeature>";
      x << "</Category>\n";
    };
    category("Root");
    for (const auto& c : categories_) category(c.first);
    x << "<Category Name=\"DeviceControl\"><pFeature>DeviceVendorName</pFeature><pFeature>DeviceModelName</pFeature>"
         "<pFeature>DeviceVersion</pFeature><pFeature>DeviceManufacturerInfo</pFeature><pFeature>DeviceID</pFeature>"
         "</Category>\n"
      << string_reg("DeviceVendorName", kRegVendor, 32) << string_reg("DeviceModelName", kRegModel, 32)
      << string_reg("DeviceVersion", kRegVersion, 32) << string_reg("DeviceManufacturerInfo", kRegInfo, 48)
      << string_reg("DeviceID", kRegSerial, 16);
    x << "<Category Name=\"ImageFormatControl\"><pFeature>Width</pFeature><pFeature>Height</pFeature>"
         "<pFeature>PixelFormat</pFeature></Category>\n";
    for (const char* n : {"Width", "Height"}) {
      auto it = ranges_.find(n);
      const int_range r = it != ranges_.end() ? it->second : int_range{1, 4096, 1};
      x << "<Integer Name=\"" << n << "\"><pValue>" << n << "Register</pValue><Min>" << r.min << "</Min><Max>"
        << r.max << "</Max><Inc>" << r.inc << "</Inc></Integer>\n"
        << int_reg((std::string(n) + "Register").c_str(), n[0] == 'W' ? kRegWidth : kRegHeight, "RW");
    }
    x << "<Enumeration Name=\"PixelFormat\">";
    for (const std::string& f : formats_)
      x << "<EnumEntry Name=\"" << f << "\"><Value>" << pixel_format_value(f) << "</Value></EnumEntry>";
    x << "<pValue>PixelFormatRegister</pValue></Enumeration>\n" << int_reg("PixelFormatRegister", kRegPixelFormat, "RW");
    x << "<Category Name=\"AcquisitionControl\"><pFeature>AcquisitionMode</pFeature><pFeature>AcquisitionStart"
         "</pFeature><pFeature>AcquisitionStop</pFeature></Category>\n"
         "<Enumeration Name=\"AcquisitionMode\"><EnumEntry Name=\"Continuous\"><Value>1</Value></EnumEntry>"
         "<pValue>AcquisitionModeRegister</pValue></Enumeration>\n"
      << int_reg("AcquisitionModeRegister", kRegAcquisitionMode, "RW")
      << "<Command Name=\"AcquisitionStart\"><pValue>AcquisitionRequestRegister</pValue><CommandValue>1"
         "</CommandValue></Command>\n<Command Name=\"AcquisitionStop\"><pValue>AcquisitionRequestRegister</pValue>"
         "<CommandValue>0</CommandValue></Command>\n"
      << int_reg("AcquisitionRequestRegister", kRegAcquisitionRequest, "RW");
    x << "<Category Name=\"TransportLayerControl\"><pFeature>PayloadSize</pFeature></Category>\n"
         "<IntSwissKnife Name=\"PayloadSize\"><pVariable Name=\"WIDTH\">Width</pVariable><pVariable Name=\"HEIGHT\">"
         "Height</pVariable><pVariable Name=\"PIXELFORMAT\">PixelFormat</pVariable><Formula>WIDTH * HEIGHT * "
         "((PIXELFORMAT&gt;&gt;16)&amp;0xFF) / 8</Formula></IntSwissKnife>\n";
    for (size_t i = 0; i < floats_.size(); i++) {
      const float_feature& f = floats_[i];
      x << "<Float Name=\"" << xml_escape(f.name) << "\"><Description>" << xml_escape(f.description)
        << "</Description><pValue>" << xml_escape(f.name) << "Register</pValue><Min>" << f.min << "</Min><Max>"
        << f.max << "</Max></Float>\n<FloatReg Name=\"" << xml_escape(f.name) << "Register\"><Address>0x" << std::hex
        << kRegFeatureBase + 8 * i << std::dec
        << "</Address><Length>8</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>"
           "<Endianess>BigEndian</Endianess></FloatReg>\n";
    }
    x << "<Port Name=\"Device\" NameSpace=\"Standard\"></Port>\n</RegisterDescription>\n";
    return x.str();
  }

  static void fill(ArvBuffer* b, void* ctx, guint32, guint32, ArvPixelFormat) {
    auto* s = static_cast<sim_camera*>(ctx);
    size_t unused = 0;
    auto* d = static_cast<uint8_t*>(const_cast<void*>(arv_buffer_get_data(b, &unused)));
    std::lock_guard<std::mutex> g(s->m_);
    // One stream frame per frame handed over: the stream is disarmed until the next.
    arv_fake_camera_write_register(s->fake_, kRegAcquisition, 0);
    if (s->has_pending_ && d) {
      const size_t n = std::min(s->pending_.size(), arv_fake_camera_get_payload(s->fake_));
      std::memcpy(d, s->pending_.data(), n);
      s->has_pending_ = false;
      s->sent_++;
    }
    s->cv_.notify_all();
  }

  int publish() {
    if (interface_.empty() || width_ <= 0 || height_ <= 0 || formats_.empty()) return -1;
    char path[] = "/tmp/gigesim_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    const std::string xml = make_xml();
    const bool written = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
    close(fd);
    if (written) gv_ = arv_gv_fake_camera_new_full(interface_.c_str(), serial_.c_str(), path);
    unlink(path);  // read at construction
    if (!gv_ || !arv_gv_fake_camera_is_running(gv_)) {
      if (gv_) g_object_unref(gv_);
      gv_ = nullptr;
      return -1;
    }
    fake_ = arv_gv_fake_camera_get_fake_camera(gv_);
    arv_fake_camera_write_register(fake_, kRegWidth, static_cast<guint32>(width_));
    arv_fake_camera_write_register(fake_, kRegHeight, static_cast<guint32>(height_));
    arv_fake_camera_write_register(fake_, kRegPixelFormat,
                                   pixel_format_value(current_format_.empty() ? formats_.front() : current_format_));
    arv_fake_camera_write_register(fake_, kRegFramePeriodUs, kPollPeriodUs);
    arv_fake_camera_write_register(fake_, kRegTriggerMode, 0);
    arv_fake_camera_write_register(fake_, kRegAcquisition, 0);
    arv_fake_camera_write_register(fake_, kRegAcquisitionMode, 1);
    write_text(kRegVendor, vendor_, 32);
    write_text(kRegModel, model_, 32);
    write_text(kRegVersion, version_, 32);
    write_text(kRegInfo, info_, 48);
    write_text(kRegSerial, serial_, 16);
    if (has_mac_) {
      arv_fake_camera_write_register(fake_, kRegMacHigh, static_cast<guint32>(mac_[0] << 8 | mac_[1]));
      arv_fake_camera_write_register(fake_, kRegMacLow, static_cast<guint32>(mac_[2]) << 24 | mac_[3] << 16 |
                                                            mac_[4] << 8 | mac_[5]);
    }
    for (const float_feature& f : floats_) write_double(f);
    for (const auto& [a, w] : writes_) apply_write(a, w);
    writes_.clear();
    arv_fake_camera_set_fill_pattern(fake_, fill, this);
    last_format_ = read_reg(kRegPixelFormat);
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> categories_;
  std::vector<float_feature> floats_;
  std::vector<std::string> formats_;
  std::string current_format_;
  std::map<std::string, int_range> ranges_;
  int width_ = 0;
  int height_ = 0;
  std::string vendor_, model_, version_, info_, serial_ = "0";
  uint8_t mac_[6] = {};
  bool has_mac_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
  std::vector<interface_row> interfaces_;
  std::string interface_;
  gigesim_format_cb format_cb_ = nullptr;
  void* format_ctx_ = nullptr;
  uint32_t last_format_ = 0;

  ArvGvFakeCamera* gv_ = nullptr;
  ArvFakeCamera* fake_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;
  bool has_pending_ = false;
  std::atomic<uint64_t> sent_{0};
};

}  // namespace

gigesim_camera* createCamera() { return new (std::nothrow) sim_camera(); }

void releaseCamera(gigesim_camera*& camera) {
  delete camera;
  camera = nullptr;
}
