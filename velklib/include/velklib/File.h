// Files as channels, file descriptions, and the free functions that copy, move, rename, delete and
// describe files and make temporary names. Paths use '/'; a '\' in a path is taken as '/'.
#pragma once

#include "velklib/Channel.h"
#include "velklib/Time.h"

#include <cstdint>
#include <string>

namespace Tools {

// Kinds of directory entries (also the filter bits of SDirectory).
enum : int { FileTypeRegular = 1, FileTypeFolder = 4, FileTypeOther = 256, FileTypeAll = 511 };

// Option bits of SFile::Open/DoOpen.
enum : int {
  FileCreate = 1,         // create a missing file
  FileTruncate = 2,       // cut an existing file to length 0
  FileExclusive = 4,      // with FileCreate: fail when the file exists
  FileDeleteOnClose = 8   // remove the file when it is closed
};

// Open modes.
enum : int { FileModeRead = 0, FileModeWrite = 1, FileModeReadWrite = 2 };

class SFileInfo : public SObject {
public:
  // The language and code page of the version strings that are asked for (0: the first one).
  explicit SFileInfo(unsigned short language = 0, unsigned short codePage = 0)
      : language(language), codePage(codePage) {}

  STime created;
  STime modified;
  STime accessed;
  int64_t size = 0;
  int permissions = 0;     // owner read 0444, write 0222, execute 0111
  bool hidden = false;     // the name begins with '.'
  int type = 0;            // FileTypeRegular, FileTypeFolder or FileTypeOther
  unsigned short language;
  unsigned short codePage;
  bool languageFound = false;
  std::wstring fileVersion;
  std::wstring productVersion;
  std::wstring comments;
  std::wstring companyName;
  std::wstring internalName;
  std::wstring legalCopyright;
  std::wstring legalTrademarks;
  std::wstring originalFilename;
  std::wstring privateBuild;
  std::wstring productName;
  std::wstring fileDescription;
};

// A file on a descriptor. While a file is open for reading, other opens for writing fail, and while
// it is open for writing every other open fails (advisory locks between the process's own openers
// and every other program that takes them).
class SFile : public SChannel {
public:
  // A closed file without name. The argument exists for callers that pass it and is not used.
  explicit SFile(int unused = 1);
  // Opens at once as Open does; a failed open leaves the object closed with the failure recorded.
  SFile(const std::wstring& name, int mode, int options = -1, int unused = 1);
  SFile(const std::string& name, int mode, int options = -1, int unused = 1);
  ~SFile() override;

  std::string GetName() const override;
  int Compare(const SObject& other) const override;
  bool Read(void* buffer, int length) override;
  bool Write(const void* data, int length) override;
  bool Close() override;

  virtual int GetSize();
  virtual bool SetSize(int size);
  // True when the call succeeded and, for origin 0 (SEEK_SET), the new position equals `offset`.
  virtual bool Seek(int offset, int origin = 0);
  virtual int GetPosition();
  virtual bool IsEof();
  virtual bool IsTextMode() const;

  // Closes the file, takes the name and opens it (DoOpen).
  bool Open(const std::wstring& name, int mode, int options = -1);
  bool Open(const std::string& name, int mode, int options = -1);
  // Opens under the current name: mode 0 read, 1 write, 2 read and write; options -1 take the mode's
  // default (0, 3 and 1). An empty name opens a new temporary file with the prefix "KRL".
  bool DoOpen(int mode, int options = -1);

  // Ignored while the file is open.
  void SetFileName(const std::wstring& name);
  void SetFileName(const std::string& name);
  const std::wstring& GetFileName() const { return fileName; }
  bool IsDeleteOnClose() const { return deleteOnClose; }

  // Closes the file and removes it by its name; the outcome is recorded as the last error.
  bool CloseAndRemove(bool force = false);
  // The description of the file named by this object (need not be open).
  bool GetFileInfo(SFileInfo& info);
  // Moves the named file to `newName` (see the static Move) and takes the new name.
  bool Move(const std::wstring& newName, bool force = false);
  bool Move(const std::string& newName, bool force = false);
  bool Move(const std::wstring&, const wchar_t*) = delete;  // not the static form
  bool Move(const std::string&, const char*) = delete;

  static bool Remove(const std::wstring& path, bool force = false);
  static bool Remove(const std::string& path, bool force = false);
  // Renames within the folder of `path`; `newName` must not hold ':', '\' or '/' (errno EINVAL).
  // Without `force` an existing target is kept and the rename fails.
  static bool Rename(const std::wstring& path, const std::wstring& newName, bool force = false);
  static bool Rename(const std::string& path, const std::string& newName, bool force = false);
  // Without `overwrite` an existing target stays and the copy fails.
  static bool Copy(const std::wstring& source, const std::wstring& target, bool overwrite);
  static bool Copy(const std::string& source, const std::string& target, bool overwrite);
  // Renames; across file systems copies and removes the source. Without `force` an existing target
  // stays and the move fails.
  static bool Move(const std::wstring& source, const std::wstring& target, bool force);
  static bool Move(const std::string& source, const std::string& target, bool force);

  // Creates a new empty file, exclusively and with an unpredictable name, in `folder` (the temporary
  // folder when empty): up to three characters of the prefix, hexadecimal digits and ".tmp" or the
  // given extension. Empty when no name could be had in ten attempts.
  static std::wstring MakeTempName(const std::wstring& prefix = L"KRL", const std::wstring& folder = L"",
                                   const std::wstring& extension = L"");
  static std::string MakeTempName(const std::string& prefix, const std::string& folder = std::string(),
                                  const std::string& extension = std::string());

protected:
  // Seeks the descriptor without touching any read-ahead of a subclass.
  bool RawSeek(int offset, int origin);

  std::wstring fileName;
  bool deleteOnClose = false;
};

// A new empty temporary file (MakeTempName without extension).
std::wstring CreateTempFileName(const std::wstring& prefix, const std::wstring& folder = L"");
std::string CreateTempFileName(const std::string& prefix, const std::string& folder = std::string());

bool FileExists(const std::wstring& path);
bool FileExists(const std::string& path);
// Trailing '/', ':' and '\' are ignored; `type` becomes FileTypeFolder, FileTypeRegular or
// FileTypeOther; false when the path is empty or does not exist.
bool GetFileType(const std::wstring& path, int& type);
bool GetFileType(const std::string& path, int& type);
bool GetFileVersionInfo(const std::wstring& path, SFileInfo& info);
bool GetFileVersionInfo(const std::string& path, SFileInfo& info);

// The whole content of a file a user named to a program. A folder, a FIFO, a socket or a device is
// refused at once, never waited on; false leaves in `error` the path and why ("...: is a folder").
bool ReadRegularFile(const std::string& path, std::string& content, std::string& error);

// The temporary folder, ending with a separator: $TMPDIR, else $TMP, else $TEMP, else the folder
// "tmp" under the state root ($TARVO_HOME), created when missing.
std::wstring GetTempDir();
std::string GetTempDirNarrow();

// Shell folder ids understood by GetSpecialFolder: the application-data folders are the state root.
enum : int { CSIDL_APPDATA = 0x001a, CSIDL_LOCAL_APPDATA = 0x001c, CSIDL_COMMON_APPDATA = 0x0023 };
// The folder's path (created when missing), or empty for an unknown id or when it cannot be made.
std::string GetSpecialFolder(int csidl);

}  // namespace Tools
