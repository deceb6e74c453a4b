#include <gtest/gtest.h>

#include "com/remote/Message.h"
#include "RemoteTestObjects.h"

using Com::Remote::Json;
using namespace Com::Remote;

namespace {

struct SBadMessage {
  const char* text;
  int code;
  Json id;  // what the error answer names
};

TEST(RemoteMessage, RefusesMalformedAndInvalidRequests) {
  const SBadMessage cases[] = {
      {"{", RpcParseError, nullptr},
      {"", RpcParseError, nullptr},
      {"[1,2]", RpcInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","method":"create","params":{}})", RpcInvalidRequest, nullptr},  // no id
      {R"({"jsonrpc":"1.0","id":1,"method":"create"})", RpcInvalidRequest, 1},
      {R"({"id":1,"method":"create"})", RpcInvalidRequest, 1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"create"})", RpcInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"create"})", RpcInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"create"})", RpcInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":"a","method":7})", RpcInvalidRequest, "a"},
      {R"({"jsonrpc":"2.0","id":2,"method":"create","params":[1]})", RpcInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":2,"method":"create","extra":1})", RpcInvalidRequest, 2},
      {R"({"jsonrpc":"2.0","id":3})", RpcInvalidRequest, 3},                             // neither
      {R"({"jsonrpc":"2.0","id":3,"result":{},"error":{"code":1}})", RpcInvalidRequest, 3},  // both
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":"x"}})", RpcInvalidRequest, 3},
  };
  for (const SBadMessage& c : cases) {
    SMessage message;
    int code = 0;
    std::string error;
    Json id;
    EXPECT_FALSE(ParseMessage(c.text, message, code, error, id)) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(RemoteMessage, ReadsRequestsAndAnswers) {
  SMessage m;
  int code;
  std::string error;
  Json id;
  ASSERT_TRUE(ParseMessage(R"({"jsonrpc":"2.0","id":"x1","method":"qi","params":{"obj":4,"iid":"{00000000-0000-0000-C000-000000000046}"}})",
                           m, code, error, id));
  EXPECT_EQ(m.type, SMessage::Request);
  EXPECT_EQ(m.id, "x1");
  SObjectParams qi;
  ASSERT_TRUE(ParseQi(m.params, qi, error)) << error;
  EXPECT_EQ(qi.object, 4u);
  EXPECT_EQ(qi.iid, IID_IUnknown);

  ASSERT_TRUE(ParseMessage(R"({"jsonrpc":"2.0","id":9,"result":{"hr":0}})", m, code, error, id));
  EXPECT_EQ(m.type, SMessage::Response);
  EXPECT_EQ(m.result["hr"], 0);
  // An error answer to an unreadable request carries a null id.
  ASSERT_TRUE(ParseMessage(MakeError(nullptr, RpcParseError, "bad", E_FAIL), m, code, error, id));
  EXPECT_TRUE(m.id.is_null());
  HRESULT hr = S_OK;
  ASSERT_TRUE(ReadHResult(m.error["data"]["hr"], hr));
  EXPECT_EQ(hr, E_FAIL);
  ASSERT_TRUE(ReadHResult(Json(0x80004005u), hr));
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_FALSE(ReadHResult(Json(0x100000000ull), hr));
}

TEST(RemoteMessage, ParamsWithAWrongTypeInEachField) {
  const char* iid = "{00000000-0000-0000-C000-000000000046}";
  struct SCase {
    const char* method;
    Json params;
  };
  const SCase bad[] = {
      {"create", Json::object()},
      {"create", {{"progid", 5}}},
      {"create", {{"progid", ""}}},
      {"create", {{"progid", "A.B"}, {"clsid", iid}}},
      {"create", {{"clsid", "not-a-guid"}}},
      {"create", {{"progid", "A.B"}, {"iid", 1}}},
      {"create", {{"progid", "A.B"}, {"other", 1}}},
      {"invoke", {{"obj", "1"}, {"iid", iid}, {"method", "X"}}},
      {"invoke", {{"obj", -1}, {"iid", iid}, {"method", "X"}}},
      {"invoke", {{"obj", 0}, {"iid", iid}, {"method", "X"}}},
      {"invoke", {{"obj", 1}, {"iid", 5}, {"method", "X"}}},
      {"invoke", {{"obj", 1}, {"iid", iid}}},
      {"invoke", {{"obj", 1}, {"iid", iid}, {"method", true}}},
      {"invoke", {{"obj", 1}, {"iid", iid}, {"method", "X"}, {"args", Json::object()}}},
      {"invoke", {{"obj", 1}, {"cobj", 1}, {"iid", iid}, {"method", "X"}}},
      {"qi", {{"obj", 1}}},
      {"qi", {{"obj", 1.5}, {"iid", iid}}},
      {"release", Json::object()},
      {"release", {{"obj", 1}, {"iid", iid}}},
      {"describe", {{"iid", iid}, {"progid", "A.B"}}},
      {"describe", {{"progid", 3}}},
  };
  for (const SCase& c : bad) {
    std::string error;
    bool ok = true;
    if (std::string(c.method) == "create") {
      SCreateParams p;
      ok = ParseCreate(c.params, p, error);
    } else if (std::string(c.method) == "invoke") {
      SInvokeParams p;
      Json params = c.params;
      ok = ParseInvoke(params, p, error);
    } else if (std::string(c.method) == "qi") {
      SObjectParams p;
      ok = ParseQi(c.params, p, error);
    } else if (std::string(c.method) == "release") {
      SObjectParams p;
      ok = ParseRelease(c.params, p, error);
    } else {
      SDescribeParams p;
      ok = ParseDescribe(c.params, p, error);
    }
    EXPECT_FALSE(ok) << c.method << " " << c.params.dump();
    EXPECT_FALSE(error.empty());
  }
}

TEST(RemoteMarshal, ChecksEveryArgumentKind) {
  RemoteTest::RegisterTables();
  const SInterfaceTable* table = FindInterfaceTable(RemoteTest::ITestObject::Iid);
  ASSERT_NE(table, nullptr);
  const SMethodInfo& echo = table->methods[0];
  const Json time = TimeToJson({2024, 2, 4, 29, 23, 59, 59, 999});
  const Json record = {{"name", "n"}, {"count", 1}, {"flags", 2}, {"active", true}, {"when", time}};
  const Json good = Json::array({-5, 4294967295u, true, "text", "AAEC", time, record});
  std::string error;
  EXPECT_TRUE(CheckInArgs(echo, good, error)) << error;

  struct SCase {
    size_t index;
    Json value;
  };
  Json badTime = time;
  badTime["month"] = 13;
  Json extraField = record;
  extraField["extra"] = 1;
  Json missingField = record;
  missingField.erase("when");
  Json badField = record;
  badField["count"] = "1";
  const SCase bad[] = {{0, 2147483648ll}, {0, "1"},  {0, 1.5},      {1, -1},         {1, 4294967296ull},
                       {2, 1},            {3, 5},    {4, "AAE"},    {4, "A@=="},     {4, "=AAA"},
                       {5, badTime},      {5, "x"},  {6, extraField}, {6, missingField}, {6, badField}};
  for (const SCase& c : bad) {
    Json args = good;
    args[c.index] = c.value;
    EXPECT_FALSE(CheckInArgs(echo, args, error)) << c.index << " " << c.value.dump();
  }
  Json shorter = good;
  shorter.erase(shorter.size() - 1);
  EXPECT_FALSE(CheckInArgs(echo, shorter, error));
  Json longer = good;
  longer.push_back(1);
  EXPECT_FALSE(CheckInArgs(echo, longer, error));

  const SMethodInfo& advise = table->methods[3];
  for (const Json& ok : {Json(nullptr), Json{{"obj", 3}, {"iid", "{00000000-0000-0000-C000-000000000046}"}}, Json{{"cobj", 2}}})
    EXPECT_TRUE(CheckInArgs(advise, Json::array({ok}), error)) << ok.dump();
  for (const Json& no : {Json(3), Json{{"obj", -3}}, Json{{"obj", 3}, {"cobj", 2}}, Json{{"cobj", 2}, {"iid", "x"}}})
    EXPECT_FALSE(CheckInArgs(advise, Json::array({no}), error)) << no.dump();
}

TEST(RemoteMarshal, BytesRoundTripAndSecretsAreMasked) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 255}) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37);
    std::vector<uint8_t> back;
    ASSERT_TRUE(DecodeBytes(EncodeBytes(bytes), back));
    EXPECT_EQ(back, bytes) << n;
  }
  RemoteTest::RegisterTables();
  const SMethodInfo& login = FindInterfaceTable(RemoteTest::ITestObject::Iid)->methods[1];
  const std::string text = TraceArgs(login, Json::array({"alice", "s3cret"}), false);
  EXPECT_EQ(text, R"(user="alice", password=****)");
  const std::string big = TraceArgs(login, Json::array({std::string(1000, 'a'), "s3cret"}), false);
  EXPECT_NE(big.find("... (1002 characters), password=****"), std::string::npos) << big;
  EXPECT_LT(big.size(), 300u);
}

TEST(RemoteMarshal, ByteArraysStayWithinTheirLimit) {
  RemoteTest::RegisterTables();
  const SMethodInfo& echo = FindInterfaceTable(RemoteTest::ITestObject::Iid)->methods[0];
  const Json time = TimeToJson({2024, 2, 4, 29, 23, 59, 59, 999});
  const Json record = {{"name", "n"}, {"count", 1}, {"flags", 2}, {"active", true}, {"when", time}};
  std::string error;
  for (size_t n : {MaxBytesLength - 1, MaxBytesLength, MaxBytesLength + 1}) {
    const Json args = Json::array({1, 2, true, "s", EncodeBytes(std::vector<uint8_t>(n, 0x5A)), time, record});
    EXPECT_EQ(CheckInArgs(echo, args, error), n <= MaxBytesLength) << n;
    if (n > MaxBytesLength) {
      EXPECT_NE(error.find("at most 524288 bytes"), std::string::npos) << error;
    }
    // The same limit for what the server hands out.
    EXPECT_EQ(CheckOutArgs(echo, Json{{"dataOut", args[4]}}, error), n <= MaxBytesLength) << n;
  }
}

TEST(RemoteMarshal, RecordArraysHoldWhatTheirCountsSay) {
  RemoteTest::RegisterTables();
  const SMethodInfo& records = FindInterfaceTable(RemoteTest::ITestObject::Iid)->methods[11];
  ASSERT_EQ(records.name, "Records");
  const Json time = TimeToJson({2024, 2, 4, 29, 23, 59, 59, 999});
  const Json one = {{"name", "n"}, {"count", 1}, {"flags", 2}, {"active", true}, {"when", time}};
  const Json two = Json::array({one, one});
  std::string error;
  EXPECT_TRUE(CheckInArgs(records, Json::array({2, two, 5}), error)) << error;
  EXPECT_TRUE(CheckInArgs(records, Json::array({0, Json::array(), 0}), error)) << error;

  Json nested = one;
  nested["when"] = Json::array({time});
  Json extra = one;
  extra["more"] = Json::array({1, 2});
  struct SCase {
    const char* what;
    Json args;
    const char* says;
  } bad[] = {
      {"count larger than the data", Json::array({3, two, 1}), "holds 2 entries, 'count' says 3"},
      {"count smaller than the data", Json::array({1, two, 1}), "holds 2 entries, 'count' says 1"},
      {"negative count", Json::array({-1, two, 1}), "uint32"},
      {"not an array", Json::array({1, one, 1}), "array of at most"},
      {"entry not a record", Json::array({2, Json::array({one, 7}), 1}), "array entry 1"},
      {"nested garbage", Json::array({1, Json::array({nested}), 1}), "array entry 0"},
      {"field too many", Json::array({1, Json::array({extra}), 1}), "array entry 0"},
      {"out capacity over the limit", Json::array({0, Json::array(), MaxArrayLength + 1}), "at most 65536"},
      {"too many entries", Json::array({MaxArrayLength + 1, Json(std::vector<Json>(MaxArrayLength + 1, one)), 1}),
       "array of at most"},
  };
  for (const SCase& c : bad) {
    error.clear();
    EXPECT_FALSE(CheckInArgs(records, c.args, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }

  // What comes back: at most `max` records, exactly `found` of them.
  const Json in = Json::array({2, two, 2});
  EXPECT_TRUE(CheckOutArgs(records, Json{{"recsOut", two}, {"found", 2}}, error, in)) << error;
  struct SOutCase {
    const char* what;
    Json out;
  } badOut[] = {
      {"more than asked for", Json{{"recsOut", Json::array({one, one, one})}, {"found", 3}}},
      {"fewer than found says", Json{{"recsOut", two}, {"found", 1}}},
      {"count larger than the data", Json{{"recsOut", Json::array({one})}, {"found", 2}}},
      {"garbage entry", Json{{"recsOut", Json::array({one, "x"})}, {"found", 2}}},
  };
  for (const SOutCase& c : badOut) EXPECT_FALSE(CheckOutArgs(records, c.out, error, in)) << c.what;
}

TEST(RemoteMarshal, DescribeListsSlotsKindsAndRetiredMethods) {
  RemoteTest::RegisterTables();
  const Json d = DescribeInterface(*FindInterfaceTable(RemoteTest::ITestObject::Iid));
  EXPECT_EQ(d["name"], "ITestObject");
  EXPECT_EQ(d["methods"][0]["slot"], 3);
  EXPECT_EQ(d["methods"][0]["args"][6]["record"]["fields"][4]["kind"], "time");
  EXPECT_EQ(d["methods"][1]["args"][1]["secret"], true);
  EXPECT_EQ(d["methods"][2]["retired"], true);
  EXPECT_EQ(d["methods"][3]["args"][0]["iid"], Com::GuidToString(RemoteTest::ITestSink::Iid));
  const Json& records = d["methods"][11]["args"];
  EXPECT_EQ(records[1]["kind"], "record[]");
  EXPECT_EQ(records[1]["record"]["name"], "TestRecord");
  EXPECT_EQ(records[1]["sizeIs"], "count");
  EXPECT_EQ(records[3]["lengthIs"], "found");
  EXPECT_EQ(records[3]["max"], MaxArrayLength);
  EXPECT_EQ(d["methods"][0]["args"][4]["max"], MaxBytesLength);
}

}  // namespace
