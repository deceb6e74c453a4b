// Supplementary-service APDUs: building and attaching them, and routing received ones to the service
// handlers of the connection.
#include "h323/H450xDispatcher.h"

#include "asn/H4508.h"
#include "h323/H323Connection.h"
#include "h323/H323Module.h"
#include "h323/H323PDU.h"
#include "velklib/Trace.h"
#include "velklib/TraceUtil.h"

#include <exception>
#include <iomanip>

namespace {

// H.450.8 SimpleName is at most 50 octets: the name and its closing zero byte.
constexpr size_t MaxSimpleNameText = 49;

template <class T>
T& SelectAs(SAsnChoice& choice, unsigned index) {
  choice.SetTag(index, AsnContextSpecific);
  return static_cast<T&>(choice.GetObject());
}

void SetLocalCode(X880_Code& code, int value) {
  SelectAs<SAsnInteger>(code, X880_Code::e_local).SetValue(static_cast<unsigned>(value));
}

// The local value of a code; `global` tells a global (or unset) code.
int LocalCode(const X880_Code& code, bool& global) {
  global = code.GetTag() != X880_Code::e_local || code.GetObjectPtr() == nullptr;
  return global ? 0 : code.GetAsInteger().GetSignedValue();
}

// A fresh structure decoded from the octets with aligned PER; false on any failure.
bool DecodePer(const SAsnOctetString& octets, SAsnObject& structure) {
  try {
    return octets.DecodeSubType(structure);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- H450ServiceAPDU ---------------------------------------------------------------------------------

H450ServiceAPDU::H450ServiceAPDU() : X880_ROS(SAsnChoice::NoIndex, AsnUniversal) {}

X880_Invoke& H450ServiceAPDU::BuildInvoke(unsigned invokeId, int opcode) {
  auto& invoke = SelectAs<X880_Invoke>(*this, X880_ROS::e_invoke);
  invoke.invokeId.SetValue(invokeId);
  SetLocalCode(invoke.opcode, opcode);
  return invoke;
}

X880_ReturnResult& H450ServiceAPDU::BuildReturnResult(unsigned invokeId) {
  auto& result = SelectAs<X880_ReturnResult>(*this, X880_ROS::e_returnResult);
  result.invokeId.SetValue(invokeId);
  return result;
}

X880_ReturnError& H450ServiceAPDU::BuildReturnError(unsigned invokeId, int errorCode) {
  auto& error = SelectAs<X880_ReturnError>(*this, X880_ROS::e_returnError);
  error.invokeId.SetValue(invokeId);
  SetLocalCode(error.errorCode, errorCode);
  return error;
}

X880_Reject& H450ServiceAPDU::BuildReject(unsigned invokeId) {
  auto& reject = SelectAs<X880_Reject>(*this, X880_ROS::e_reject);
  reject.invokeId.SetValue(invokeId);
  return reject;
}

bool H450ServiceAPDU::SetArgument(X880_Invoke& invoke, const SAsnObject& argument) {
  if (!invoke.argument.EncodeSubType(argument)) return false;
  invoke.IncludeOptionalField(X880_Invoke::e_argument);
  return true;
}

bool H450ServiceAPDU::SetResult(X880_ReturnResult& result, int opcode, const SAsnObject& value) {
  SetLocalCode(result.result.opcode, opcode);
  if (!result.result.result.EncodeSubType(value)) return false;
  result.IncludeOptionalField(X880_ReturnResult::e_result);
  return true;
}

X880_Invoke& H450ServiceAPDU::BuildCallingNameAPDU(unsigned invokeId, const std::string& name) {
  return BuildNameAPDU(invokeId, 0, name);
}

X880_Invoke& H450ServiceAPDU::BuildConnctdNameAPDU(unsigned invokeId, const std::string& name) {
  return BuildNameAPDU(invokeId, 2, name);
}

X880_Invoke& H450ServiceAPDU::BuildNameAPDU(unsigned invokeId, int opcode, const std::string& name) {
  X880_Invoke& invoke = BuildInvoke(invokeId, opcode);
  H4508_NameIdentificationArg argument(16, AsnUniversal);
  auto& allowed = SelectAs<H4508_NamePresentationAllowed>(argument.name, H4508_Name::e_namePresentationAllowed);
  std::string octets = name.substr(0, MaxSimpleNameText);
  octets.push_back('\0');
  SelectAs<SAsnOctetString>(allowed, H4508_NamePresentationAllowed::e_simpleName).SetString(octets);
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H450ServiceAPDU::BuildNameAPDU",
           "H4502\tSending supplementary service PDU argument:" << Tools::TraceNewLine << "  "
                                                                << std::setprecision(2) << argument);
  SetArgument(invoke, argument);
  return invoke;
}

void H450ServiceAPDU::AttachSupplSrvAPDU(H323SignalPDU& pdu) const {
  H4501_SupplementaryService service(16, AsnUniversal);
  auto& ros = SelectAs<H4501_ArrayOf_ROS>(service.serviceApdu, H4501_ServiceApdus::e_rosApdus);
  ros.SetSize(1);
  static_cast<X880_ROS&>(ros[0]) = *this;
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), this, 0, "H450ServiceAPDU::AttachSupplSrvAPDU",
           "H4501\tSending supplementary service PDU:" << Tools::TraceNewLine << "  " << std::setprecision(2)
                                                       << service);
  H225_H323_UU_PDU& uu = pdu.h323_uu_pdu;
  uu.IncludeOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService);
  uu.h4501SupplementaryService.SetSize(0);
  uu.h4501SupplementaryService.SetSize(1);
  static_cast<SAsnOctetString&>(uu.h4501SupplementaryService[0]).EncodeSubType(service);
}

bool H450ServiceAPDU::SendInFacility(H323Connection& connection) const {
  H323SignalPDU facility;
  facility.BuildFacility(connection, true);
  AttachSupplSrvAPDU(facility);
  return connection.WriteSignalPDU(facility);
}

// ---- H450xHandler ------------------------------------------------------------------------------------

H450xHandler::H450xHandler(H323Connection& connection, H450xDispatcher& dispatcher)
    : endpoint(connection.GetEndPoint()), connection(connection), dispatcher(dispatcher) {
  this->Tools::SConnectionObject::connection = &connection;
}

H450xHandler::~H450xHandler() = default;

void H450xHandler::OnSendingSetup(H323SignalPDU&) {}
void H450xHandler::OnSendingConnect(H323SignalPDU&) {}
void H450xHandler::OnReceivedSetup(H323SignalPDU&) {}
void H450xHandler::OnReceivedConnect(H323SignalPDU&) {}

bool H450xHandler::OnReceivedReturnResult(const X880_ReturnResult&) { return true; }
bool H450xHandler::OnReceivedReturnError(int, const X880_ReturnError&) { return true; }
bool H450xHandler::OnReceivedReject(int, int) { return true; }

bool H450xHandler::DecodeArguments(const SAsnOctetString* argument, SAsnObject& structure, int errorCode) {
  if (argument == nullptr) {
    if (errorCode >= 0) {
      dispatcher.SendReturnError(currentInvokeId, errorCode);
      currentInvokeId = 0;
    }
    return false;
  }
  if (DecodePer(*argument, structure)) {
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H450xHandler::DecodeArguments",
             "H4501\tSupplementary service argument:" << Tools::TraceNewLine << "  " << std::setprecision(2)
                                                      << structure);
    return true;
  }
  VK_TRACE(Tools::TraceInfo3, H323TraceStack(), &connection, 0, "H450xHandler::DecodeArguments",
           "H4501\tInvalid supplementary service argument:" << Tools::TraceNewLine << "  "
                                                            << std::setprecision(2) << structure);
  return false;
}

// ---- H450xDispatcher ---------------------------------------------------------------------------------

H450xDispatcher::H450xDispatcher(H323Connection& connection) : connection(connection) {
  this->Tools::SConnectionObject::connection = &connection;
}

H450xDispatcher::~H450xDispatcher() = default;

void H450xDispatcher::OnSendingSetup(H323SignalPDU& pdu) {
  for (H450xHandler* handler : handlers) handler->OnSendingSetup(pdu);
}
void H450xDispatcher::OnSendingConnect(H323SignalPDU& pdu) {
  for (H450xHandler* handler : handlers) handler->OnSendingConnect(pdu);
}
void H450xDispatcher::OnReceivedSetup(H323SignalPDU& pdu) {
  for (H450xHandler* handler : handlers) handler->OnReceivedSetup(pdu);
}
void H450xDispatcher::OnReceivedConnect(H323SignalPDU& pdu) {
  for (H450xHandler* handler : handlers) handler->OnReceivedConnect(pdu);
}

void H450xDispatcher::AddOpcodeHandler(int opcode, H450xHandler* handler) {
  if (handler == nullptr) return;
  for (const OpcodeEntry& entry : opcodeHandlers)
    if (entry.opcode == opcode) return;
  unsigned index = 0;
  while (index < handlers.size() && handlers[index] != handler) ++index;
  if (index == handlers.size()) handlers.push_back(handler);
  opcodeHandlers.push_back({opcode, index});
}

unsigned H450xDispatcher::GetNextInvokeId() {
  unsigned current = nextInvokeId.load();
  unsigned next;
  do {
    next = current >= MaxInvokeId ? 1 : current + 1;
  } while (!nextInvokeId.compare_exchange_weak(current, next));
  return next;
}

bool H450xDispatcher::HandlePDU(const H323SignalPDU& pdu) {
  bool result = true;
  const H225_H323_UU_PDU& uu = pdu.h323_uu_pdu;
  if (!uu.HasOptionalField(H225_H323_UU_PDU::e_h4501SupplementaryService)) return result;
  for (size_t i = 0; i < uu.h4501SupplementaryService.GetSize(); ++i) {
    H4501_SupplementaryService service(16, AsnUniversal);
    if (!DecodePer(static_cast<const SAsnOctetString&>(uu.h4501SupplementaryService[i]), service)) {
      VK_TRACE(Tools::TraceInfo3, H323TraceStack(), &connection, 0, "H450xDispatcher::HandlePDU",
               "H4501\tInvalid supplementary service PDU decode:" << Tools::TraceNewLine << "  "
                                                                  << std::setprecision(2) << service);
      continue;
    }
    VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H450xDispatcher::HandlePDU",
             "H4501\tReceived supplementary service PDU:" << Tools::TraceNewLine << "  " << std::setprecision(2)
                                                          << service);
    int interpretation = DiscardAnyUnrecognizedInvokePdu;
    if (service.HasOptionalField(H4501_SupplementaryService::e_interpretationApdu) &&
        service.interpretationApdu.GetTag() != SAsnChoice::NoIndex)
      interpretation = int(service.interpretationApdu.GetTag());
    if (service.serviceApdu.GetTag() != H4501_ServiceApdus::e_rosApdus || service.serviceApdu.GetObjectPtr() == nullptr)
      continue;
    const auto& ros = static_cast<const H4501_ArrayOf_ROS&>(service.serviceApdu.GetObject());
    for (size_t j = 0; j < ros.GetSize(); ++j) {
      const auto& apdu = static_cast<const X880_ROS&>(ros[j]);
      if (apdu.GetObjectPtr() == nullptr) continue;
      VK_TRACE(Tools::TraceInfo2, H323TraceStack(), &connection, 0, "H450xDispatcher::HandlePDU",
               "H4501\tX880 ROS " << apdu.GetTagName());
      switch (apdu.GetTag()) {
        case X880_ROS::e_invoke:
          result = OnReceivedInvoke(static_cast<const X880_Invoke&>(apdu.GetObject()), interpretation);
          break;
        case X880_ROS::e_returnResult:
          result = OnReceivedReturnResult(static_cast<const X880_ReturnResult&>(apdu.GetObject()));
          break;
        case X880_ROS::e_returnError:
          result = OnReceivedReturnError(static_cast<const X880_ReturnError&>(apdu.GetObject()));
          break;
        case X880_ROS::e_reject:
          result = OnReceivedReject(static_cast<const X880_Reject&>(apdu.GetObject()));
          break;
        default:
          break;
      }
    }
  }
  return result;
}

bool H450xDispatcher::OnReceivedInvoke(const X880_Invoke& invoke, int interpretation) {
  const unsigned invokeId = invoke.invokeId.GetValue();
  const int linkedId = invoke.HasOptionalField(X880_Invoke::e_linkedId) ? invoke.linkedId.GetSignedValue() : -1;
  const SAsnOctetString* argument = invoke.HasOptionalField(X880_Invoke::e_argument) ? &invoke.argument : nullptr;
  auto unrecognised = [&](const char* text) {
    if (interpretation != DiscardAnyUnrecognizedInvokePdu) SendReject(invokeId, UnrecognizedOperation);
    VK_TRACE(Tools::TraceWarning, H323TraceStack(), &connection, 0, "H450xDispatcher::OnReceivedInvoke",
             text << Tools::TraceNewLine << "  " << std::setprecision(2) << invoke);
    return interpretation != ClearCallIfAnyInvokePduNotRecognized;
  };
  bool global = false;
  const int opcode = LocalCode(invoke.opcode, global);
  if (global) return unrecognised("() Invoke of unsupported global opcode:");
  VK_TRACE(Tools::TraceInfo, H323TraceStack(), &connection, 0, "H450xDispatcher::OnReceivedInvoke",
           "() Invoke with local opcode: " << opcode);
  for (const OpcodeEntry& entry : opcodeHandlers)
    if (entry.opcode == opcode) return handlers[entry.handler]->OnReceivedInvoke(opcode, invokeId, linkedId, argument);
  return unrecognised("() Invoke of unsupported local opcode:");
}

H450xHandler* H450xDispatcher::FindHandler(unsigned invokeId) const {
  for (H450xHandler* handler : handlers)
    if (handler->GetCurrentInvokeId() == invokeId) return handler;
  return nullptr;
}

bool H450xDispatcher::OnReceivedReturnResult(const X880_ReturnResult& returnResult) {
  if (H450xHandler* handler = FindHandler(returnResult.invokeId.GetValue()))
    handler->OnReceivedReturnResult(returnResult);
  return true;
}

bool H450xDispatcher::OnReceivedReturnError(const X880_ReturnError& returnError) {
  bool global = false;
  const int errorCode = LocalCode(returnError.errorCode, global);
  if (H450xHandler* handler = FindHandler(returnError.invokeId.GetValue()))
    return handler->OnReceivedReturnError(errorCode, returnError);
  return true;
}

bool H450xDispatcher::OnReceivedReject(const X880_Reject& reject) {
  const SAsnObject* problem = reject.problem.GetObjectPtr();
  const int kind = problem ? int(reject.problem.GetTag()) : 0;
  const int value = problem ? static_cast<const SAsnInteger*>(problem)->GetSignedValue() : 0;
  if (H450xHandler* handler = FindHandler(reject.invokeId.GetValue())) handler->OnReceivedReject(kind, value);
  return true;
}

void H450xDispatcher::SendReturnError(unsigned invokeId, int errorCode) {
  H450ServiceAPDU apdu;
  apdu.BuildReturnError(invokeId, errorCode);
  apdu.SendInFacility(connection);
}

void H450xDispatcher::SendReject(unsigned invokeId, int invokeProblem) {
  H450ServiceAPDU apdu;
  X880_Reject& reject = apdu.BuildReject(invokeId);
  SelectAs<SAsnInteger>(reject.problem, X880_Reject_problem::e_invoke).SetValue(static_cast<unsigned>(invokeProblem));
  apdu.SendInFacility(connection);
}
