/*
 * Uploads files to an S3 server by running a command-line tool that takes its address and keys
 * from a configuration file. initFileTransfer() stores the settings under mu_ and writes that
 * file, so it has to succeed before a transfer. sendFile() then runs two steps, the put and a
 * separate query for the object, and reports success only when both pass. The tool gets the
 * configuration by path, so the stored members matter only while the file is being written.
 */
#include "merid_files/s3_file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cmd_runner.h"
#include "systemlog.h"
#include "unit_paths.h"

namespace {

// The put's standard output must stay below this many bytes.
constexpr size_t kPutOutputLimit = 65536;

// A value with a control character would start a new line (another s3cmd
// option) in the configuration file.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// write() may accept only part of the text, so the loop continues from the bytes already taken. A
// return of 0 counts as failure too, which keeps the loop from spinning.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

S3FileTransfer::S3FileTransfer() = default;

int S3FileTransfer::initFileTransfer(const std::string& address, const std::string& access_key,
                                     const std::string& secret_key, const std::string& bucket) {
  // Checked before anything is stored, so a refused call leaves the earlier settings and the
  // earlier file in place.
  if (has_control(address) || has_control(access_key) || has_control(secret_key) || has_control(bucket)) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d upload settings refused (control character)\n\r", __FUNCTION__,
                    __LINE__);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    address_ = address;
    access_key_ = access_key;
    secret_key_ = secret_key;
    bucket_ = bucket;
  }
  // Called after the lock's scope has ended: create_s3cfg() takes mu_ itself, and std::mutex is
  // not recursive.
  return create_s3cfg();
}

int S3FileTransfer::create_s3cfg() {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(mu_);
    text = "[default]\n";
    text += "access_key = " + access_key_ + "\n";
    text += "secret_key = " + secret_key_ + "\n";
    text += "host_base = " + address_ + ":9000\n";
    text += "host_bucket =" + address_ + ":9000 /%(" + bucket_ + ")s\n";
    text += "use_https = False\n";
    text += "signature_v2 = True\n";
  }
  // The keys are in the file: it is made owner-only before a byte is written,
  // then renamed over the old one.
  const std::string path = unit_path(cfg_path);
  // The temporary name lies in the same directory as the target, so rename() stays within one file
  // system and swaps the file in one step.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    std::printf("%s.%d Failed to write s3cfg file.\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  tmp = name.data();
  // The text is synced before the rename, so the final name does not come to stand for contents
  // that are still unwritten.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // close() stands first in the expression so that the descriptor is closed even when an earlier
  // step failed.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    std::printf("%s.%d Failed to write s3cfg file.\n\r", __FUNCTION__, __LINE__);
    return -1;
  }
  return 0;
}

int S3FileTransfer::upload_to_s3(const std::string& path, const std::string& bucket) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d file %s not exist\n\r", __FUNCTION__, __LINE__, path.c_str());
    std::printf("%s.%d file %s not exist.\n\r", __FUNCTION__, __LINE__, path.c_str());
    return -1;
  }
  std::string out;
  cmdr_opts o;
  o.flags = CMDR_CAPTURE;
  o.out = &out;
  const int rc = cmdr_run({tool_path, "-c", unit_path(cfg_path), "put", path, "s3://" + bucket + "/"}, o);
  // A non-negative result is not enough: the put must also have printed something, and less than
  // the limit. An upload with no output counts as failed.
  if (rc >= 0 && !out.empty() && out.size() < kPutOutputLimit) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d file %s Upload finish\n\r", __FUNCTION__, __LINE__, path.c_str());
    return 0;
  }
  systemlog_print(SYSTEMLOG_MERID_ERROR, "%s.%d upload file [%s] failed\n\r", __FUNCTION__, __LINE__, path.c_str());
  std::printf("%s.%d upload file [%s] failed\n\r", __FUNCTION__, __LINE__, path.c_str());
  return -1;
}

int S3FileTransfer::confirmUploadSuccess(const std::string& key, const std::string& bucket) {
  const int rc = cmdr_run({tool_path, "-c", unit_path(cfg_path), "info", "s3://" + bucket + "/" + key});
  if (rc == 0) {
    systemlog_print(SYSTEMLOG_MERID_INFO, "%s.%d file %s Uploaded successfully\n\r", __FUNCTION__, __LINE__,
                    key.c_str());
    return 0;
  }
  std::printf("%s.%d Upload succeeded, but verification failed (file may not exist on server).\n\r", __FUNCTION__,
              __LINE__);
  return -1;
}

int S3FileTransfer::sendFile(const std::string& path, const std::string& bucket, const std::string& key) {
  const int rc = upload_to_s3(path, bucket);
  if (rc != 0) return rc;
  // The put target ends in "/", so s3cmd names the object after the local file. For path
  // "/tmp/a.bin" the key to look up is therefore "a.bin".
  return confirmUploadSuccess(key, bucket);
}
