/*
 * Streams data into one gzip file through zlib. createGZFile must succeed before write or
 * addFileToGZ can store anything, and closing, by call or by destructor, completes the file.
 */
#include "foundation/XQFileCompressor.h"

#include <climits>
#include <cstdio>

#include "foundation/XQPathUtil.h"

namespace tenvik {

XQFileCompressor::~XQFileCompressor() { closeGZFile(); }

bool XQFileCompressor::createGZFile(const std::string& path) {
  closeGZFile();
  // zlib would make the file with the umask's mode; it is made private first and then opened.
  XQPathUtil::preparePrivateFileForWriter(path);
  mFile = gzopen(path.c_str(), "w");
  return mFile != nullptr;
}

bool XQFileCompressor::addFileToGZ(const std::string& path) {
  if (!XQPathUtil::isFileExist(path)) {
    return false;
  }
  FILE* input = std::fopen(path.c_str(), "r");
  if (input == nullptr) {
    return false;
  }
  const std::string header = "\n\n<<<<<<<<<<File: " + path + " >>>>>>>>>>\n\n";
  if (mFile != nullptr) {
    write(header.data(), header.size());
  }
  constexpr size_t kChunkSize = 10240;
  char chunk[kChunkSize];
  bool complete = true;
  while (true) {
    const size_t count = std::fread(chunk, 1, kChunkSize, input);
    if (count > 0 && write(chunk, count) != static_cast<int>(count)) {
      complete = false;
      break;
    }
    // A short read means end of file or an error, and ferror tells which. A file of 25000 bytes
    // arrives as 10240, 10240 and 4520, and the last count ends the loop.
    if (count < kChunkSize) {
      complete = !std::ferror(input);
      break;
    }
  }
  std::fclose(input);
  return complete;
}

int XQFileCompressor::write(const void* data, unsigned long length) {
  // gzwrite reports its count as an int, so a longer block is refused whole.
  if (mFile == nullptr || length > static_cast<unsigned long>(INT_MAX)) {
    return 0;
  }
  return gzwrite(mFile, data, static_cast<unsigned>(length));
}

void XQFileCompressor::closeGZFile() {
  if (mFile != nullptr) {
    // Flushes the pending compressed data and writes the gzip trailer.
    gzclose(mFile);
    mFile = nullptr;
  }
}

}  // namespace tenvik
