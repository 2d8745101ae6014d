// Set-up of the inference device: virtual device, networks, streams; and the
// class-name file of the detection network.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "context.h"
#include "systemlog.h"

namespace detrak {

using namespace airt;

namespace {
// A line of a damaged file as a log line can show it: at most 80
// characters, anything but printable ASCII as '?'.
std::string printable(const std::string& line) {
  std::string out = line.substr(0, 80);
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  if (line.size() > 80) out += "...";
  return out;
}
}  // namespace

Expected<std::unique_ptr<VDevice>> create_vdevice() {
  VDeviceParams params;
  Status s = init_vdevice_params(&params);
  if (s != AIRT_SUCCESS) {
    std::cerr << "Failed init vdevice_params, status = " << s << std::endl;
    return s;
  }
  params.device_count = 1;
  params.scheduling_algorithm = SchedulingAlgorithm::ROUND_ROBIN;
  return VDevice::create(params);
}

Expected<std::vector<std::shared_ptr<ConfiguredNetworkGroup>>> configure_hefs(VDevice& dev,
                                                                              const std::vector<std::string>& paths) {
  using Groups = std::vector<std::shared_ptr<ConfiguredNetworkGroup>>;
  // A failure names the file at fault: the runtime's own words, else the
  // network file being configured.
  auto failed = [](Status s, const std::string& why, const std::string& path) {
    return Expected<Groups>(s, why.empty() ? path : why);
  };
  Groups groups;
  for (const auto& path : paths) {
    auto hef = Hef::create(path);
    if (!hef) return failed(hef.status(), hef.why(), path);
    auto params = dev.create_configure_params(hef.value());
    if (!params) {
      std::cerr << "Failed to create configure params" << std::endl;
      return failed(params.status(), params.why(), path);
    }
    for (auto& p : params.value()) p.second.power_mode = PowerMode::ULTRA_PERFORMANCE;
    auto configured = dev.configure(hef.value(), params.value());
    if (!configured) return failed(configured.status(), configured.why(), path);
    for (auto& g : configured.value()) groups.push_back(g);
  }
  return groups;
}

Expected<std::vector<vstream_pair_t>> build_vstreams(std::vector<std::shared_ptr<ConfiguredNetworkGroup>>& groups) {
  std::vector<vstream_pair_t> result;
  for (auto& g : groups) {
    auto in_params = g->make_input_vstream_params(false, FormatType::UINT8, 10000, 2, "");
    if (!in_params) return in_params.status();
    auto inputs = VStreamsBuilder::create_input_vstreams(*g, in_params.value());
    if (!inputs) return inputs.status();
    auto out_params = g->make_output_vstream_params(false, FormatType::FLOAT32, 10000, 2, "");
    if (!out_params) return out_params.status();
    auto outputs = VStreamsBuilder::create_output_vstreams(*g, out_params.value());
    if (!outputs) return outputs.status();
    result.emplace_back(inputs.release(), outputs.release());
  }
  return result;
}

int loadClasses(const std::string& model_path, int class_number) {
  std::printf("%s.%d [%s]\n\r", __FUNCTION__, __LINE__, model_path.c_str());
  classMap.clear();
  std::string file = model_path;
  auto dot = file.rfind('.');
  if (dot != std::string::npos) file.resize(dot);
  file += ".txt";
  std::ifstream in(file);
  if (!in) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d ERROR class file not found [%s] [%s] \n\r", __FUNCTION__, __LINE__,
                    model_path.c_str(), file.c_str());
    return -1;
  }
  std::string line;
  while (std::getline(in, line)) {
    const char* ws = " \t\n\r";
    auto b = line.find_first_not_of(ws);
    auto e = line.find_last_not_of(ws);
    std::string t = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    auto sp = t.find(' ');
    std::string id_text = t.substr(0, sp);
    std::string name = sp == std::string::npos ? std::string() : t.substr(sp + 1);
    size_t used = 0;
    int id = 0;
    bool ok = !id_text.empty();
    if (ok) {
      try {
        id = std::stoi(id_text, &used);
        ok = used == id_text.size();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok || name.empty()) {
      systemlog_event(SYSTEMLOG_ERROR, "Error: Invalid class format in line: %s (class file %s)\n\r",
                      printable(line).c_str(), file.c_str());
      classMap.clear();
      return -1;
    }
    classMap[id] = name;
  }
  if (classMap.size() != size_t(class_number) + 1) {
    systemlog_event(SYSTEMLOG_ERROR,
                    "%s.%d ERROR Class_number(%d) in model_ai.cfg and class names in txt class name file(%d) not equal "
                    "(class file %s)\n\r",
                    __FUNCTION__, __LINE__, class_number + 1, int(classMap.size()), file.c_str());
    return -1;
  }
  return 0;
}

}  // namespace detrak
