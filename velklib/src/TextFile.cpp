/*
 * Adds line reading to SFile through a read-ahead buffer. The underlying file position therefore
 * runs ahead of the caller's by the unread bytes, and Read, SetSize and Seek drop the buffer first
 * to bring the two together.
 */
#include "velklib/TextFile.h"

#include <cstdio>
#include <cstring>

namespace Tools {

// At least one byte, since Fill could never deliver anything into an empty buffer.
STextFile::STextFile(int size) : buffer(new char[size > 0 ? size : 1]), bufferSize(size > 0 ? size : 1) {}

STextFile::STextFile(const std::wstring& name, int mode, int options, int size) : STextFile(size) {
  Open(name, mode, options);
}

STextFile::STextFile(const std::string& name, int mode, int options, int size) : STextFile(size) {
  Open(name, mode, options);
}

STextFile::~STextFile() {
  delete[] buffer;
  buffer = nullptr;
  bufferFill = bufferPos = 0;
}

bool STextFile::IsTextMode() const { return true; }

bool STextFile::DropReadAhead() {
  // Counted before the reset below: with 100 bytes buffered and 30 consumed, the file moves back
  // by 70.
  int unread = Unread();
  bufferFill = bufferPos = 0;
  if (unread > 0) return RawSeek(-unread, SEEK_CUR);
  return true;
}

bool STextFile::Read(void* data, int length) {
  DropReadAhead();
  return SFile::Read(data, length);
}

bool STextFile::SetSize(int size) {
  DropReadAhead();
  return SFile::SetSize(size);
}

bool STextFile::Seek(int offset, int origin) {
  DropReadAhead();
  return SFile::Seek(offset, origin);
}

int STextFile::GetPosition() {
  int position = SFile::GetPosition();
  return position < 0 ? position : position - Unread();
}

bool STextFile::IsEof() {
  if (Unread() > 0) return false;
  return SFile::IsEof();
}

bool STextFile::Fill() {
  bufferFill = bufferPos = 0;
  if (!SFile::Read(buffer, bufferSize)) return false;
  bufferFill = GetLastReadCount();
  return bufferFill > 0;
}

// Ends a line at LF, CR or CR LF. False can still come with text: "a\nb" gives "a" with true, then
// "b" with false.
bool STextFile::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (bufferPos >= bufferFill && !Fill()) return false;
    const char* start = buffer + bufferPos;
    const char* end = buffer + bufferFill;
    const char* stop = start;
    while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
    line.append(start, static_cast<size_t>(stop - start));
    bufferPos += static_cast<int>(stop - start);
    // The buffer ran out inside the line; the part so far is kept and the next fill continues it.
    if (stop == end) continue;
    ++bufferPos;
    if (*stop == '\n') return true;
    // A carriage return: a line feed right after it belongs to this line end.
    if (bufferPos >= bufferFill && !Fill()) return GetLastErrorCode() == ChannelNoError;
    if (buffer[bufferPos] == '\n') ++bufferPos;
    return true;
  }
}

}  // namespace Tools
