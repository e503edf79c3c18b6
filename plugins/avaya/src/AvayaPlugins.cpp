/*
 * Builds the two concrete plug-ins by giving the shared template each one's process name, session
 * name and plug-in id; attaching, call control and event handling all come from the template,
 * which both use unchanged.
 */
#include "AvayaComm3.h"
#include "foundation/SoftphoneNames.h"

CAvayaEquinoxPlugin::CAvayaEquinoxPlugin(AvayaTimings timings, std::u16string pipeName)
    : CAvayaComm3(timings, std::move(pipeName),
                  {Velmora::kProcessNameAvayaEquinox, Velmora::kDisplayNameAvayaEquinox, kPluginId}) {
  Velmora::FunctionTracer trace("CAvayaEquinoxPlugin::CAvayaEquinoxPlugin");
}

CAvayaIXWorkspacePlugin::CAvayaIXWorkspacePlugin(AvayaTimings timings, std::u16string pipeName)
    : CAvayaComm3(timings, std::move(pipeName),
                  {Velmora::kProcessNameAvayaIxWorkplace, Velmora::kDisplayNameAvayaIxWorkplace, kPluginId}) {
  Velmora::FunctionTracer trace("CAvayaIXWorkspacePlugin::CAvayaIXWorkspacePlugin");
}
