#include "VkSIP/VkSIPExtHeader.h"

#include <cstdlib>

#include "velklib/String.h"

namespace VkSIP {

using Field = VkSIPExtHeader::VkSIPExtHeaderField;

bool Field::Exists() const { return message->exists(name) && !message->header(name).empty(); }

std::string Field::GetValue() const {
  if (!message->exists(name)) return std::string();
  const auto& values = message->header(name);
  return values.empty() ? std::string() : std::string(values.front().value());
}

int Field::GetIntValue() const {
  // atoi's reading, without its undefined result for values beyond int.
  const long long value = std::strtoll(GetValue().c_str(), nullptr, 10);
  if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (value < -0x80000000LL) return static_cast<int>(-0x80000000LL);
  return static_cast<int>(value);
}

bool Field::GetBoolValue() const { return GetValue() == "true"; }

void Field::SetValue(const std::string& value) {
  // Removing the header first writes it again under the canonical name, whatever case it came in.
  message->remove(name);
  sipstack::StringCategory entry;
  entry.value() = value;
  message->header(name).push_back(entry);
}

void Field::SetWideValue(const std::wstring& value) { SetValue(Tools::ToNarrowString(value)); }

void Field::SetIntValue(int value) { SetValue(std::to_string(value)); }

void Field::SetBoolValue(bool value) { SetValue(value ? "true" : "false"); }

}  // namespace VkSIP
