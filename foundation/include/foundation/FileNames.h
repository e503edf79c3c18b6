// Names by which the deliverables meet each other and the system outside their own memory:
// files and folders of the installed product, registry keys and values, and the names of the
// shared kernel objects. Only names live here; the objects themselves are made where they are
// used.
#pragma once

#include <string>

namespace Velmora {

// The runtime library every deliverable loads (the Linux shared-object name of the runtime).
inline const std::u16string kRuntimeLibraryFileName = u"libTrillo.so";
// The runtime's device database.
inline const std::u16string kDeviceDatabaseFileName = u"VelmoraDevices.xml";
// The product's data folder, relative to an application-data folder, with a trailing separator.
inline const std::u16string kProductDataFolder = u"Velmora/Trillo3G/";
// The certificate-authority bundle the update downloads are checked against.
inline const std::string kCaBundleFileName = "ca-bundle.crt";
// The folder of the user interface's languages.
inline const std::string kLanguagesFolderName = "Languages";

// Companion applications: each entry under the key carries these two values.
inline const std::u16string kCompanionAppsKey = u"Software\\Velmora\\Apps\\";
inline const std::u16string kCompanionAppIdValue = u"Id";
inline const std::u16string kCompanionAppPathValue = u"Path";

// The machine's environment; its "Path" value is reloaded at start.
inline const std::u16string kMachineEnvironmentKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Single instance: one desktop program per user session, and one marker for the instance that
// runs with the console attached.
inline const std::string kSessionInstanceMutexName = "Local\\CA7FAB7C-3420-4698-BA85-4E1CA5A67997";
inline const std::string kGlobalInstanceMutexName = "Global\\720EB516-A4E4-4313-B69B-7B9B03C79958";

// The message a second start broadcasts so that the running instance comes to the front.
inline const std::string kBringToFrontMessageName = "{377AD93E-4064-4362-96E0-DB9DEB2704D5}";

// Close requests: to the running desktop program, its answer near the end of its shutdown, and
// the request to the companion applications.
inline const std::string kCloseEventName = "Global\\Trillo_Close_Event";
inline const std::string kCloseCompleteEventName = "Global\\Trillo_Close_Complete_Event";
inline const std::string kCloseCompanionAppsEventName = "Global\\Trillo_Close_Trillo_Apps";

}  // namespace Velmora
