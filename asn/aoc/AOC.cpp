#include "asn/AOC.h"

#include "asn/AdviceOfCharge.h"
#include "velklib/Exception.h"
#include "velklib/String.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include <atomic>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace {

std::atomic<unsigned> aocModule{0};

constexpr const char* kEncode = "SAOC::EncodeAOC";
constexpr const char* kDecode = "SAOC::DecodeAOC";

// The argument as its PrintOn writes it, two blanks deep.
std::string Printed(const SAsnObject& value) {
  std::ostringstream out;
  out.precision(2);
  out.fill(' ');
  value.PrintOn(out);
  return out.str();
}

// Money value or multiplier to the Multiplier enumeration (oneThousandth 0 .. thousand 6).
unsigned MultiplierValue(double multiplier) {
  if (!(multiplier >= 0.001 && multiplier <= 1000)) return 3;
  // The small addend keeps 0.01 * 1000 (9.99...) from falling a power short.
  const int m = int(std::floor(std::log10(multiplier * 1000) + 1e-9));
  return unsigned(std::clamp(m, 0, 6));
}

// Reads the facility octet by octet and never past its end.
class FacilityReader {
public:
  explicit FacilityReader(const std::vector<unsigned char>& octets) : octets(octets) {}
  unsigned char Next() {
    if (at >= octets.size()) throw std::out_of_range("facility contents end early");
    return octets[at++];
  }
  size_t Position() const { return at; }
  size_t Left() const { return octets.size() - at; }

private:
  const std::vector<unsigned char>& octets;
  size_t at = 0;
};

}  // namespace

#define AOC_TRACE(level, id, method, message) VK_TRACE((level), aocModule.load(), this, (id), (method), message)

SAOC::SAOC(unsigned long ownerId) {
  connection = reinterpret_cast<void*>(static_cast<uintptr_t>(ownerId));
  if (aocModule.load() == 0) Tools::TraceModuleOnce(aocModule, "AOCDec", Tools::TraceError);
}

SAOC::~SAOC() = default;

bool SAOC::FillRecordedUnitsList(Advice_of_Charge_Operations_RecordedUnitsList& list, int32_t units,
                                 int32_t typeOfUnit) {
  try {
    list.RemoveAll();
    list.SetSize(1);
    auto& entry = static_cast<Advice_of_Charge_Operations_RecordedUnits&>(list.GetAt(0));
    entry.recordedNumOfUnits.SetTag(Advice_of_Charge_Operations_RecordedNumOfUnits::e_recordedNumberOfUnits, 0);
    entry.recordedNumOfUnits.GetAsInteger().SetValue(unsigned(units));
    if (typeOfUnit >= 1 && typeOfUnit <= 16) {
      entry.IncludeOptionalField(Advice_of_Charge_Operations_RecordedUnits::e_recordedTypeOfUnits);
      entry.recordedTypeOfUnits.SetValue(unsigned(typeOfUnit));
    } else {
      entry.RemoveOptionalField(Advice_of_Charge_Operations_RecordedUnits::e_recordedTypeOfUnits);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool SAOC::EncodeArgument(int32_t operation, const std::wstring& currency, int32_t amount, double multiplier,
                          std::vector<unsigned char>& argument) {
  // A money value in place of a multiplier: thousandths below 100, tenths from there.
  auto moneyValue = [&]() {
    if (amount != 1) return;
    const double v = multiplier;
    const double product = v < 100 ? v * 1000 : v * 10;
    multiplier = v < 100 ? 0.001 : 0.1;
    amount = int32_t(std::clamp(std::trunc(product), -2147483648.0, 2147483647.0));
  };
  auto fillCurrency = [&](Advice_of_Charge_Operations_RecordedCurrency& recorded) {
    recorded.rCurrency.SetString(Tools::ToNarrowString(currency));
    recorded.rAmount.currencyAmount.SetValue(unsigned(amount));
    recorded.rAmount.multiplier.SetValue(MultiplierValue(multiplier));
  };
  const char* failure = nullptr;
  SBerStream stream;
  std::string printed;
  try {
    switch (operation) {
      case AocdCurrency: {
        failure = "###### exception thrown while encode AOC-D in currency units ######";
        Advice_of_Charge_Operations_AOCDCurrencyInfo info(0, 0);
        moneyValue();
        if (amount < 0) break;
        if (amount == 0) {
          info.SetTag(Advice_of_Charge_Operations_AOCDCurrencyInfo::e_freeOfCharge, 0);
        } else {
          info.SetTag(Advice_of_Charge_Operations_AOCDCurrencyInfo::e_specificCurrency, 0);
          auto& specific = static_cast<Advice_of_Charge_Operations_AOCDCurrencyInfo_specificCurrency&>(info.GetObject());
          fillCurrency(specific.recordedCurrency);
          specific.typeOfChargingInfo.SetValue(0);
          specific.RemoveOptionalField(Advice_of_Charge_Operations_AOCDCurrencyInfo_specificCurrency::e_aOCDBillingId);
        }
        info.Encode(stream);
        printed = Printed(info);
        break;
      }
      case AocdChargingUnits: {
        failure = "###### exception thrown while encode AOC-D in charging units ######";
        Advice_of_Charge_Operations_AOCDChargingUnitInfo info(0, 0);
        if (amount < 0) break;
        if (amount == 0) {
          info.SetTag(Advice_of_Charge_Operations_AOCDChargingUnitInfo::e_freeOfCharge, 0);
        } else {
          info.SetTag(Advice_of_Charge_Operations_AOCDChargingUnitInfo::e_specificChargingUnits, 0);
          auto& specific =
              static_cast<Advice_of_Charge_Operations_AOCDChargingUnitInfo_specificChargingUnits&>(info.GetObject());
          if (!FillRecordedUnitsList(specific.recordedUnitsList, amount, 0)) {
            AOC_TRACE(Tools::TraceInfo2, OwnerId(), kEncode, "() Could not fill recorded unitslist");
            return false;
          }
          specific.typeOfChargingInfo.SetValue(0);
          specific.RemoveOptionalField(
              Advice_of_Charge_Operations_AOCDChargingUnitInfo_specificChargingUnits::e_aOCDBillingId);
        }
        info.Encode(stream);
        printed = Printed(info);
        break;
      }
      case AoceCurrency: {
        failure = "###### exception thrown while encode AOC-E in currency units ######";
        Advice_of_Charge_Operations_AOCECurrencyInfo info(16, 0);
        moneyValue();
        if (amount < 0) break;
        if (amount == 0) {
          info.currencyType.SetTag(Advice_of_Charge_Operations_CurrencyType::e_freeOfCharge, 0);
        } else {
          info.currencyType.SetTag(Advice_of_Charge_Operations_CurrencyType::e_specificCurrency, 0);
          auto& specific =
              static_cast<Advice_of_Charge_Operations_CurrencyType_specificCurrency&>(info.currencyType.GetObject());
          fillCurrency(specific.recordedCurrency);
          specific.RemoveOptionalField(Advice_of_Charge_Operations_CurrencyType_specificCurrency::e_aOCEBillingId);
        }
        info.RemoveOptionalField(Advice_of_Charge_Operations_AOCECurrencyInfo::e_chargingAssociation);
        info.Encode(stream);
        printed = Printed(info);
        break;
      }
      case AoceChargingUnits: {
        failure = "###### exception thrown while encode AOC-E in charging units ######";
        Advice_of_Charge_Operations_AOCEChargingUnitInfo info(16, 0);
        if (amount < 0) break;
        if (amount == 0) {
          info.unitType.SetTag(Advice_of_Charge_Operations_UnitType::e_freeOfCharge, 0);
        } else {
          info.unitType.SetTag(Advice_of_Charge_Operations_UnitType::e_specificChargingUnits, 0);
          auto& specific =
              static_cast<Advice_of_Charge_Operations_UnitType_specificChargingUnits&>(info.unitType.GetObject());
          if (!FillRecordedUnitsList(specific.recordedUnitsList, amount, 0)) {
            AOC_TRACE(Tools::TraceInfo2, OwnerId(), kEncode, "() Could not fill recorded unitslist");
            return false;
          }
          specific.RemoveOptionalField(Advice_of_Charge_Operations_UnitType_specificChargingUnits::e_aOCEBillingId);
        }
        info.RemoveOptionalField(Advice_of_Charge_Operations_AOCEChargingUnitInfo::e_chargingAssociation);
        info.Encode(stream);
        printed = Printed(info);
        break;
      }
      case AocsCurrency:
        AOC_TRACE(Tools::TraceInfo2, OwnerId(), kEncode, "() Encode AOC-S in currency units not implemented");
        return false;
      case AocsSpecialArrangement:
        AOC_TRACE(Tools::TraceInfo2, OwnerId(), kEncode,
                  "() Encode AOC-S for special charging arrangement not implemented");
        return false;
      default:
        AOC_TRACE(Tools::TraceFatal, 0, kEncode,
                  "()" << Tools::TraceNewLine << "###### no appropriate operation value ######");
        return false;
    }
    // A negative amount or number of units is no charge to send: the INTEGER would clamp it into
    // its range and charge the highest value instead.
    if (amount < 0) {
      AOC_TRACE(Tools::TraceError, OwnerId(), kEncode, "() amount " << amount << " below 0 refused");
      return false;
    }
    if (!stream.CompleteEncoding()) {
      AOC_TRACE(Tools::TraceError, OwnerId(), kEncode, "() argument not encoded: " << stream.GetErrorReason());
      return false;
    }
  } catch (...) {
    AOC_TRACE(Tools::TraceFatal, 0, kEncode, "()" << Tools::TraceNewLine << failure);
    return false;
  }
  if (Tools::TraceTest(Tools::TraceInfo3, aocModule.load()))
    Tools::TraceHexDump(Tools::TraceInfo3, aocModule.load(), __FILE__, __LINE__, stream.data(), int(stream.size()),
                        "hexdump: ", this, OwnerId(), kEncode);
  AOC_TRACE(Tools::TraceInfo2, OwnerId(), kEncode,
            "() decoded charging facility:" << Tools::TraceNewLine << "  " << printed);
  argument.assign(stream.begin(), stream.end());
  return true;
}

bool SAOC::EncodeAOC(std::vector<unsigned char>& facility, int32_t operation, const std::wstring& currency,
                     int32_t amount, double multiplier) {
  std::vector<unsigned char> argument;
  try {
    if (!EncodeArgument(operation, currency, amount, multiplier, argument)) return false;
  } catch (...) {
    AOC_TRACE(Tools::TraceFatal, 0, kEncode, "()" << Tools::TraceNewLine << "###### unknown exception thrown ######");
    return false;
  }
  try {
    facility.clear();
    const size_t componentLength = argument.size() + 6;
    struct Step {
      unsigned char octet;
      const char* text;
    } const steps[] = {
        {0x91, ") facility encoded as Remote Operations Protocol"},
        {0xA1, ") facility component tag encoded as defined"},
        {static_cast<unsigned char>(componentLength), ") facility length of invoked identifier"},
        {0x02, ") facility invoke identifier tag"},
        {0x01, ") facility length in byte of invoked identifier set to 0x1"},
        {0x2A, ") facility length of invoked identifier set to 0x2a = 42 dec"},
        {0x02, ") facility operation tag 0x2"},
        {0x01, ") facility Length of operation value is 1 since maxvalue 0x24"},
        {static_cast<unsigned char>(operation), ") facility  operation value"},
    };
    for (const Step& step : steps) {
      if (step.octet == steps[2].octet && &step == &steps[2] && componentLength > 127) {
        AOC_TRACE(Tools::TraceError, OwnerId(), kEncode,
                  "(" << static_cast<const void*>(facility.data()) << ", " << std::hex << facility.size() << std::dec
                      << ") facility length of invoked identifier longer as expected!");
        // Nothing half built goes out: one component holds at most 127 octets.
        facility.clear();
        return false;
      }
      facility.push_back(step.octet);
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kEncode,
                "(" << static_cast<const void*>(facility.data()) << ", " << std::hex << facility.size() << std::dec
                    << step.text);
    }
    facility.insert(facility.end(), argument.begin(), argument.end());
    if (Tools::TraceTest(Tools::TraceInfo2, aocModule.load()))
      Tools::TraceHexDump(Tools::TraceInfo2, aocModule.load(), __FILE__, __LINE__, facility.data(),
                          int(facility.size()), "AOC facility hexdump: ", this, OwnerId(), kEncode);
    return true;
  } catch (...) {
    AOC_TRACE(Tools::TraceFatal, 0, kEncode,
              "()" << Tools::TraceNewLine << "###### exception thrown while encoding preamble ######");
    facility.clear();
    return false;
  }
}

bool SAOC::DecodeArgument(int32_t operation, const unsigned char* data, size_t length,
                          const std::vector<unsigned char>& facility, std::wstring& currency, int32_t& amount,
                          double& multiplier, bool& total) {
  SBerStream stream(data, length);
  stream.ResetDecoder();
  auto failed = [&]() {
    AOC_TRACE(Tools::TraceError, OwnerId(), kDecode,
              "(" << static_cast<const void*>(facility.data()) << ", " << std::hex << facility.size() << std::dec
                  << ") failed to decode charging facility!");
    return false;
  };
  auto traced = [&](const SAsnObject& value) {
    AOC_TRACE(Tools::TraceInfo2, OwnerId(), kDecode,
              "() decoded charging facility:" << Tools::TraceNewLine << "  " << Printed(value));
  };
  auto notAvailable = [&](const char* what) {
    AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() " << what << " not available (NULL)");
    return true;
  };
  auto readCurrency = [&](const Advice_of_Charge_Operations_RecordedCurrency& recorded) {
    currency = Tools::ToWideString(recorded.rCurrency.GetValue());
    amount = int32_t(recorded.rAmount.currencyAmount.GetValue());
    multiplier = std::pow(10.0, double(recorded.rAmount.multiplier.GetValue())) * 0.001;
  };
  auto sumUnits = [&](const Advice_of_Charge_Operations_RecordedUnitsList& list) {
    int64_t sum = 0;
    for (size_t i = 0; i < list.GetSize(); ++i) {
      const auto& entry = static_cast<const Advice_of_Charge_Operations_RecordedUnits&>(list.GetAt(i));
      if (entry.recordedNumOfUnits.GetTag() ==
              Advice_of_Charge_Operations_RecordedNumOfUnits::e_recordedNumberOfUnits &&
          entry.recordedNumOfUnits.GetObjectPtr() != nullptr)
        sum += entry.recordedNumOfUnits.GetAsInteger().GetValue();
    }
    amount = int32_t(std::min<int64_t>(sum, INT32_MAX));
  };
  const bool argumentIsNull = length > 0 && data[0] == 0x05;
  // AOC-E: a SEQUENCE whose first element is a NULL.
  const bool sequenceOfNull = length > 2 && data[0] == 0x30 && data[2] == 0x05;
  switch (operation) {
    case AocsCurrency: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-S in currency units");
      if (argumentIsNull) return notAvailable("AOCSCurrencyInfoList");
      Advice_of_Charge_Operations_AOCSCurrencyInfoList value(16, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      return true;
    }
    case AocsSpecialArrangement: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-S for special charging arrangements");
      if (argumentIsNull) return notAvailable("AOCSSpecialArrInfo");
      Advice_of_Charge_Operations_AOCSSpecialArrInfo value(2, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      return true;
    }
    case AocdCurrency: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-D in currency units");
      if (argumentIsNull) return notAvailable("AOCDCurrencyInfo");
      Advice_of_Charge_Operations_AOCDCurrencyInfo value(0, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      if (value.GetTag() == Advice_of_Charge_Operations_AOCDCurrencyInfo::e_specificCurrency &&
          value.GetObjectPtr() != nullptr) {
        const auto& specific =
            static_cast<const Advice_of_Charge_Operations_AOCDCurrencyInfo_specificCurrency&>(value.GetObject());
        readCurrency(specific.recordedCurrency);
        total = specific.typeOfChargingInfo.GetValue() == 1;
      }
      return true;
    }
    case AocdChargingUnits: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-D in charging units");
      if (argumentIsNull) return notAvailable("AOCDChargingUnitInfo");
      Advice_of_Charge_Operations_AOCDChargingUnitInfo value(0, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      if (value.GetTag() == Advice_of_Charge_Operations_AOCDChargingUnitInfo::e_specificChargingUnits &&
          value.GetObjectPtr() != nullptr) {
        const auto& specific =
            static_cast<const Advice_of_Charge_Operations_AOCDChargingUnitInfo_specificChargingUnits&>(
                value.GetObject());
        if (specific.HasOptionalField(
                Advice_of_Charge_Operations_AOCDChargingUnitInfo_specificChargingUnits::e_aOCDBillingId) &&
            specific.aOCDBillingId.GetValue() == 1)
          return true;
        sumUnits(specific.recordedUnitsList);
        total = specific.typeOfChargingInfo.GetValue() == 1;
      }
      return true;
    }
    case AoceCurrency: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-E in currency units");
      if (sequenceOfNull) return notAvailable("AOCECurrencyInfo");
      Advice_of_Charge_Operations_AOCECurrencyInfo value(16, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      if (value.currencyType.GetTag() == Advice_of_Charge_Operations_CurrencyType::e_specificCurrency &&
          value.currencyType.GetObjectPtr() != nullptr) {
        const auto& specific = static_cast<const Advice_of_Charge_Operations_CurrencyType_specificCurrency&>(
            value.currencyType.GetObject());
        readCurrency(specific.recordedCurrency);
        total = true;
      } else {
        AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOCECurrencyInfo if free of charge - [1] (NULL)");
      }
      return true;
    }
    case AoceChargingUnits: {
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() AOC-E in charging units");
      if (sequenceOfNull) return notAvailable("AOCEChargingUnitInfo");
      Advice_of_Charge_Operations_AOCEChargingUnitInfo value(16, 0);
      if (!value.Decode(stream)) return failed();
      traced(value);
      if (value.unitType.GetTag() == Advice_of_Charge_Operations_UnitType::e_specificChargingUnits &&
          value.unitType.GetObjectPtr() != nullptr) {
        const auto& specific = static_cast<const Advice_of_Charge_Operations_UnitType_specificChargingUnits&>(
            value.unitType.GetObject());
        if (specific.HasOptionalField(Advice_of_Charge_Operations_UnitType_specificChargingUnits::e_aOCEBillingId) &&
            specific.aOCEBillingId.GetValue() == 1)
          return true;
        sumUnits(specific.recordedUnitsList);
        total = true;
      }
      return true;
    }
    default:
      AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() unsupported AOC operation " << operation);
      return true;
  }
}

bool SAOC::DecodeAOC(const std::vector<unsigned char>& facility, std::wstring& currency, int32_t& amount,
                     double& multiplier, bool& total) {
  total = false;
  try {
    FacilityReader in(facility);
    switch (in.Next() & 0x1F) {
      case 0x11:
        AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() facility coded as Remote Operations Protocol");
        break;
      case 0x12:
        AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() CMIP Protocol (Q.941), UNSUPPORTED!");
        return false;
      case 0x13:
        AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() ACSE Protocol (X.217/X.227), UNSUPPORTED!");
        return false;
      default:
        AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() Unknown Protocol, UNSUPPORTED!");
        return false;
    }
    if ((in.Next() & 0x1F) != 1) {
      AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() component tag != Invoke");
      return false;
    }
    const unsigned componentLength = in.Next() & 0x7F;
    AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() invoke component length = " << componentLength);
    // An INTEGER element: its length and its octets as an unsigned number.
    auto readInteger = [&](const char* missing, const char* lengthText, const char* valueText, uint64_t& value) {
      if ((in.Next() & 0x1F) != 2) {
        AOC_TRACE(Tools::TraceError, OwnerId(), kDecode, "() " << missing);
        return false;
      }
      const unsigned n = in.Next() & 0x7F;
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() " << lengthText << n);
      value = 0;
      for (unsigned i = 0; i < n; ++i) value = (value << 8) | in.Next();
      AOC_TRACE(Tools::TraceInfo3, OwnerId(), kDecode, "() " << valueText << std::hex << value << std::dec);
      return true;
    };
    uint64_t invokeId = 0, operation = 0;
    if (!readInteger("no invoke identifier!", "invoke identifier length = ", "invoke identifier 0x", invokeId))
      return false;
    if (!readInteger("no operation value!", "operation value length = ", "operation value 0x", operation))
      return false;
    if (in.Left() == 0) {
      AOC_TRACE(Tools::TraceWarning, OwnerId(), kDecode, "() no charging available!");
      return false;
    }
    const int32_t op = operation > 0x7FFFFFFF ? int32_t(-1) : int32_t(operation);
    return DecodeArgument(op, facility.data() + in.Position(), in.Left(), facility, currency, amount, multiplier,
                         total);
  } catch (const Tools::SAccessViolation& e) {
    AOC_TRACE(Tools::TraceFatal, 0, kDecode,
              "()" << Tools::TraceNewLine << "###### " << e.GetDescription() << " ######" << Tools::TraceNewLine
                   << (e.GetAccessKind() == Tools::SAccessViolation::Write ? "read/write" : "read")
                   << " access to: " << e.GetAccessAddress() << Tools::TraceNewLine
                   << "thrown from: " << e.GetAddress() << Tools::TraceNewLine);
  } catch (const Tools::SStructuredException& e) {
    AOC_TRACE(Tools::TraceFatal, 0, kDecode,
              "()" << Tools::TraceNewLine << "###### " << e.GetDescription() << " ######" << Tools::TraceNewLine
                   << "thrown from " << e.GetAddress() << Tools::TraceNewLine);
  } catch (...) {
    AOC_TRACE(Tools::TraceFatal, 0, kDecode, "()" << Tools::TraceNewLine << "###### unknown exception thrown ######");
  }
  // The outputs stay as far as they were written; the contents were not read whole.
  return false;
}
