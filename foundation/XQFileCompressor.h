#pragma once
// Writes one gzip file and appends whole files to it, each behind a readable header line, so
// that several text files travel as one compressed file (the packed logs, the cached server
// configuration). One compressor serves one thread at a time.
#include <zlib.h>

#include <string>

namespace tenvik {

class XQFileCompressor {
 public:
  XQFileCompressor() = default;
  // Closes the gzip file when one is open, so that it is complete.
  virtual ~XQFileCompressor();
  XQFileCompressor(const XQFileCompressor&) = delete;
  XQFileCompressor& operator=(const XQFileCompressor&) = delete;

  // Creates or truncates the gzip file |path| (closing one already open); returns whether it is
  // open.
  bool createGZFile(const std::string& path);
  // Appends the file |path| behind the header "\n\n<<<<<<<<<<File: |path| >>>>>>>>>>\n\n";
  // returns whether the whole file was written. A missing or unreadable file adds nothing.
  bool addFileToGZ(const std::string& path);
  // Compresses |length| bytes at |data| into the file; returns the count written, 0 when no file
  // is open.
  int write(const void* data, unsigned long length);
  // Closes the gzip file when one is open.
  void closeGZFile();

 private:
  gzFile mFile = nullptr;
};

}  // namespace tenvik
