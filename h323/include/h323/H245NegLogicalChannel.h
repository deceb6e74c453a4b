// The opening and closing of logical channels over H.245: one negotiator per channel, owning its
// channel object, and the connection's table of them that routes the received channel messages.
#pragma once

#include "h323/H245Negotiator.h"
#include "h323/H323Channel.h"

#include <cstddef>
#include <vector>

class H245_CloseLogicalChannel;
class H245_CloseLogicalChannelAck;
class H245_OpenLogicalChannel;
class H245_OpenLogicalChannelAck;
class H245_OpenLogicalChannelConfirm;
class H245_OpenLogicalChannelReject;
class H245_RequestChannelClose;
class H245_RequestChannelCloseAck;
class H245_RequestChannelCloseReject;
class H245_RequestChannelCloseRelease;
class H323Capability;

class H245NegLogicalChannel : public H245Negotiator {
public:
  enum States { Released, AwaitingEstablishment, Established, AwaitingRelease, AwatingConfirmation, AwaitingResponse };

  // A channel still to be negotiated, under its number.
  H245NegLogicalChannel(H323EndPoint& endpoint, H323Connection& connection, const H323ChannelNumber& number);
  // A channel that exists already (fast start): taken over, Established.
  H245NegLogicalChannel(H323EndPoint& endpoint, H323Connection& connection, H323Channel& channel);
  ~H245NegLogicalChannel() override;

  // Deletes the channel object, then stops the timer.
  void Delete() override;
  void HandleTimeout() override;

  bool Open(const H323Capability& capability, unsigned sessionID);
  bool HandleOpen(const H245_OpenLogicalChannel& pdu);
  bool HdlOpenAck(const H245_OpenLogicalChannelAck& pdu);
  bool HdlOpenConf(const H245_OpenLogicalChannelConfirm& pdu);
  bool HdlReject(const H245_OpenLogicalChannelReject& pdu);
  bool Close();
  bool HdlClose(const H245_CloseLogicalChannel& pdu);
  bool HdlCloseAck(const H245_CloseLogicalChannelAck& pdu);
  bool HdlReqClose(const H245_RequestChannelClose& pdu);
  bool HdlReqCloseAck(const H245_RequestChannelCloseAck& pdu);
  bool HdlReqCloseRej(const H245_RequestChannelCloseReject& pdu);
  bool HdlReqCloseRel(const H245_RequestChannelCloseRelease& pdu);
  // Stops the timer and cleans the channel up (it is not deleted); Released.
  void Release();

  H323Channel* GetChannel();
  States GetState() const { return state; }
  const H323ChannelNumber& GetChannelNumber() const { return channelNumber; }

  static const char* GetStateName(States state);

private:
  void DropChannel();
  // Deletes the channel, off its connection's fast-start list first.
  void DeleteChannel();
  // Whether this stack starts channels itself (not with media pass-through).
  static bool StartsChannels();

  H323Channel* channel = nullptr;
  H323ChannelNumber channelNumber;
  States state = Released;
};

class H245NegLogicalChannels : public H245Negotiator {
public:
  H245NegLogicalChannels(H323EndPoint& endpoint, H323Connection& connection);
  ~H245NegLogicalChannels() override;

  // The next local channel number; takes no lock.
  H323ChannelNumber GetNextChannelNumber();
  bool Open(const H323Capability& capability, unsigned sessionID, H323ChannelNumber& number);
  // Takes an existing channel (fast start) into the table; its negotiator owns it.
  void AddChannel(H323Channel& channel);
  // Deletes the channel's negotiator and with it the channel; false when no entry holds it.
  bool RemoveChannel(H323Channel& channel);
  bool Close(unsigned number, bool fromRemote);
  // Closes our transmitting channels and cleans every channel up.
  void CloseAll();

  bool HandleOpen(const H245_OpenLogicalChannel& pdu);
  bool HandleOpenAck(const H245_OpenLogicalChannelAck& pdu);
  bool HandleOpenConfirm(const H245_OpenLogicalChannelConfirm& pdu);
  bool HandleReject(const H245_OpenLogicalChannelReject& pdu);
  bool HdlClose(const H245_CloseLogicalChannel& pdu);
  bool HandleCloseAck(const H245_CloseLogicalChannelAck& pdu);
  bool HandleRequestClose(const H245_RequestChannelClose& pdu);
  bool HandleRequestCloseAck(const H245_RequestChannelCloseAck& pdu);
  bool HandleRequestCloseReject(const H245_RequestChannelCloseReject& pdu);
  bool HandleRequestCloseRelease(const H245_RequestChannelCloseRelease& pdu);

  H323Channel* GetChannelAt(size_t index);
  H245NegLogicalChannel* FindChannel(unsigned number, bool fromRemote);
  H323Channel* FindH323Channel(unsigned number, bool fromRemote);
  // The first channel of the session: a receiver for `fromRemote`, else a transmitter.
  H323Channel* FindChannelBySession(unsigned sessionID, bool fromRemote);
  bool IsChannelInMap(const H323Channel* channel);
  size_t GetSize();

private:
  // A call has a few channels: a flat list instead of a hash table. It keeps the order the table's
  // walks (closing on the wire, the first channel of a session) have always had: the newest entry
  // first, entries whose numbers fall into one of 13 buckets together, the newest of them first.
  struct Entry {
    H323ChannelNumber key;
    H245NegLogicalChannel* negotiator;
  };
  using Map = std::vector<Entry>;
  static constexpr unsigned WalkBuckets = 13;

  Map::iterator Find(const H323ChannelNumber& key);

  // Takes the map's reference on a new negotiator, which locks with the map's mutex.
  void Insert(const H323ChannelNumber& key, H245NegLogicalChannel* negotiator);
  // Under the lock: the entry's negotiator with one reference for the caller, or null.
  H245NegLogicalChannel* Acquire(const H323ChannelNumber& key);
  // Deletes and drops the entry when it still holds `negotiator`.
  void Erase(const H323ChannelNumber& key, H245NegLogicalChannel* negotiator);
  // Runs `handle` on the negotiator of the key; without one reports `unknownText` (or, for a null
  // text, traces and answers true). `removeOnTrue` drops the entry after a true result.
  template <class Handler>
  bool Dispatch(const H323ChannelNumber& key, const char* unknownText, bool removeOnTrue, Handler handle);

  H323ChannelNumber lastChannelNumber{100, false};
  Map channels;
};
