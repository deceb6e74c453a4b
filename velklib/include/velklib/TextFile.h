// A file read line by line through a read-ahead buffer.
#pragma once

#include "velklib/File.h"

#include <string>

namespace Tools {

class STextFile : public SFile {
public:
  explicit STextFile(int bufferSize = 4096);
  STextFile(const std::wstring& name, int mode, int options = -1, int bufferSize = 4096);
  STextFile(const std::string& name, int mode, int options = -1, int bufferSize = 4096);
  ~STextFile() override;

  // Gives back the unread buffered bytes first (they are read again), then reads the file.
  bool Read(void* buffer, int length) override;
  bool SetSize(int size) override;
  bool Seek(int offset, int origin = 0) override;
  int GetPosition() override;
  bool IsEof() override;
  bool IsTextMode() const override;

  // The next line without its line feed; a carriage return is dropped, and one that is not followed
  // by a line feed ends the line too. True when a line ended; false at the end of the file (the bytes
  // read so far stay in `line`) or when a read failed (its error is recorded).
  bool ReadLine(std::string& line);

private:
  // Seeks back over the unread buffered bytes and empties the buffer.
  bool DropReadAhead();
  bool Fill();
  int Unread() const { return bufferFill - bufferPos; }

  char* buffer;
  int bufferSize;
  int bufferFill = 0;
  int bufferPos = 0;
};

}  // namespace Tools
