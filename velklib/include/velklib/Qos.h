// Socket quality of service: the settings record of every socket, the fixed flowspec
// templates, and the mapping of service types to the DSCP marks that the sockets set (IP_TOS).
#pragma once

#include "velklib/Address.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tools {

// Service types of a flowspec.
enum : int {
  QosServiceNoTraffic = 0,
  QosServiceBestEffort = 1,
  QosServiceControlledLoad = 2,
  QosServiceGuaranteed = 3,
  QosServiceNetworkControl = 10,
  QosServiceQualitative = 13
};
// Added to the service type of a requested flow: no QoS signalling, marking only.
constexpr uint32_t QosNoSignalling = 0x40000000;
constexpr uint32_t QosNotSpecified = 0xFFFFFFFF;

// A socket's QoS settings; all zero (QoS off) by default.
struct SQosSettings {
  bool enabled = false;
  int protocol = 0;         // 0 UDP, 1 TCP
  bool multipoint = false;
  bool receiveSet = false;
  int receiveTemplate = 0;  // 0 to 16
  int receiveServiceType = 0;
  bool sendSet = false;
  int sendTemplate = 0;     // 0 to 16
  int sendServiceType = 0;
};

struct SQosFlowSpec {
  uint32_t tokenRate = QosNotSpecified;
  uint32_t tokenBucketSize = QosNotSpecified;
  uint32_t peakBandwidth = QosNotSpecified;
  uint32_t latency = QosNotSpecified;
  uint32_t delayVariation = QosNotSpecified;
  uint32_t serviceType = 0;
  uint32_t maxSduSize = QosNotSpecified;
  uint32_t minimumPolicedSize = QosNotSpecified;
};

// One QoS request as SetQos builds it.
struct SQosRequest {
  SQosFlowSpec sending;
  SQosFlowSpec receiving;
  bool hasDestination = false;  // a destination object travels with the request
  SInAddr destination;
  unsigned short destinationPort = 0;
  int providerLength = 72;      // 88 with a destination object
};

// The values of template 0 to 16; false (and `spec` unchanged) for other numbers.
bool GetQosTemplate(int number, SQosFlowSpec& spec);
// The request for `settings` towards `destination` (already resolved) and `port`.
SQosRequest BuildQosRequest(const SQosSettings& settings, const SInAddr& destination, unsigned short port);
// The DSCP mark of a service type (the no-signalling bit ignored): guaranteed 46 (EF), controlled
// load 24 (CS3), network control 48 (CS6), anything else 0.
int QosDscp(uint32_t serviceType);

// Names of the protocols whose sockets can be marked ("TCP/IP", "UDP/IP").
std::vector<std::string> GetQosProtocols();
// Protocol 0 UDP, 1 TCP; any other value false.
bool IsQosSupported(int protocol);

}  // namespace Tools
