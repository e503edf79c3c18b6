// The COM identities of SwyxAddIn, the add-in the Swyx client loads (libSwyxAddIn.so). The library
// carries no registration: the installer writes the three classes' entries (InprocServer32 naming
// the library, ThreadingModel "Apartment").
#pragma once

#include "platform/com/Types.h"

namespace SwyxAddIn {

// The add-in object (IClientAddInLoader, the line manager's event sink).
inline constexpr Velmora::Com::CLSID CLSID_ClientLineMgrEventsImpl =
    Velmora::Com::MakeGuid("A50EDC66-060D-4084-BCF7-CCAE09882588");
// The headset as the client's audio device, and the collection that finds it.
inline constexpr Velmora::Com::CLSID CLSID_VlmAudioDevice = Velmora::Com::MakeGuid("44DF7EE1-9C81-4032-9743-4D5632EE0FAD");
inline constexpr Velmora::Com::CLSID CLSID_VlmAudioDeviceCollection =
    Velmora::Com::MakeGuid("C0D26205-97B6-4C1B-B123-E88DC76A6B57");
// The library's type library (SwyxAddInLib 1.0) and the module's AppID.
inline constexpr Velmora::Com::GUID LIBID_SwyxAddInLib = Velmora::Com::MakeGuid("81DE663F-D9EC-4126-A890-B8FBF41F64C3");
inline constexpr Velmora::Com::GUID APPID_SwyxAddIn = Velmora::Com::MakeGuid("17B744F8-33AC-40BF-A297-47259F00884D");

}  // namespace SwyxAddIn
