#include <algorithm>

#include "HiveInternal.h"

namespace Tools::Plat::Detail {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool SamePath(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameName(a[i], b[i])) return false;
  return true;
}

// `path` is `top` or lies below it.
bool IsWithin(const std::vector<std::wstring>& path, const std::vector<std::wstring>& top) {
  if (path.size() < top.size()) return false;
  for (size_t i = 0; i < top.size(); ++i)
    if (!SameName(path[i], top[i])) return false;
  return true;
}

std::vector<std::string> NotUnderstood(const std::vector<RegLine>& lines) {
  std::vector<std::string> kept;
  for (const RegLine& line : lines)
    if (!line.understood) kept.push_back(line.raw);
  return kept;
}

}  // namespace

HiveDocument::HiveDocument(Hive hive, ParsedReg parsed)
    : hive(hive),
      recognised(parsed.recognised),
      missingHeaderLine(parsed.missingHeaderLine),
      utf16(parsed.utf16),
      lines(std::move(parsed.lines)),
      root(std::make_unique<Key>()),
      problems(std::move(parsed.problems)) {
  for (const RegLine& line : lines) {
    const std::string& raw = line.raw;
    if (!EndsLine(raw)) continue;
    crlf = utf16 ? raw.size() >= 4 && raw[raw.size() - 4] == '\r' && raw[raw.size() - 3] == 0
                 : raw.size() >= 2 && raw[raw.size() - 2] == '\r';
    break;
  }
  if (lines.empty()) crlf = utf16;
  for (RegLine& line : lines) {
    if (!line.hasOp) continue;
    if (line.op.hive != hive) {
      // A key of another hive, and its values, mean nothing here; they are kept like any other
      // line not understood.
      problems.push_back("line " + std::to_string(line.number) + ": key of another hive skipped");
      line.understood = false;
      line.hasOp = false;
      continue;
    }
    ApplyOp(*root, line.op);
  }
}

HiveDocument::HiveDocument(const HiveDocument& other)
    : hive(other.hive),
      recognised(other.recognised),
      missingHeaderLine(other.missingHeaderLine),
      utf16(other.utf16),
      crlf(other.crlf),
      lines(other.lines),
      root(other.root->Copy()),
      problems(other.problems) {}

HiveDocument& HiveDocument::operator=(const HiveDocument& other) {
  if (this != &other) {
    HiveDocument copy(other);
    std::swap(hive, copy.hive);
    std::swap(recognised, copy.recognised);
    std::swap(missingHeaderLine, copy.missingHeaderLine);
    std::swap(utf16, copy.utf16);
    std::swap(crlf, copy.crlf);
    std::swap(lines, copy.lines);
    std::swap(root, copy.root);
    std::swap(problems, copy.problems);
  }
  return *this;
}

std::string HiveDocument::Encode(const std::wstring& text) const {
  std::wstring lineEnds;
  for (wchar_t c : text) {
    if (c == L'\n' && crlf) lineEnds += L'\r';
    lineEnds += c;
  }
  if (!utf16) return WideToUtf8(lineEnds);
  std::vector<uint8_t> bytes = EncodeUtf16(lineEnds, false);
  return std::string(bytes.begin(), bytes.end());
}

bool HiveDocument::EndsLine(const std::string& raw) const {
  if (utf16) return raw.size() >= 2 && raw.size() % 2 == 0 && raw[raw.size() - 2] == '\n' && raw.back() == 0;
  return !raw.empty() && raw.back() == '\n';
}

// The key line whose section a new value of the key goes into: the last one for the key that no
// later deletion of the key (or of a key above it) undid.
size_t HiveDocument::LastLiveKeyLine(const std::vector<std::wstring>& parts) const {
  for (size_t i = lines.size(); i-- > 0;) {
    if (!lines[i].hasOp) continue;
    const RegOp& op = lines[i].op;
    if (op.kind == RegOp::DeleteKey && IsWithin(parts, op.path)) return kNone;
    if (op.kind == RegOp::CreateKey && SamePath(op.path, parts)) return i;
  }
  return kNone;
}

// Where a new key section goes: at the end, after a line end given to the last line if it has none.
size_t HiveDocument::AppendPoint() {
  if (lines.empty() || std::none_of(lines.begin(), lines.end(), [](const RegLine& l) { return l.header; })) {
    // An empty file, or one of blank and comment lines only: it gets its header first.
    RegLine header;
    // Built by appending: GCC 12 at -O3 misreads the inlined operator+ of two temporaries as an overlap.
    if (utf16) header.raw.assign("\xFF\xFE", 2);
    header.raw += Encode(std::wstring(RegHeader()) + L"\n");
    header.header = true;
    header.text = RegHeader();
    if (!lines.empty() && utf16 && lines.front().raw.compare(0, 2, "\xFF\xFE", 2) == 0) lines.front().raw.erase(0, 2);
    lines.insert(lines.begin(), header);
  }
  RegLine& last = lines.back();
  if (EndsLine(last.raw)) return lines.size();
  // A line end after a cut-off UTF-16 character would shift every character after it; such a line
  // means nothing anywhere, so it stays last and the new lines go before it.
  if (utf16 && last.raw.size() % 2) return lines.size() - 1;
  last.raw += Encode(L"\n");
  return lines.size();
}

void HiveDocument::Insert(size_t at, const std::wstring& text, const RegOp* op, bool section) {
  RegLine line;
  line.raw = Encode(text + L"\n");
  line.text = text;
  line.section = section;
  if (op) {
    line.hasOp = true;
    line.op = *op;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void HiveDocument::AddKeySection(const std::vector<std::wstring>& parts, const RegValue* value) {
  size_t at = AppendPoint();
  if (at > 0 && !lines[at - 1].text.empty()) Insert(at++, L"", nullptr, false);
  std::wstring name = HiveRootName(hive);
  for (const std::wstring& part : parts) name += L"\\" + part;
  RegOp op;
  op.kind = RegOp::CreateKey;
  op.hive = hive;
  op.path = parts;
  Insert(at++, L"[" + name + L"]", &op, true);
  if (value) {
    op.kind = RegOp::SetValue;
    op.value = *value;
    Insert(at, FormatValueLine(*value), &op, false);
  }
}

void HiveDocument::SetValueLine(const std::vector<std::wstring>& parts, const RegValue& value) {
  Key* key = FindKey(*root, parts);
  if (key && key->FindValue(value.name)) {
    // The value as it reads now comes from its last line: change that line alone.
    for (size_t i = lines.size(); i-- > 0;) {
      RegLine& line = lines[i];
      if (!line.hasOp || line.op.kind != RegOp::SetValue || !SamePath(line.op.path, parts) ||
          !SameName(line.op.value.name, value.name))
        continue;
      const bool ended = EndsLine(line.raw);
      line.op.value.type = value.type;
      line.op.value.data = value.data;
      line.text = FormatValueLine(line.op.value);
      line.raw = Encode(line.text + (ended ? L"\n" : L""));
      return;
    }
  }
  const size_t keyLine = LastLiveKeyLine(parts);
  if (keyLine == kNone) {
    AddKeySection(parts, &value);
    return;
  }
  size_t after = keyLine;
  for (size_t i = keyLine + 1; i < lines.size() && !lines[i].section; ++i)
    if (lines[i].hasOp) after = i;
  if (!EndsLine(lines[after].raw)) lines[after].raw += Encode(L"\n");
  RegOp op;
  op.kind = RegOp::SetValue;
  op.hive = hive;
  op.path = parts;
  op.value = value;
  Insert(after + 1, FormatValueLine(value), &op, false);
}

// Drops the lines that give the key (with `valueName`: that value of the key) and everything below it,
// with the blank lines of the dropped sections; every line not understood stays.
void HiveDocument::RemoveLines(const std::vector<std::wstring>& parts, const std::wstring* valueName) {
  std::vector<RegLine> kept;
  kept.reserve(lines.size());
  bool inDropped = false;
  for (RegLine& line : lines) {
    if (line.section || !line.understood) inDropped = false;
    bool drop = false;
    if (line.hasOp && line.op.kind != RegOp::DeleteKey) {
      if (valueName)
        drop = line.op.kind == RegOp::SetValue && SamePath(line.op.path, parts) && SameName(line.op.value.name, *valueName);
      else
        drop = IsWithin(line.op.path, parts);
      if (drop && line.op.kind == RegOp::CreateKey) inDropped = true;
    } else if (inDropped && line.understood && !line.hasOp && line.text.empty()) {
      drop = true;
    }
    if (!drop) kept.push_back(std::move(line));
  }
  lines = std::move(kept);
}

bool HiveDocument::Apply(const RegOp& op) {
  switch (op.kind) {
    case RegOp::CreateKey:
      if (!FindKey(*root, op.path)) AddKeySection(op.path, nullptr);
      break;
    case RegOp::SetValue:
      SetValueLine(op.path, op.value);
      break;
    case RegOp::DeleteValue: {
      Key* key = FindKey(*root, op.path);
      if (!key || !key->FindValue(op.value.name)) return false;
      RemoveLines(op.path, &op.value.name);
      break;
    }
    case RegOp::DeleteKey: {
      if (!FindKey(*root, op.path)) return false;
      RemoveLines(op.path, nullptr);
      if (op.path.size() < 2) break;
      // The parent stays; when only the lines just dropped named it, it needs a line of its own.
      const std::vector<std::wstring> parent(op.path.begin(), op.path.end() - 1);
      std::string bytes;
      for (const RegLine& line : lines) bytes += line.raw;
      if (!FindKey(const_cast<Key&>(HiveDocument(hive, ParseRegText(bytes)).Root()), parent)) AddKeySection(parent, nullptr);
      break;
    }
  }
  return ApplyOp(*root, op);
}

bool HiveDocument::Render(std::string& bytes, std::unique_ptr<HiveDocument>& reread, std::string& why) const {
  bytes.clear();
  for (const RegLine& line : lines) bytes += line.raw;
  reread = std::make_unique<HiveDocument>(hive, ParseRegText(bytes));
  const std::vector<std::string> before = NotUnderstood(lines), after = NotUnderstood(reread->lines);
  if (before != after) {
    size_t first = 0;
    while (first < before.size() && first < after.size() && before[first] == after[first]) ++first;
    size_t number = 0;
    for (const RegLine& line : lines)
      if (!line.understood && first-- == 0) {
        number = line.number;
        break;
      }
    why = "line " + std::to_string(number) + ": a line not understood would not stay as it is";
    return false;
  }
  if (!SameTree(*root, reread->Root())) {
    why = "as changed would not read back the same";
    return false;
  }
  return true;
}

}  // namespace Tools::Plat::Detail
