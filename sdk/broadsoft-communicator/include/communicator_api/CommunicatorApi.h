// The Broadsoft communicator's connector interface (CommunicatorApiV2, libCommunicatorApiV2.so) as a
// connector uses it: the connector builds an `Api` with its `ApiObserver`, registers with `connect`
// and then calls `processEvents` regularly; the communicator calls the observer back from inside
// `processEvents`, on the connector's own thread. Every operation answers an `ApiResult`, 0 for
// success. Contact 0 is the local user.
//
// In this tree the library is the communicator's double (CommunicatorDouble.h): tests load a
// connector into it and play the communicator's part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define VLM_COMMUNICATOR_API __attribute__((visibility("default")))

namespace CommunicatorApi {

typedef std::int32_t ApiResult;
// The communicator's presence states (1 to 7 are in use; 0 is none).
typedef std::int32_t PresenceState;

class VLM_COMMUNICATOR_API String {
 public:
  String() = default;
  String(const char* text) : m_text(text != nullptr ? text : "") {}  // NOLINT: the library converts implicitly
  String(std::string text) : m_text(std::move(text)) {}               // NOLINT
  const char* Ptr() const { return m_text.c_str(); }
  std::size_t Length() const { return m_text.size(); }

 private:
  std::string m_text;
};

// A connector's name, vendor and description in one language.
struct VLM_COMMUNICATOR_API LocalizedTexts {
  String language;
  String name;
  String vendor;
  String description;
};

struct VLM_COMMUNICATOR_API ConnectionInfo {
  String connectorId;  // the connector's registered identifier: an upper-case GUID without braces
  String version;
  bool enabled = false;
  std::vector<LocalizedTexts> texts;
};

struct VLM_COMMUNICATOR_API Presence {
  std::int32_t contact = 0;
  PresenceState state = 0;
  String note;
};

// A call of the communicator as a connector sees it.
struct VLM_COMMUNICATOR_API Call {
  String remoteUri;
  std::int32_t id = 0;
  std::int32_t direction = 0;  // nonzero: outgoing
};

// What the communicator tells a connector.
class VLM_COMMUNICATOR_API ApiObserver {
 public:
  virtual void connectionStateChange(std::int32_t state) = 0;  // 0 not connected, 1 connecting, 2 connected
  virtual void disconnectReason(std::int32_t reason) = 0;
  virtual void signedOut() = 0;
  virtual void applicationLanguage(const String& language) = 0;
  virtual void sessionCapabilities(std::int32_t capabilities) = 0;
  virtual void contactProperties(std::int32_t contact, const String& name, const String& uri) = 0;
  virtual void groupDetails(std::int32_t group, const String& name, std::int32_t members) = 0;
  virtual void contactRemoved(std::int32_t contact) = 0;
  virtual void groupRemoved(std::int32_t group) = 0;
  virtual void contactPresence(const Presence& presence) = 0;
  virtual void newCall(const Call& call) = 0;
  // 0 ended, 1 ringing or dialling, 2 in progress, 3 held here, 4 held by the remote party.
  virtual void callStateChanged(const Call& call, std::int32_t state) = 0;
  virtual void callTerminated(const Call& call) = 0;
  virtual void callMuteState(bool muted) = 0;
  virtual void voicemailDetails(std::int32_t messages) = 0;
  virtual void clearLogs() = 0;
  virtual ~ApiObserver() = default;
};

// The event mask of receiveEvents that asks for every notification; the communication type of
// startCommunication that is a voice call.
inline constexpr std::int32_t kAllEvents = 31;
inline constexpr std::int32_t kVoiceCommunication = 2;

class VLM_COMMUNICATOR_API Api {
 public:
  explicit Api(ApiObserver& observer);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  ApiResult connect(const ConnectionInfo& info);
  // Delivers the notifications that are due to the observer, on the calling thread.
  ApiResult processEvents();
  ApiResult receiveEvents(std::int32_t mask);
  ApiResult requestContactProperties(std::int32_t contact);
  ApiResult requestContactPresence(std::int32_t contact);
  ApiResult answerCall();
  ApiResult hangupCall();
  ApiResult holdCall(bool hold);
  ApiResult muteCall(bool mute);
  ApiResult sendDTMF(char digit);
  ApiResult setPresence(PresenceState state, const String& note);
  ApiResult startCommunication(std::int32_t type, const std::vector<String>& addresses);

 private:
  ApiObserver& m_observer;
};

}  // namespace CommunicatorApi
