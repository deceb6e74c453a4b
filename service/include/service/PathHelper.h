// Where the server finds its audio and script files: its data share, whether a path points into one of
// its own data folders, the local form of a path, and the resolution of a file name through the
// configuration store's file list or on disk.
//
// The data share of this computer, "\\<COMPUTER>\<share>\...", is the folder <state root>/<share>/
// ($TARVO_HOME): GetLocalPath gives the local form of such a path, matching names without regard to
// case as the share's users expect. Every other UNC path is refused.
#pragma once

#include <string>
#include <vector>

class SPathHelper {
public:
  // `flag`: kept as the third flag; every user passes true.
  explicit SPathHelper(bool flag);
  virtual ~SPathHelper();

  // Clears `localPath`; false for a path shorter than two characters and for a UNC path outside this
  // computer's data share; otherwise the local form of the path. True when `localPath` is not empty.
  bool GetLocalPath(std::wstring& localPath, const std::wstring& path);
  // This computer's name in upper case; empty when it cannot be found (asked again on the next call).
  std::wstring GetComputerName();
  // The server folder "\\" computer "\" share "\" server folder name "\" (ends with one backslash).
  std::wstring GetUNCSharePath();
  // The user-data folder, the same with the user-data folder name.
  std::wstring GetUNCShareDir();
  // Puts the base folder (lower case, with a backslash between) in front of the path (lower case)
  // unless the lower-case path contains it already; an empty base leaves the path alone. Always true.
  bool PrependBaseDir(std::wstring& path, const std::wstring& baseFolder);
  // True when the path's folder lies in the server folder (its UNC or its local form) and ends with
  // one of the server's data folders; letter case does not matter.
  bool IsInServerFolder(const std::wstring& path);
  // Finds a message file for a user: in the given folder, or in the user's, the user's defaults', the
  // server's voicemail and the server's system folder. True with `path` set to the file found; false
  // with `path` cleared when none opens, unchanged when the user or the folder cannot be used.
  bool GetPlayMsgFilePath(int userId, std::wstring& path);
  // Resolves a file name: an absolute path outside the server's data folders is looked for on disk
  // (GetPlayMsgFilePath); any other name is looked up, without its folders, in the configuration
  // store's file list for the scope, user and categories, and its local copy is given.
  bool GetFile(const std::wstring& pattern, int scope, int userId, const std::vector<std::wstring>& categories,
               std::wstring& localPath);

  // The trace module "SrvPathHlp" (0 until the trace is on and a helper was constructed).
  static unsigned TraceModule();
  // Forgets the process-wide caches (computer name, server folder, user-data folder): tests only.
  static void ResetCachesForTest();

protected:
  bool noDirectoryQuery = false;  // set: GetComputerName does not ask the system
  bool reservedFlag = false;
  bool flag = false;
};

// The nine data folders of the server, relative to the server folder, lower case.
extern const wchar_t* const ServerDataFolders[9];

namespace Srv {

// The root folder of all state ($TARVO_HOME, else /var/lib/tarvo), created when missing; empty when it
// cannot be made.
std::string StateRoot();
// The local folder of this computer's data share: <state root>/<data share name>; empty when the
// share has no name.
std::string DataShareFolder();
// Makes <state root>/tmp (mode 0700) the temporary folder of the process, so that no temporary file
// of the server lands in a folder shared with other users. False when it cannot be created.
bool UsePrivateTempFolder();

}  // namespace Srv
