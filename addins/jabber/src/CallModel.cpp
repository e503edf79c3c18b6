/*
 * Fills a call's other party either from the client's raw call information or by copying another
 * contact through its getters.
 */
#include "CallModel.h"

#include "framework/RecordText.h"
#include "platform/Text.h"

namespace Velmora::Jabber {

VLMJabberContact::VLMJabberContact(const JabberClient::CallInformation& information) {
  setId(information.callId);
  // FieldText comes first because the client's fixed fields may lack their terminators.
  setName(Platform::ToUtf16(FieldText(information.displayName)).c_str());
  setPhone(Platform::ToUtf16(FieldText(information.number)).c_str());
}

VLMJabberContact::VLMJabberContact(IContact& other) {
  setName(other.getName());
  setFriendlyName(other.getFriendlyName());
  setId(other.getId());
  setSipUri(other.getSipUri());
  setPhone(other.getPhone());
  setEmail(other.getEmail());
  setWorkPhone(other.getWorkPhone());
  setMobilePhone(other.getMobilePhone());
  setHomePhone(other.getHomePhone());
}

}  // namespace Velmora::Jabber
