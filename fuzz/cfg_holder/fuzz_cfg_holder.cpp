// The holder starting on a root whose main file (or one side file) holds the
// input: parsing, moving a damaged file aside, creating every record and the
// read pass must survive any text. The first byte picks the document (its
// value modulo the document count) and the path:
//  - top bit clear: the input is parsed into the document of one holder made
//    at start-up and the read pass runs over it (no files, no record
//    creation);
//  - 10xxxxxx: the input is the file; a second holder made at start-up runs
//    the file pass of a start over the root (checksum, reading every
//    document, moving a damaged file aside) and the read pass;
//  - 11xxxxxx: a whole start: a new holder on the root (main-file choice,
//    file pass, creation of every record), the read pass, its release.
// Record creation does not depend on the text and costs ten times the rest
// of a start, so only the last path pays it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <libconfig.h++>

#include "qbxr_cfg.h"

namespace {

// Where the per-input files go: $TMPDIR when set, else a memory file system
// when there is one.
std::string scratch_dir() {
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

std::string g_root;
qbxr_cfg* g_resident = nullptr;  // the holder of the in-memory path
qbxr_cfg* g_starter = nullptr;   // the holder of the file-pass path

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// Empties a document of the resident holder and makes libconfig's wrapper of
// the new root at once (it is made lazily, at the first lookup): every input
// then ends holding exactly the allocations it started with, so libFuzzer's
// malloc/free balance holds and LeakSanitizer re-checks only inputs that
// really lose memory.
void reset_document(libconfig::Config& doc) {
  doc.readString("");
  (void)doc.getRoot();
}

// Puts the root back as a fresh start finds it after the first one: the
// input's file (or what the holder moved aside) removed, every other file as
// the holder made it (empty side files, "cfg.txt" naming the first main
// file). Cheaper than removing and re-creating the whole tree per input.
void clean_root(const std::string& rel) {
  ::unlink((g_root + rel).c_str());
  ::unlink((g_root + rel + ".BAD").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The whole-start path writes, syncs and removes files on every input: on
  // a memory file system that costs nothing next to the parsing itself.
  std::string tmpl = scratch_dir() + "/fuzz_cfg_holder.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_root = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  ::setenv("UNIT_ROOT", g_root.c_str(), 1);
  ::setenv("UNIT_CMD_LOG", "/dev/null", 1);
  ::setenv("UNIT_CMD_DRY", "1", 1);
  std::error_code ec;
  std::filesystem::create_directories(g_root + "/management", ec);
  g_resident = new qbxr_cfg();
  g_starter = new qbxr_cfg();
  for (int d = 0; d < DOC_COUNT; ++d) {
    reset_document(g_resident->doc(d));
    reset_document(g_starter->doc(d));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 0x80) == 0) {
    const int d = (data[0] & 0x7f) % DOC_COUNT;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    libconfig::Config& doc = g_resident->doc(d);
    try {
      doc.readString(text);
    } catch (const libconfig::ParseException&) {
      reset_document(doc);  // as the holder does with a damaged file
    }
    ex_qbrx_cfg = g_resident;
    g_resident->read_cfg();
    ex_qbrx_cfg = nullptr;
    reset_document(doc);
    return 0;
  }
  const int d = data[0] % DOC_COUNT;
  const std::string rel = d == DOC_MAIN ? qbxr_main_files[0] : qbxr_doc_files[d];
  write_file(g_root + rel, data + 1, size - 1);

  if ((data[0] & 0x40) == 0) {
    (void)qbxr_cfg::calc_crc(g_starter->file_path);
    std::string last;
    g_starter->read_configs_file(g_starter->file_path, last);
    ex_qbrx_cfg = g_starter;
    g_starter->read_cfg();
    ex_qbrx_cfg = nullptr;
    for (int i = 0; i < DOC_COUNT; ++i) reset_document(g_starter->doc(i));
    clean_root(rel);
    return 0;
  }
  qbxr_cfg* holder = new qbxr_cfg();
  ex_qbrx_cfg = holder;
  holder->read_cfg();
  // Each document is either parsed or was replaced by an empty one.
  for (int i = 0; i < DOC_COUNT; ++i) (void)holder->doc(i).getRoot().getLength();
  ex_qbrx_cfg = nullptr;
  delete holder;
  clean_root(rel);
  return 0;
}
