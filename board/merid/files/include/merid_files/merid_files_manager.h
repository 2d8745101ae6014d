// The recording catalogue of the Merid editions: one list of file_data_t per
// folder ("mux1".."mux8" and "gps" under the mount point of storage device 0),
// each kept in two copies of a record file with a CRC-32, reconciled with the
// folder at every load; cyclic and age deletion that never touch a locked
// file; upload batches to the object store (S3FileTransfer) with a notice per
// file over AMQP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "merid/merid_neighbours.h"
#include "merid_files/merid_amqp.h"
#include "merid_files/merid_file_data.h"
#include "merid_files/s3_file_transfer.h"

class MeridCFG;
class MeridLog;

// ---- free functions of the catalogue ----

// Appends to out, in alphabetical order, every entry of dir whose name holds
// ".ts", ".gpx", ".jpeg" or ".jpg" ("." and ".." excluded). Returns 0.
int getDirFilesList(const std::string& dir, std::vector<std::string>& out);
// Reads exactly size bytes from the start of the file (created when missing).
int read_data_file(const std::string& path, int size, void* buf);
// Writes len bytes over the file (truncated, created with mode 0200) and
// syncs its data. 0 when all bytes were written.
int save_data_file(const std::string& path, int len, const void* data);
// Truncates the file to 0, then deletes it. The deletion's result, or -1
// when it cannot be opened (nothing deleted).
int delete_rec_file(const std::string& path);
// Descending name order (newest first).
bool sortByName(const file_data_t& a, const file_data_t& b);

namespace merid_files {

class MeridFilesManager final : public ::MeridFilesManager {
 public:
  // manager: the owning MeridManager (getDeviceName, currApplication, the
  // settings store and the log).
  explicit MeridFilesManager(void* manager);
  // Ends a running batch after its current file and joins it.
  ~MeridFilesManager() override;
  MeridFilesManager(const MeridFilesManager&) = delete;
  MeridFilesManager& operator=(const MeridFilesManager&) = delete;

  void attach(MeridManager* manager) override;
  int loadFiles() override;
  int clearFiles() override;
  int appendFile(int mux, const std::string& name, uint32_t seconds, uint64_t size) override;
  int getFilesList(int mux, int first, int count, int& total, std::vector<file_data_t>& out) override;
  int getFolderList(std::vector<std::string>& out) override;
  int removeFile(int mux, const std::string& name) override;
  int deleteAllFilesMux(int mux) override;
  int lockFile(int mux, const std::string& name, int value);
  int lockFiles(int mux, int count, const char* names) override;
  int saveMuxData(int index);
  int loadMuxData(int index, int copy);
  void synchronizeFilesList(int index, const std::vector<std::string>& names);

  // Deletion policies.
  int cyclicFileDeletion() override;
  int getFileToDelete(std::string& name, int& mux);
  void deleteOldFiles(int days);

  // Upload batches.
  int sendFiles(int mux, int count, const char* names) override;
  int sendUnsentFiles() override;
  int continueSendFiles();
  int setupS3Params(const std::string& url, const std::string& access_key, const std::string& secret_key,
                    const std::string& bucket) override;
  int sendFilesThread(int mux, int count, const std::vector<std::string>& names);
  int sendToRabbitMQ(const std::string& object_key, const std::string& bucket, int kind);

  // Starts a batch of whole names (the collectors and sendFiles).
  int startBatch(int mux, std::vector<std::string> names);
  // Waits until the running batch (if any) has ended.
  void waitBatch();
  // The object-store transfer (application 6 only; null otherwise).
  S3FileTransfer* s3() { return m_s3.get(); }
  // The folder path of a catalogue index (real path, ends in "/"); empty
  // before the first load or for an index outside 0..8.
  std::string folderPath(int index);

 private:
  int collect(int32_t state);
  void saveLogged(int index, const std::string& what);
  bool validIndex(int index) const { return index >= 0 && index < MERID_CATALOGUE_LISTS; }
  int findLocked(int index, const std::string& name);  // position or -1; mutex held
  // Folds a hand-off of a file that is listed already into its record; false
  // when the name is not listed. Mutex held.
  bool mergeLocked(int mux, const std::string& name, uint32_t seconds, uint64_t size);

  std::mutex m_mutex;  // the nine lists (and the paths, store and log below)
  std::vector<file_data_t> m_lists[MERID_CATALOGUE_LISTS];
  std::string m_root;                               // real path of the mount point
  std::string m_folders[MERID_CATALOGUE_LISTS];     // real paths, each ending in "/"
  MeridManager* m_manager = nullptr;
  std::unique_ptr<S3FileTransfer> m_s3;
  MeridCFG* m_cfg = nullptr;
  MeridLog* m_log = nullptr;
  int m_mux_count = MERID_CHANNEL_FOLDERS;
  int m_gps_index = MERID_GPS_INDEX;
  std::mutex m_send_mutex;  // serialises batch starts (join, then a new thread)
  std::thread m_send_thread;
  std::atomic<bool> m_send_stop{false};
  merid_amqp_t* m_amqp = nullptr;  // upload thread only; open during a batch
};

}  // namespace merid_files

// The factory the edition's component list names.
::MeridFilesManager* merid_new_files(MeridManager* manager);
