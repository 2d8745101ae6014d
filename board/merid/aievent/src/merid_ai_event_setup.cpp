// AI event rules: kept in memory, saved whole (temporary file, sync, rename)
// after every change, built from the board's model catalogue and the models'
// label files.
#include "merid_aievent/merid_ai_event_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ai_encode_cfg.h"
#include "cfg_side_records.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

const model_ai_config* catalogue() {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<model_ai_config>(SLOT_model_ai_config) : nullptr;
}

bool valid(int index, size_t size) { return index >= 0 && static_cast<size_t>(index) < size; }

void set_name(char (&dst)[AI_EVENT_NAME_SIZE], const std::string& src) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  char buf[4096];
  while (f && bytes.size() <= AI_EVENT_MAX_FILE_BYTES) {
    f.read(buf, sizeof buf);
    bytes.insert(bytes.end(), buf, buf + f.gcount());
  }
  return true;
}

}  // namespace

MeridAiEventSetup::MeridAiEventSetup(MeridManager* manager) : m_manager(manager) {
  m_selected = 0;
  loadFromFile();
  syncModels();
  saveToFile();
}

MeridAiEventSetup::~MeridAiEventSetup() { saveToFile(); }

int MeridAiEventSetup::loadFromFile() {
  const std::string path = unit_path(AI_EVENT_SETUP_FILE);
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes)) return -1;
  ai_event_rules_t rules;
  std::string why;
  if (bytes.size() > AI_EVENT_MAX_FILE_BYTES || !parse_ai_event_rules(bytes.data(), bytes.size(), rules, &why)) {
    // Counts the file cannot hold: the whole file is refused and rebuilt.
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s refused: %s\n\r", __FUNCTION__, __LINE__, AI_EVENT_SETUP_FILE,
                    why.c_str());
    m_models.clear();
    m_selected = 0;
    return -1;
  }
  m_selected = rules.selected;
  m_models = std::move(rules.models);
  for (auto& m : m_models) {
    m.model_name[AI_EVENT_NAME_SIZE - 1] = 0;
    for (auto& c : m.classes) c.class_name[AI_EVENT_NAME_SIZE - 1] = 0;
  }
  return 0;
}

int MeridAiEventSetup::saveToFile() {
  ai_event_rules_t rules;
  rules.selected = m_selected;
  rules.models = m_models;
  const std::vector<uint8_t> bytes = serialize_ai_event_rules(rules);
  const std::string path = unit_path(AI_EVENT_SETUP_FILE);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d %s not saved\n\r", __FUNCTION__, __LINE__, AI_EVENT_SETUP_FILE);
    return -1;
  }
  return 0;
}

int MeridAiEventSetup::syncModels() {
  const model_ai_config* cat = catalogue();
  if (!cat) return -1;
  for (size_t i = 0; i < cat->ai_models.size(); ++i) {
    const std::string& name = cat->ai_models[i].model_name;
    bool found = false;
    for (const auto& m : m_models) found = found || name == m.model_name;
    if (!found) addModel(static_cast<int>(i));
  }
  if (!valid(m_selected, m_models.size())) m_selected = 0;
  return 0;
}

int MeridAiEventSetup::addModel(int catalogueIndex) {
  const model_ai_config* cat = catalogue();
  if (!cat || !valid(catalogueIndex, cat->ai_models.size())) return -1;
  const model_ai_t& entry = cat->ai_models[static_cast<size_t>(catalogueIndex)];
  std::ifstream labels(unit_path(ai_label_path(entry.model_file_path)));
  if (!labels) return -1;
  ai_event_model_t model;
  model.model_id = catalogueIndex;
  set_name(model.model_name, entry.model_name);
  std::string line;
  while (std::getline(labels, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const char* p = line.c_str();
    char* end = nullptr;
    errno = 0;
    const long id = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || id < INT32_MIN || id > INT32_MAX) continue;
    while (*end == ' ' || *end == '\t') ++end;
    if (!*end) continue;
    ai_event_class_t c{};
    c.class_id = static_cast<int32_t>(id);
    set_name(c.class_name, end);
    c.enabled = 0;
    c.min_confidence = AI_EVENT_DEFAULT_MIN_CONFIDENCE;
    model.classes.push_back(c);
  }
  m_models.push_back(std::move(model));
  return 0;
}

bool MeridAiEventSetup::isAiEventReady() {
  std::vector<uint8_t> bytes;
  ai_event_rules_t rules;
  if (!read_file(unit_path(AI_EVENT_SETUP_FILE), bytes) || bytes.size() < 4 + AI_EVENT_COUNT_BYTES ||
      bytes.size() > AI_EVENT_MAX_FILE_BYTES || !parse_ai_event_rules(bytes.data(), bytes.size(), rules))
    return false;
  if (!valid(rules.selected, rules.models.size())) return false;
  // The records up to the selected model's last class must all be in the file.
  size_t need = 4 + AI_EVENT_COUNT_BYTES;
  for (int i = 0; i <= rules.selected; ++i)
    need += AI_EVENT_MODEL_HEAD_BYTES + AI_EVENT_COUNT_BYTES +
            rules.models[static_cast<size_t>(i)].classes.size() * sizeof(ai_event_class_t);
  if (bytes.size() < need) return false;
  for (const auto& c : rules.models[static_cast<size_t>(rules.selected)].classes)
    if (c.enabled != 0) return true;
  return false;
}

int MeridAiEventSetup::readSelectedModelFromFileStatic(int& index) {
  FILE* f = std::fopen(unit_path(AI_EVENT_SETUP_FILE).c_str(), "rb");
  if (!f) return -1;
  uint8_t b[4];
  const bool ok = std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  if (!ok) return -1;
  index = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
  return 0;
}

int MeridAiEventSetup::getModelByIndex(int index, std::string& name) {
  if (!valid(index, m_models.size())) return -1;
  name = m_models[static_cast<size_t>(index)].model_name;
  return 0;
}

int MeridAiEventSetup::getClassByIndex(int model, int cls, ai_event_class_t& out) {
  if (!valid(model, m_models.size())) return -1;
  const auto& classes = m_models[static_cast<size_t>(model)].classes;
  if (!valid(cls, classes.size())) return -1;
  out = classes[static_cast<size_t>(cls)];
  return 0;
}

int MeridAiEventSetup::getSelectedModel(int& index) {
  index = m_selected;
  return 0;
}

int MeridAiEventSetup::setSelectedModel(int index) {
  if (!valid(index, m_models.size())) return -1;
  m_selected = index;
  return saveToFile();
}

int MeridAiEventSetup::setClassConfig(int model, int cls, int enabled, int minConfidence) {
  if (!valid(model, m_models.size())) return -1;
  auto& classes = m_models[static_cast<size_t>(model)].classes;
  if (!valid(cls, classes.size())) return -1;
  classes[static_cast<size_t>(cls)].enabled = enabled != 0 ? 1 : 0;
  classes[static_cast<size_t>(cls)].min_confidence = minConfidence;
  return saveToFile();
}

AiEventSetup* merid_new_ai_event_setup(MeridManager* manager) { return new MeridAiEventSetup(manager); }
