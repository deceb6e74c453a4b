#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <mutex>

#include "com/ClassTable.h"
#include "service/ComSecurity.h"
#include "service/SettingNames.h"
#include "velklib/Config.h"
#include "velklib/Hive.h"
#include "velklib/Process.h"
#include "velklib/Trace.h"

namespace Srv {

namespace {

struct Installed {
  std::mutex lock;
  std::wstring productCode;
  SProductInformation record;
};

Installed& InstalledProduct() {
  static Installed* installed = new Installed;
  return *installed;
}

std::string ProgramPath() {
  if (Tools::SProcess* process = Tools::SProcess::Instance())
    if (!process->GetModulePath().empty()) return Tools::Plat::WideToUtf8(process->GetModulePath());
  char buffer[PATH_MAX + 1] = {};
  ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The installed product as the component reports it.
class SProductInformationComponent : public Com::SComObjectNoLock<IProductInformation> {
public:
  HRESULT GetProductInfo(const std::wstring& productCode,
                         std::array<std::wstring, SProductInformation::FieldCount>& fields) override {
    Installed& installed = InstalledProduct();
    std::lock_guard<std::mutex> guard(installed.lock);
    if (!productCode.empty() && !installed.productCode.empty() && productCode != installed.productCode)
      return HRESULT_FROM_WIN32(ERROR_UNKNOWN_PRODUCT);
    fields = installed.record.fields;
    const std::string program = ProgramPath();
    if (fields[4].empty() && !program.empty())
      fields[4] = Tools::Plat::Utf8ToWide(program.substr(0, program.rfind('/') + 1));
    struct stat info {};
    if (fields[6].empty() && !program.empty() && stat(program.c_str(), &info) == 0) {
      struct tm local {};
      char date[16] = {};
      if (localtime_r(&info.st_mtime, &local) && std::strftime(date, sizeof date, "%Y%m%d", &local) > 0)
        fields[6] = Tools::Plat::Utf8ToWide(date);
    }
    return S_OK;
  }
};

}  // namespace

HRESULT RegisterProductInformationComponent(const std::wstring& productCode, const SProductInformation& record) {
  Installed& installed = InstalledProduct();
  {
    std::lock_guard<std::mutex> guard(installed.lock);
    installed.productCode = productCode;
    installed.record = record;
  }
  return Com::RegisterInprocClass(CLSID_ProductInformation, std::wstring(),
                                  &Com::CreateObjectInstance<SProductInformationComponent>);
}

void RevokeProductInformationComponent() { Com::RevokeInprocClass(CLSID_ProductInformation); }

void GetAndTraceProductInformation(SProductInformation& record, unsigned traceModule) {
  static const char* const kName = "GetAndTraceProductInformation";
  Tools::SConfig config(Tools::SConfig::SourceRegistry);
  const std::wstring productCode = Tools::Plat::Utf8ToWide(config.GetString(VkTCL::Setting::AdminCom::ProductCode));

  Com::SComPtr<IProductInformation> component;
  HRESULT hr = CoCreateInstance(CLSID_ProductInformation, nullptr, CLSCTX_ALL, IProductInformation::Iid,
                                component.PutVoid());
  std::array<std::wstring, SProductInformation::FieldCount> fields;
  if (SUCCEEDED(hr)) hr = component->GetProductInfo(productCode, fields);
  component.Reset();
  if (FAILED(hr)) {
    VK_TRACE(Tools::TraceWarning, traceModule, nullptr, 0, kName,
             "() could not read product info, err: " << Com::FormatHResult(hr)
                                                     << " (no installation record, as for a server run from its build tree: "
                                                        "the product fields stay empty, nothing else changes)");
    return;
  }
  record.fields = fields;

  if (traceModule == 0 || !Tools::TraceTest(Tools::TraceInfo, traceModule)) return;
  if (std::ostream* s = Tools::TraceBeginLine(Tools::TraceInfo, traceModule, __FILE__, __LINE__)) {
    auto line = [&](const char* label, const std::wstring& value) {
      Tools::TraceContinueLine(*s, nullptr) << label << Tools::Plat::WideToUtf8(value);
    };
    Tools::TraceFuncHeader(*s, nullptr, 0, kName) << "()";
    line("ProductName:     ", record.ProductName());
    line("ProductVersion:  ", record.ProductVersion());
    line("PackageCode:     ", record.PackageCode());
    line("Language:        ", record.Language());
    line("InstallLocation: ", record.InstallLocation());
    line("InstallSource:   ", record.InstallSource());
    line("InstallDate:     ", record.InstallDate());
    line("Patches:         ", record.Patches());
    *s << '\n';
    s->flush();
    Tools::TraceEndLine();
  }
}

}  // namespace Srv
