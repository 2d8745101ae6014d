// AI-encode class list and its file "aiEncodeClassCfg.bin".
#include "ai_encode_cfg.h"

#include "aux_utils.h"
#include "cfg_side_records.h"
#include "qbxr_cfg.h"
#include "systemlog.h"
#include "unit_paths.h"
#include "vexa_codes.h"
#include "vexa_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// Keeps a list of AI classes for each model, with the enabled, quality and confidence values of
// each class, in memory and in one binary file. start_ai_encode_cfg() loads the file, or creates
// it empty, and sync_cfg() then adds catalogue models not yet listed, taking their classes from a
// label text file. update_class() changes one entry and saves the whole list, while
// set_classes_list() hands one model's entries to the registered media function. They all share
// this vector and take no lock, so callers must not run them at the same time.
std::vector<model_data_t> class_cfg_vect;

namespace {
ai_media_set_fn g_media_set = nullptr;

// Sizes in the file, not of the structs: 42 bytes for index, name and class count, then 66 for
// each class. Fields are stored one by one, so struct padding stays out. Both constants must
// follow any change to loadFromFile() and saveToFile().
constexpr size_t k_model_head = 4 + 30 + 8;
constexpr size_t k_class_rec = 4 + 50 + 4 + 4 + 4;

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// Little-endian reader over a byte buffer; every take is checked against
// what is left.
struct byte_reader {
  const std::string& buf;
  size_t pos = 0;
  size_t left() const { return buf.size() - pos; }
  // Does no check itself: the caller must have compared n with left() before.
  void take(void* dst, size_t n) {
    std::memcpy(dst, buf.data() + pos, n);
    pos += n;
  }
};

const model_ai_config* catalogue_of_holder() {
  return ex_qbrx_cfg ? ex_qbrx_cfg->at<model_ai_config>(SLOT_model_ai_config) : nullptr;
}

// Keeps at most size - 1 bytes and fills the rest with zeros, so the result is terminated and the
// whole array can be written to the file. size must be at least 1.
void copy_cut(char* dst, size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

void ai_encode_set_media(ai_media_set_fn set) { g_media_set = set; }

// Only the extension changes: "a/net.bin" gives "a/net.txt", and a path without a dot has ".txt"
// appended.
std::string ai_label_path(const std::string& model_file_path) {
  const size_t dot = model_file_path.rfind('.');
  if (dot == std::string::npos) return model_file_path + ".txt";
  return model_file_path.substr(0, dot) + ".txt";
}

int loadFromFile() {
  std::string buf;
  int err = 0;
  if (!read_whole_file(AI_CLASS_FILE, buf, &err)) {
    // Unreadable (a directory in its place, an I/O error): the list stays as
    // it is, as for a damaged file.
    if (err != ENOENT)
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d %s not read (%s), not loaded \n\r", __FUNCTION__, __LINE__,
                      AI_CLASS_FILE, std::strerror(err));
    return -1;
  }
  byte_reader r{buf};
  std::vector<model_data_t> models;
  uint64_t model_count = 0;
  if (r.left() < 8) {
    // start_ai_encode_cfg() creates such a file on first use, so it has to count as valid.
    if (buf.empty()) {  // a file created empty holds no models
      class_cfg_vect.clear();
      return 0;
    }
    goto damaged;
  }
  r.take(&model_count, 8);
  // Dividing avoids the overflow that multiplying a damaged count could cause, and it bounds the
  // resize below. With 100 bytes left, at most 2 models are accepted.
  if (model_count > r.left() / k_model_head) goto damaged;
  models.resize(model_count);
  for (model_data_t& m : models) {
    // Needed again for each model, because the classes of the models before it have used up part
    // of the bytes.
    if (r.left() < k_model_head) goto damaged;
    uint64_t class_count = 0;
    r.take(&m.model_index, 4);
    r.take(m.model_name, 30);
    m.model_name[29] = '\0';
    r.take(&class_count, 8);
    if (class_count > r.left() / k_class_rec) goto damaged;
    m.class_data_vect.resize(class_count);
    for (class_data_t& c : m.class_data_vect) {
      std::memset(&c, 0, sizeof c);
      r.take(&c.class_id, 4);
      r.take(c.name, 50);
      c.name[49] = '\0';
      r.take(&c.enabled, 4);
      r.take(&c.quality, 4);
      r.take(&c.confidence, 4);
    }
  }
  // The list is replaced only after the whole file has been parsed, so a damaged file leaves the
  // earlier list intact.
  class_cfg_vect = std::move(models);
  return 0;

damaged:
  systemlog_print(SYSTEMLOG_ERROR, "%s.%d %s damaged, not loaded (%zu bytes) \n\r", __FUNCTION__, __LINE__,
                  AI_CLASS_FILE, buf.size());
  return -1;
}

int saveToFile() {
  std::string out;
  const uint64_t model_count = class_cfg_vect.size();
  put(out, &model_count, 8);
  for (const model_data_t& m : class_cfg_vect) {
    const uint64_t class_count = m.class_data_vect.size();
    put(out, &m.model_index, 4);
    put(out, m.model_name, 30);
    put(out, &class_count, 8);
    for (const class_data_t& c : m.class_data_vect) {
      put(out, &c.class_id, 4);
      put(out, c.name, 50);
      put(out, &c.enabled, 4);
      put(out, &c.quality, 4);
      put(out, &c.confidence, 4);
    }
  }
  // Readers open the file without a lock: they must see the old or the new
  // file whole, never a truncated one.
  const std::string tmp = std::string(AI_CLASS_FILE) + ".tmp";
  // The temporary file lies beside the real one, because rename() replaces a file in one step only
  // within the same file system.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so that after a power cut the real name does not refer
  // to content that had not reached the disk.
  const bool ok = done == out.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), AI_CLASS_FILE) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// The model is added only if its label file opens, so a model without one stays unlisted and is
// tried again at the next sync_cfg(). index is the position in the catalogue.
void add_new_model(const model_ai_config& catalogue, const std::string& model_name, int index) {
  if (index < 0 || static_cast<size_t>(index) >= catalogue.ai_models.size()) return;
  const std::string label = ai_label_path(catalogue.ai_models[index].model_file_path);
  std::ifstream in(unit_path(label));
  if (!in.is_open()) {
    printf("%s.%d Unable to open file: (%s) \n\r", __FUNCTION__, __LINE__, label.c_str());
    return;
  }
  model_data_t m;
  m.model_index = index;
  copy_cut(m.model_name, sizeof m.model_name, model_name);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(trim(line));
    long long id = 0;
    // A line needs a number and then a name, which may contain spaces: "12 traffic light" gives id
    // 12 and "traffic light". Other lines are skipped.
    if (!(ls >> id)) continue;
    std::string name;
    std::getline(ls >> std::ws, name);
    if (name.empty()) continue;
    class_data_t c;
    std::memset(&c, 0, sizeof c);
    c.class_id = static_cast<int32_t>(id);
    copy_cut(c.name, sizeof c.name, name);
    c.enabled = AI_CLASS_DEFAULT_ENABLED;
    c.quality = AI_CLASS_DEFAULT_QUALITY;
    c.confidence = AI_CLASS_DEFAULT_CONFIDENCE;
    m.class_data_vect.push_back(c);
  }
  class_cfg_vect.push_back(std::move(m));
}

void add_new_model(const std::string& model_name, int index) {
  if (const model_ai_config* cat = catalogue_of_holder()) add_new_model(*cat, model_name, index);
}

void sync_cfg(const model_ai_config& catalogue) {
  for (size_t i = 0; i < catalogue.ai_models.size(); ++i) {
    // Stored names are cut to 29 characters; a long catalogue name matches
    // its stored, shortened form.
    char cut[30];
    copy_cut(cut, sizeof cut, catalogue.ai_models[i].model_name);
    bool known = false;
    for (const model_data_t& m : class_cfg_vect)
      if (std::strncmp(m.model_name, cut, sizeof cut) == 0) {
        known = true;
        break;
      }
    if (!known) add_new_model(catalogue, catalogue.ai_models[i].model_name, static_cast<int>(i));
    saveToFile();
  }
}

void sync_cfg() {
  if (const model_ai_config* cat = catalogue_of_holder()) sync_cfg(*cat);
}

void start_ai_encode_cfg() {
  if (::access(AI_CLASS_FILE, F_OK) != 0) {
    const int fd = ::open(AI_CLASS_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::close(fd);
  } else {
    loadFromFile();
  }
  sync_cfg();
}

// Both arguments are positions in the vectors, not the stored model_index or class_id. The pointer
// stays valid only until the list is reloaded or extended.
class_data_t* get_class(int model, int cls) {
  if (model < 0 || static_cast<size_t>(model) >= class_cfg_vect.size()) return nullptr;
  std::vector<class_data_t>& v = class_cfg_vect[model].class_data_vect;
  if (cls < 0 || static_cast<size_t>(cls) >= v.size()) return nullptr;
  return &v[cls];
}

int update_class(update_class_t* upd) {
  if (upd == nullptr) return -1;
  class_data_t* c = get_class(upd->model_index, upd->class_index);
  if (c == nullptr) return -1;
  c->enabled = upd->enabled;
  c->quality = upd->quality;
  c->confidence = upd->min_confidence;
  saveToFile();
  return 1;
}

int set_classes_list(int stream_id, int model) {
  if (stream_id == 0) return -1;
  if (model < 0 || static_cast<size_t>(model) >= class_cfg_vect.size()) return -1;
  std::vector<class_data_t>& v = class_cfg_vect[model].class_data_vect;
  printf("%s.%d class_cfg_vect[model].class_data_vect.size() = %d \n\r", __FUNCTION__, __LINE__,
         static_cast<int>(v.size()));
  // The length is in bytes, and the pointer leads into the live list. An empty list is passed as
  // length 0 with a null pointer.
  if (g_media_set != nullptr)
    g_media_set(stream_id, VEXA_CODE_AI_CLASSES, static_cast<int>(v.size() * sizeof(class_data_t)), v.empty() ? nullptr : v.data());
  return -1;
}
