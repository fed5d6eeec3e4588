#pragma once
// Paths and files of the core. The static operations are the file helpers every component
// shares: split paths; test, size, copy, rename and remove files and folders; read part of a
// file; find a free file name; make folder trees. The class is also home to the folder layout of
// one client under its work folder, whose members are declared with that layout.
#include <cstdint>
#include <fstream>
#include <string>

namespace tenvik {

class XQPathUtil {
 public:
  // Returns the text after the last '/' or '\' of |path|, the whole |path| when it has neither.
  static std::string lastPathComponent(const std::string& path);
  // Returns the text before the last '/' or '\' of |path|, empty when it has neither.
  static std::string filePath(const std::string& path);

  // Returns whether anything (file or folder) exists at |path|.
  static bool isFileExist(const std::string& path);
  // Returns whether |path| exists and is a folder.
  static bool isDirectory(const std::string& path);
  // Returns the size in bytes of the regular file at |path|; 0 for anything else.
  static int64_t fileSize(const std::string& path);

  // Renames |from| to |to|, replacing an existing |to|; false when |from| does not exist or the
  // rename fails.
  static bool renameFile(const std::string& from, const std::string& to);
  // Removes the file at |path|, or the folder at |path| with everything in it; with
  // |removeFolder| clear a folder is emptied and kept. Symbolic links are removed themselves,
  // never followed. Returns false when |path| is missing or anything could not be removed.
  static bool removeFile(const std::string& path, bool removeFolder);
  // Copies the file |from| to |to|, replacing |to|; returns whether the whole file was written.
  static bool copyFile(const std::string& from, const std::string& to);
  // Returns whether |path| is a non-empty file of at least |minimumSize| bytes (when that is
  // above 0); otherwise sets |error| to the reason and returns false.
  static bool validateFile(const std::string& path, std::string& error, int64_t minimumSize);
  // Reads |length| bytes at |offset| of the open |stream| into |buffer| and sets |read| to the
  // count; false when the file is shorter than |length| or the read runs past its end.
  static bool readPartOfFile(std::ifstream& stream, int64_t offset, int64_t length,
                             std::string& buffer, int64_t& read);
  // When something exists at |path|, changes it to the first free name of the form
  // "name(N).ext" (N = 1, 2, ...) and returns true; otherwise leaves it and returns false.
  static bool existFileChangePath(std::string& path);
  // Returns whether the folder |path| exists or could be made with all missing parents.
  static bool makeDirectory(const std::string& path);
  // Makes the folder |path| and its missing parents (mode 0755), logging each step; returns
  // whether the folder exists afterwards.
  static bool makeDirTree(const std::string& path);
};

}  // namespace tenvik
