// The UC-One client's replies to the plug-in's HTTP requests: the input is what an adapter hands
// back (status, HTTP code, body) for the registration and the request after it. A session id from
// the reply must never change the query of the requests that carry it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "BroadsoftHTTPClient.h"

namespace {

class ScriptedAdapter : public Velmora::IHTTPAdapter {
 public:
  explicit ScriptedAdapter(FuzzedDataProvider& input) : m_input(input) {}
  void SendRequest(Velmora::HTTPResponse& response, const Velmora::HTTPRequest& request, bool) override {
    lastUrl = request.url;
    response.status = m_input.ConsumeBool() ? Velmora::RequestSuccess : Velmora::RequestFailed;
    response.httpCode = m_input.ConsumeIntegralInRange<std::int32_t>(0, 599);
    response.body = m_input.ConsumeRandomLengthString(4096);
    response.url = request.url;
  }
  std::string lastUrl;

 private:
  FuzzedDataProvider& m_input;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto adapter = std::make_unique<ScriptedAdapter>(input);
  ScriptedAdapter& replies = *adapter;
  BroadsoftHTTPClient client(std::move(adapter), "http://127.0.0.1:1", "fuzz-application");
  if (!client.connect()) return 0;
  client.startCommunication("+4930 1234");
  // The query is the plug-in's own: one session id, then the command's parameters.
  const std::string& url = replies.lastUrl;
  const std::size_t query = url.find("?session_id=");
  const std::size_t command = url.find("&addr=");
  if (query == std::string::npos || command == std::string::npos) __builtin_trap();
  const std::string id = url.substr(query + 12, command - query - 12);
  if (id.find_first_of("&=#? ") != std::string::npos) __builtin_trap();
  client.connect();
  return 0;
}
