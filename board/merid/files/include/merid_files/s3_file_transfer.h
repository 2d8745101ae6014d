// Uploads of single files to an S3-compatible store through the s3cmd tool:
// the tool's configuration file ("/etc/.s3cfg", port 9000, plain HTTP,
// version-2 signatures) and one "put" plus one "info" per file, each an
// argument vector run through the command runner (never a shell).
#pragma once

#include <mutex>
#include <string>

class S3FileTransfer {
 public:
  S3FileTransfer();

  // Stores the four values and writes the configuration file. 0 when it was
  // written whole; -1 when a value holds a control character (nothing
  // changes) or the file could not be written.
  int initFileTransfer(const std::string& address, const std::string& access_key, const std::string& secret_key,
                       const std::string& bucket);
  // Writes the configuration file from the members (temporary file, mode
  // 0600, renamed over the old one). 0 or -1.
  int create_s3cfg();
  // Puts the local file into the bucket and confirms that object `key` is
  // there. 0 when both steps succeeded.
  int sendFile(const std::string& path, const std::string& bucket, const std::string& key);
  // The put: the tool must start and write something (under 65536 bytes) on
  // its standard output.
  int upload_to_s3(const std::string& path, const std::string& bucket);
  // The query: the tool's exit status 0.
  int confirmUploadSuccess(const std::string& key, const std::string& bucket);

  // Tool and configuration paths (unit paths; the configuration goes through
  // UNIT_ROOT). Tests point the tool at a stand-in.
  std::string tool_path = "/usr/bin/s3cmd";
  std::string cfg_path = "/etc/.s3cfg";

 private:
  std::mutex mu_;  // the members below: set on the command thread, read by uploads
  std::string address_, access_key_, secret_key_, bucket_;
};
