// The "/UserPreference" service: web clients read and write nine of the user's preferences in
// the runtime's preference store: the default softphone and the softphone voice calls escalate
// to (by plug-in name), the media player's actions when a call comes in and ends, what putting
// the headset on and taking it off does, and three yes/no choices.
#pragma once

#include <atomic>
#include <string>

#include "rest/WebServiceHandler.h"
#include "trillo/Session.h"

namespace Velmora::Rest {

class CUserPreferenceHandler final : public CWebServiceHandler {
 public:
  // Asks `sessionManager`, when given, for the runtime's preference object. Every resource
  // answers "Error getting UserPreference" while there is none.
  CUserPreferenceHandler(const std::string& resourcePath, ISessionManager* sessionManager, ISessionManagerInt* host);

  // The objects of the last construction (one per listener start, each with the same values).
  static IUserPreference* userPreference() { return s_userPreference.load(); }
  static ISessionManagerInt* host() { return s_host.load(); }

 private:
  static const HandlerTableEntry kHandlerTable[];
  static std::atomic<ISessionManagerInt*> s_host;
  static std::atomic<IUserPreference*> s_userPreference;
};

}  // namespace Velmora::Rest
