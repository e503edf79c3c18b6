/*
 * Builds a Contact from a call request: the id is taken as it is, while each text member first
 * goes through FieldText.
 */
#include "framework/CallValues.h"

#include "framework/RecordText.h"

namespace Velmora {

Contact::Contact(const CallRequestEventArgs& request)
    : id(request.id),
      name(FieldText(request.name)),
      friendlyName(FieldText(request.friendlyName)),
      sipUri(FieldText(request.sipUri)),
      email(FieldText(request.email)),
      phone(FieldText(request.phone)),
      workPhone(FieldText(request.workPhone)),
      mobilePhone(FieldText(request.mobilePhone)),
      homePhone(FieldText(request.homePhone)) {}

}  // namespace Velmora
