#pragma once
// SDP bodies (RFC 4566): a session with origin, connection, timing, attributes and media lines.
#include <cstdint>
#include <list>
#include <vector>

#include "sipstack/Contents.h"

namespace sipstack {

class SdpContents : public Contents {
public:
  enum AddrType { IP4 = 1, IP6 };

  // "a=" lines in order; a flag attribute has an empty value.
  class AttributeHelper {
  public:
    bool exists(std::string_view key) const;
    // Values of every line with that name, in order.
    std::list<Data> getValues(std::string_view key) const;
    void addAttribute(const Data& key, const Data& value = Data::Empty);
    void clearAttribute(std::string_view key);
    void encode(std::string& out) const;
    const std::vector<std::pair<Data, Data>>& all() const { return mAttributes; }

  private:
    std::vector<std::pair<Data, Data>> mAttributes;
  };

  class Session {
  public:
    class Origin {
    public:
      Origin() = default;
      Origin(const Data& user, uint64_t sessionId, uint64_t version, AddrType addrType, const Data& address)
          : mUser(user), mSessionId(sessionId), mVersion(version), mAddrType(addrType), mAddress(address) {}
      const Data& user() const { return mUser; }
      Data& user() { return mUser; }
      uint64_t getSessionId() const { return mSessionId; }
      uint64_t& sessionId() { return mSessionId; }
      uint64_t getVersion() const { return mVersion; }
      uint64_t& version() { return mVersion; }
      AddrType getAddressType() const { return mAddrType; }
      const Data& getAddress() const { return mAddress; }
      void setAddress(const Data& address, AddrType type = IP4) {
        mAddress = address;
        mAddrType = type;
      }

    private:
      friend class SdpContents;
      Data mUser = "-";
      uint64_t mSessionId = 0;
      uint64_t mVersion = 0;
      AddrType mAddrType = IP4;
      Data mAddress = "0.0.0.0";
    };

    class Connection {
    public:
      Connection() = default;
      Connection(AddrType addrType, const Data& address, unsigned long ttl = 0)
          : mAddrType(addrType), mAddress(address), mTtl(ttl) {}
      AddrType getAddressType() const { return mAddrType; }
      const Data& getAddress() const { return mAddress; }
      void setAddress(const Data& address, AddrType type = IP4) {
        mAddress = address;
        mAddrType = type;
      }
      unsigned long ttl() const { return mTtl; }
      unsigned long& ttl() { return mTtl; }
      bool empty() const { return mAddress.empty(); }
      void encode(std::string& out) const;

    private:
      friend class SdpContents;
      AddrType mAddrType = IP4;
      Data mAddress;
      unsigned long mTtl = 0;
    };

    class Timing {
    public:
      Timing() = default;
      Timing(uint64_t start, uint64_t stop) : mStart(start), mStop(stop) {}
      uint64_t getStart() const { return mStart; }
      uint64_t getStop() const { return mStop; }

    private:
      uint64_t mStart = 0;
      uint64_t mStop = 0;
    };

    class Medium {
    public:
      Medium() = default;
      Medium(const Data& name, unsigned long port, unsigned long multicast, const Data& protocol)
          : mName(name), mPort(port), mMulticast(multicast), mProtocol(protocol) {}

      const Data& name() const { return mName; }
      unsigned long port() const { return mPort; }
      void setPort(unsigned long port) { mPort = port; }
      unsigned long multicast() const { return mMulticast; }
      const Data& protocol() const { return mProtocol; }

      const std::list<Data>& getFormats() const { return mFormats; }
      void addFormat(const Data& format) { mFormats.push_back(format); }
      void clearFormats() { mFormats.clear(); }

      // The medium's own "c=" lines, else the session's.
      std::list<Connection> getConnections() const;
      const std::list<Connection>& getMediumConnections() const { return mConnections; }
      std::list<Connection>& getMediumConnections() { return mConnections; }
      void addConnection(const Connection& connection) { mConnections.push_back(connection); }

      const Data& information() const { return mInformation; }
      Data& information() { return mInformation; }

      bool exists(std::string_view key) const { return mAttributes.exists(key); }
      std::list<Data> getValues(std::string_view key) const { return mAttributes.getValues(key); }
      void addAttribute(const Data& key, const Data& value = Data::Empty) { mAttributes.addAttribute(key, value); }
      void clearAttribute(std::string_view key) { mAttributes.clearAttribute(key); }
      const AttributeHelper& attributes() const { return mAttributes; }

      void encode(std::string& out) const;

    private:
      friend class SdpContents;
      friend class Session;
      Data mName;
      unsigned long mPort = 0;
      unsigned long mMulticast = 1;
      Data mProtocol;
      std::list<Data> mFormats;
      std::list<Connection> mConnections;
      Data mInformation;
      std::vector<Data> mBandwidths;
      AttributeHelper mAttributes;
      const Session* mSession = nullptr;
    };

    Session() = default;
    Session(int version, const Origin& origin, const Data& name) : mVersion(version), mOrigin(origin), mName(name) {}
    Session(const Session& other);
    Session& operator=(const Session& other);

    int version() const { return mVersion; }
    Origin& origin() { return mOrigin; }
    const Origin& origin() const { return mOrigin; }
    Data& name() { return mName; }
    const Data& name() const { return mName; }
    Data& information() { return mInformation; }
    const Data& information() const { return mInformation; }
    Connection& connection() { return mConnection; }
    const Connection& connection() const { return mConnection; }
    bool isConnection() const { return !mConnection.empty(); }

    void addTime(const Timing& timing) { mTimings.push_back(timing); }
    const std::list<Timing>& getTimes() const { return mTimings; }

    void addMedium(const Medium& medium);
    std::list<Medium>& media() { return mMedia; }
    const std::list<Medium>& media() const { return mMedia; }
    void clearMedia() { mMedia.clear(); }

    bool exists(std::string_view key) const { return mAttributes.exists(key); }
    std::list<Data> getValues(std::string_view key) const { return mAttributes.getValues(key); }
    void addAttribute(const Data& key, const Data& value = Data::Empty) { mAttributes.addAttribute(key, value); }
    void clearAttribute(std::string_view key) { mAttributes.clearAttribute(key); }

    void encode(std::string& out) const;

  private:
    friend class SdpContents;
    void relink();

    int mVersion = 0;
    Origin mOrigin;
    Data mName = "-";
    Data mInformation;
    Data mUri;
    std::vector<Data> mEmails;
    std::vector<Data> mPhones;
    Connection mConnection;
    std::vector<Data> mBandwidths;
    std::list<Timing> mTimings;
    std::vector<Data> mOtherLines;  // r=, z=, k=: kept as written
    AttributeHelper mAttributes;
    std::list<Medium> mMedia;
  };

  SdpContents() : Contents(getStaticType()) {}
  SdpContents(const Data& body, const Mime& type) : Contents(type, body) {}
  static const Mime& getStaticType();
  Contents* clone() const override { return new SdpContents(*this); }

  Session& session() {
    markChanged();
    return mSession;
  }
  const Session& session() const {
    checkParsed();
    return mSession;
  }

  void encodeParsed(std::string& out) const override { mSession.encode(out); }

protected:
  void parse(const Data& raw) override;

private:
  Session mSession;
};

}  // namespace sipstack
