// The configuration holder: main-file choice, documents, record creation and
// the read pass.
#include "qbxr_cfg.h"

#include "aux_utils.h"
#include "cfg_table.h"
#include "systemlog.h"
#include "unit_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

qbxr_cfg* ex_qbrx_cfg = nullptr;
int is_cfg_success = 0;

const char* const qbxr_main_files[4] = {"/management/qbrx_1.cfg", "/management/qbrx_2.cfg",
                                        "/management/qbrx_3.cfg", "/management/qbrx_4.cfg"};

const char* const qbxr_doc_files[DOC_COUNT] = {
    nullptr,        "/camera2.cfg", "/model_ai.cfg",          "/uart.cfg",
    "/codec.cfg",   "/vcodec.cfg",  "/storage.cfg",           "/encoding_quality_8mh.cfg",
    "/encoding_quality_4mh.cfg", "/wifi.cfg"};

namespace {
constexpr const char* k_cfg_txt = "/management/cfg.txt";
// Far above any file the unit writes itself (the full main file is some
// 60 kB); a larger one is treated as damaged before libconfig's scanner
// spends minutes on it.
constexpr size_t k_max_cfg_bytes = 4u << 20;

std::mutex g_device_mutex;  // serialises setup_cfg and read_cfg

// Active main file as seen by every record's Write(); guarded by its own lock
// because records read it from any thread.
std::mutex g_main_path_mutex;
std::string g_main_path;

void set_main_path(const std::string& p) {
  std::lock_guard<std::mutex> lock(g_main_path_mutex);
  g_main_path = p;
}

// Records the active main file: temporary file, fsync, rename. Failures are
// ignored (the next start then falls back to the first main file).
void write_cfg_txt(const char* path) {
  const std::string target = unit_path(k_cfg_txt);
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t len = std::strlen(path);
  const bool ok = ::write(fd, path, len) == static_cast<ssize_t>(len) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

// Settings files are opened only when they are regular files: a FIFO in
// their place would block the start for ever, a device or socket gives
// nothing a settings file holds.
bool not_regular(const std::string& real) {
  struct stat st{};
  return ::stat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

void empty_document(libconfig::Config& doc) {
  try {
    doc.readString("");
  } catch (...) {
  }
}
}  // namespace

std::string cfg_main_path_locked() {
  std::lock_guard<std::mutex> lock(g_main_path_mutex);
  return g_main_path;
}

qbxr_cfg::qbxr_cfg() {
  std::string first = qbxr_main_files[0];
  std::ifstream in;
  struct stat st{};
  if (::stat(unit_path(k_cfg_txt).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Neither read nor (as a directory) replaced: said once per process, not
    // at every holder made.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d %s is %s, not a file: the main settings file is %s\n\r",
                      __FUNCTION__, __LINE__, k_cfg_txt, S_ISDIR(st.st_mode) ? "a directory" : "no regular file",
                      first.c_str());
  } else {
    in.open(unit_path(k_cfg_txt));
  }
  if (in.is_open()) {
    first.clear();
    std::getline(in, first);
  }
  for (int i = 0; i < 4; ++i)
    if (first == qbxr_main_files[i]) {
      file_index = i;
      break;
    }
  setup_result = setup_cfg();
}

qbxr_cfg::~qbxr_cfg() {
  for (cfg_list* r : owned_) delete r;
  owned_.clear();
}

// A file that cannot be read (a directory in its place, an I/O error of a bad
// flash block) gives the same answer as a missing one; nothing is thrown.
uint32_t qbxr_cfg::calc_crc(std::string path) {
  // Non-blocking open: a FIFO in the file's place must not stop the start.
  const int fd = ::open(unit_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "Error: Could not open file %s\n", path.c_str());
    return 0xFFFFFFFFu;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fprintf(stderr, "Error: %s is not a regular file\n", path.c_str());
    return 0xFFFFFFFFu;
  }
  std::vector<char> bytes;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (bytes.size() + static_cast<size_t>(n) > k_max_cfg_bytes) {
      ok = false;  // refused by the read pass as well
      break;
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  if (!ok) {
    fprintf(stderr, "Error: Could not read file %s\n", path.c_str());
    return 0xFFFFFFFFu;
  }
  return crc32(0, bytes.data(), bytes.size());
}

std::string qbxr_cfg::doc_path(int d) const {
  if (d == DOC_MAIN) return file_path;
  if (d > DOC_MAIN && d < DOC_COUNT) return qbxr_doc_files[d];
  return {};
}

int qbxr_cfg::setup_cfg() {
  std::lock_guard<std::mutex> lock(g_device_mutex);
  std::lock_guard<std::recursive_mutex> writers(cfg_list::writer_mutex());
  const char* path = (file_index >= 0 && file_index <= 3) ? qbxr_main_files[file_index] : qbxr_main_files[0];
  std::snprintf(file_path, sizeof file_path, "%s", path);
  set_main_path(file_path);

  file_crc = calc_crc(file_path);

  write_cfg_txt(file_path);

  std::string last;
  read_configs_file(file_path, last);
  initialize_all_configs();
  is_cfg_success = 1;
  return 0;
}

// One document that fails to read or parse is reported and moved aside; the
// others are still read, so one damaged side file costs only its own records.
void qbxr_cfg::read_configs_file(std::string main_path, std::string& last_file) {
  for (int d = 0; d < DOC_COUNT; ++d)
    read_document(d, d == DOC_MAIN ? main_path : std::string(qbxr_doc_files[d]), last_file);
}

void qbxr_cfg::read_document(int d, const std::string& path, std::string& last_file) {
  bool failed = false;
  try {
    safe_read_cfg_file(docs[d], path, last_file);
  } catch (const libconfig::ParseException& e) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error: %s line %d: %s, Last file: %s \n\r", "setup_cfg", __LINE__,
                    e.what(), e.getLine(), e.getError(), last_file.c_str());
    failed = true;
  } catch (const std::exception& e) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error: %s, Last file: %s \n\r", "setup_cfg", __LINE__, e.what(),
                    last_file.c_str());
    failed = true;
  } catch (...) {
    systemlog_event(SYSTEMLOG_ERROR, "%s.%d Unknown error, Last file: %s \n\r", "setup_cfg", __LINE__,
                    last_file.c_str());
    failed = true;
  }
  if (failed) {
    empty_document(docs[d]);
    if (!last_file.empty()) {
      const std::string from = unit_path(last_file);
      const std::string to = from + ".BAD";
      if (std::rename(from.c_str(), to.c_str()) != 0)
        systemlog_print(SYSTEMLOG_ERROR, "%s.%d cannot move %s aside \n\r", "setup_cfg", __LINE__,
                        last_file.c_str());
    }
  }
}

void qbxr_cfg::safe_read_cfg_file(libconfig::Config& doc, const std::string& path, std::string& last_file) {
  const std::string real = unit_path(path);
  if (!is_path_exist(real)) {
    if (FILE* f = std::fopen(real.c_str(), "w")) std::fclose(f);
  }
  if (!is_path_exist(real)) {
    empty_document(doc);
    return;
  }
  last_file = path;
  // Anything but a regular file (a FIFO, directory, socket or device in its
  // place) is treated as a damaged file: set aside, defaults apply.
  if (not_regular(real)) throw std::runtime_error("not a regular file");
  struct stat st{};
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > k_max_cfg_bytes)
    throw std::runtime_error("configuration file too large (" + std::to_string(st.st_size) + " bytes)");
  doc.readFile(real.c_str());
}

void qbxr_cfg::initialize_all_configs() {
  const cfg_registry& reg = cfg_registry::get();
  int n = 0;
  const qbxr_family* fam = families(&n);
  for (int f = 0; f < n; ++f) {
    const qbxr_family& fm = fam[f];
    const cfg_registry::entry* e = reg.find(fm.class_name);
    if (e == nullptr || e->make == nullptr) {
      systemlog_print(SYSTEMLOG_ERROR, "%s.%d no record class %s \n\r", __FUNCTION__, __LINE__, fm.class_name);
      continue;
    }
    for (int i = 0; i < fm.instances; ++i) {
      for (int it = 0; it < fm.items; ++it) {
        cfg_list* rec = nullptr;
        try {
          rec = e->make(&docs[fm.doc], i, it);
        } catch (...) {
          rec = nullptr;
        }
        if (rec == nullptr) continue;
        owned_.push_back(rec);
        if (fm.first_slot < 0) {
          discovery_mode = rec;
        } else {
          const int slot = fm.first_slot + i * fm.items + it;
          if (slot < QBXR_SLOT_COUNT) slots[slot] = rec;
        }
        if (fm.list != LIST_NONE) lists[fm.list].push_back(rec);
      }
    }
  }
}

void qbxr_cfg::read_cfg() {
  if (!is_cfg_success) return;
  std::lock_guard<std::mutex> lock(g_device_mutex);
  std::lock_guard<std::recursive_mutex> writers(cfg_list::writer_mutex());
  auto read_one = [](cfg_list* r) {
    if (r == nullptr) return;
    try {
      r->Read();
    } catch (const libconfig::SettingException& e) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error read_cfg(): %s %s \n\r", "read_cfg", __LINE__, e.what(),
                      e.getPath());
    } catch (const std::exception& e) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Error read_cfg(): %s \n\r", "read_cfg", __LINE__, e.what());
    } catch (...) {
      systemlog_event(SYSTEMLOG_ERROR, "%s.%d Unknown Error in read_cfg() \n\r", "read_cfg", __LINE__);
    }
  };
  for (int l : {LIST_MAIN, LIST_UART, LIST_AUDIO_CODEC, LIST_VIDEO_CODEC, LIST_STORAGE})
    for (cfg_list* r : lists[l]) read_one(r);
  for (int s = SLOT_mh_encoding_quality; s < SLOT_mh_encoding_quality + 12; ++s) read_one(slots[s]);
}

void qbxr_cfg::reload_main() {
  if (!is_cfg_success) return;
  {
    std::lock_guard<std::mutex> lock(g_device_mutex);
    std::lock_guard<std::recursive_mutex> writers(cfg_list::writer_mutex());
    std::string last;
    read_document(DOC_MAIN, file_path, last);
    for (cfg_list* r : owned_)
      if (r->GetCfg() == &docs[DOC_MAIN])
        if (auto* rec = dynamic_cast<cfg_record*>(r)) rec->reset_defaults();
  }
  read_cfg();
}
