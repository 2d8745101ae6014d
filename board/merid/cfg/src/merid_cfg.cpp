// The store: the file, the document and the 61 group objects.
#include "merid_cfg/merid_cfg.h"

#include "cmd_runner.h"
#include "merid_cfg/merid_cfg_groups.h"
#include "unit_paths.h"

#include <fcntl.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int merid_cfg_app_id();  // merid_app_id.cpp

namespace {

constexpr size_t kReadBuffer = 65536;

// Deepest nesting of objects and arrays in a JSON text (strings skipped). The
// parser walks values iteratively, but the writer recurses, so deep files are refused.
int json_depth(const std::string& s) {
  int depth = 0, deepest = 0;
  bool in_str = false, esc = false;
  for (char c : s) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` to `path` so that a crash leaves the old file or the new one:
// a 0600 temporary file in the same folder, written whole, synced, renamed over
// the file, then the folder synced. On failure the temporary file is removed.
// Returns 0, -1 when the temporary file cannot be made, -2 on a later failure.
int write_file_atomic(const std::string& path, const std::string& text, const char** failed) {
  std::string dir = dir_of(path);
  std::string tmpl = path + ".tmpXXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) {
    *failed = "open";
    return -1;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *failed = "write";
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (left == 0 && fchmod(fd, 0600) != 0) *failed = "chmod";
  if (left == 0 && !*failed && fsync(fd) != 0) *failed = "fsync";
  if (::close(fd) != 0 && !*failed) *failed = "close";
  if (!*failed && rename(tmpl.c_str(), path.c_str()) != 0) *failed = "rename";
  if (*failed) {
    unlink(tmpl.c_str());
    return -2;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);  // the rename is done; a failed folder sync only delays its durability
    ::close(dfd);
  }
  return 0;
}

}  // namespace

// ---- CfgItem ----

int CfgItem::hasData() {
  std::lock_guard<std::recursive_mutex> lk(document->lock);
  return document->HasMember(name.c_str()) ? 1 : 0;
}

void CfgItem::setValue(rapidjson::Value& value) {
  std::lock_guard<std::recursive_mutex> lk(document->lock);
  // Removal moves the last member into the freed place; a name found twice in
  // a file is removed wholly, so the new value is the one read back.
  while (document->RemoveMember(name.c_str())) {
  }
  document->AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()),
                                       document->GetAllocator()),
                      value, document->GetAllocator());
}

// ---- MeridCFG ----

MeridCFG::MeridCFG() : document(std::make_shared<MeridDocument>()) { createCFGName(); }

MeridCFG::~MeridCFG() = default;

std::string MeridCFG::nameFor(int number) const {
  const char* edition = merid_cfg_app_id() == MERID_APP_ID_KOLVET ? "kolvat" : "pyrrin";
  return std::string("/management/") + edition + std::to_string(number) + ".cfg";
}

void MeridCFG::createCFGName() {
  auto g = guard();
  fileName = nameFor(cfgNumber);
}

int MeridCFG::load() {
  auto g = guard();
  loadFile();
  readData();
  return 0;
}

int MeridCFG::loadFile() {
  auto g = guard();
  {
    rapidjson::Document empty;  // frees what earlier writes allocated
    empty.SetObject();
    document->Swap(empty);
  }
  std::string path = unit_path(fileName);
  FILE* f = fopen(path.c_str(), "rb");
  std::string text;
  bool readable = f != nullptr;
  if (f) {
    std::string buf(kReadBuffer, '\0');
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    readable = !ferror(f);
    fclose(f);
  }
  if (!readable) {
    fprintf(stderr, "%s.%d no file\n", __FUNCTION__, __LINE__);
    return -1;
  }
  rapidjson::Document parsed;
  bool ok = json_depth(text) <= MERID_CFG_MAX_DEPTH;
  if (ok) {
    parsed.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    ok = !parsed.HasParseError() && parsed.IsObject();
  }
  if (!ok) {
    fprintf(stderr, "%s.%d err cfg file\n", __FUNCTION__, __LINE__);
    saveDamagedConfig();
    return 0;
  }
  document->Swap(parsed);
  return 0;
}

void MeridCFG::readData() {
  auto g = guard();
  if (items.empty()) {
    auto add = [this](auto p) {
      using T = typename decltype(p)::element_type;
      items.push_back(p);
      resets_.push_back([raw = p.get(), defaults = T(*p)] { *raw = defaults; });
    };
    auto& d = document;
    for (int i = 0; i < 8; ++i) add(std::make_shared<videoCfg>(d, i));
    add(std::make_shared<recordCfg>(d));
    for (int i = 0; i < 8; ++i) add(std::make_shared<streamCfg>(d, i));
    for (int i = 0; i < 8; ++i) add(std::make_shared<MtuMuxCfg>(d, i));
    add(std::make_shared<gpsCfg>(d));
    add(std::make_shared<cellularCfg>(d));
    add(std::make_shared<vpnSetupCfg>(d));
    add(std::make_shared<eventCfg>(d));
    add(std::make_shared<rtspParamsCfg>(d));
    add(std::make_shared<publicKeyCfg>(d));
    add(std::make_shared<timeCfg>(d));
    add(std::make_shared<powerCfg>(d));
    add(std::make_shared<wifiCfg>(d));
    add(std::make_shared<powerKolvatCfg>(d));
    add(std::make_shared<s3SetupCfg>(d));
    add(std::make_shared<audioSetupCfg>(d));
    add(std::make_shared<accelerometerCfg>(d));
    add(std::make_shared<overlayCfg>(d));
    add(std::make_shared<mtuCfg>(d));
    add(std::make_shared<imageCaptureCfg>(d));
    add(std::make_shared<ledCfg>(d));
    add(std::make_shared<onvifCfg>(d));
    add(std::make_shared<loginCfg>(d));
    add(std::make_shared<VMDCfg>(d));
    add(std::make_shared<AccessBoardCfg>(d));
    add(std::make_shared<AIEncodeCfg>(d));
    add(std::make_shared<DynBitrateCellCfg>(d));
    add(std::make_shared<rebootTimeoutCfg>(d));
    add(std::make_shared<NextVisionCfg>(d));
    add(std::make_shared<BatteryCfg>(d));
    add(std::make_shared<pelcoDCfg>(d));
    add(std::make_shared<convertCfg>(d));
    add(std::make_shared<cameraIpCfg>(d));
    for (int i = 0; i < 5; ++i) add(std::make_shared<networkCfg>(d, i));
    for (int i = 1; i <= 2; ++i) add(std::make_shared<GPIOCfg>(d, i));
  } else {
    for (auto& reset : resets_) reset();
  }
  for (auto& item : items)
    if (item->hasData()) item->read();
}

int MeridCFG::save() {
  auto g = guard();
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  int result = 0;
  if (!document->Accept(w)) {  // a value JSON cannot hold (NaN, infinity)
    fprintf(stderr, "%s.%d bad value, file not written\n", __FUNCTION__, __LINE__);
    result = -1;
  } else {
    const char* failed = nullptr;
    int r = write_file_atomic(unit_path(fileName), std::string(sb.GetString(), sb.GetSize()), &failed);
    if (r == -1) {
      fprintf(stderr, "%s.%d open file failed\n", __FUNCTION__, __LINE__);
      result = -1;
    } else if (r != 0) {
      fprintf(stderr, "%s.%d %s file failed\n", __FUNCTION__, __LINE__, failed);
      result = -1;
    }
  }
  cmdr_run({"sync"}, {CMDR_QUIET});
  {
    // Values replaced by writes stay in the document's pool until it is rebuilt.
    rapidjson::Document compact;
    compact.CopyFrom(*document, compact.GetAllocator());
    document->Swap(compact);
  }
  return result;
}

int MeridCFG::getCFGGroupPTR(std::string name, CfgItem*& item) {
  auto g = guard();
  for (auto& it : items) {
    if (strcmp(it->name.c_str(), name.c_str()) == 0) {
      item = it.get();
      return 0;
    }
  }
  return -1;
}

int MeridCFG::setFactoryDefault() {
  auto g = guard();
  {
    rapidjson::Document empty;
    empty.SetObject();
    document->Swap(empty);
  }
  for (int n = MERID_CFG_MIN_NUMBER; n <= MERID_CFG_MAX_NUMBER; ++n) {
    std::string name = nameFor(n);
    if (unlink(unit_path(name).c_str()) != 0)
      fprintf(stderr, "%s.%d Error deleting file[%s]\n", __FUNCTION__, __LINE__, name.c_str());
  }
  load();
  return 0;
}

int MeridCFG::replaceCfg(int number) {
  auto g = guard();
  if (number < MERID_CFG_MIN_NUMBER || number > MERID_CFG_MAX_NUMBER) {
    fprintf(stderr, "%s.%d invalid config number\n", __FUNCTION__, __LINE__);
    return -1;
  }
  cfgNumber = number;
  createCFGName();
  load();
  return 0;
}

void MeridCFG::saveDamagedConfig() {
  auto g = guard();
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "_%02d%02d%02d%02d%02d%02dERR", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
           tm.tm_mon + 1, tm.tm_year % 100);
  // The stamp goes before the first '.' of the file's own name, never of a folder.
  size_t base = fileName.rfind('/');
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = fileName.find('.', base);
  std::string damaged = fileName;
  damaged.insert(dot == std::string::npos ? damaged.size() : dot, stamp);
  (void)rename(unit_path(fileName).c_str(), unit_path(damaged).c_str());
}
