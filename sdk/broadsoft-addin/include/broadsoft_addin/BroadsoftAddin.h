// The records of the Broadsoft connector add-in as its double builds and reads them. The double
// talks through the add-in pipe client of the pipe-addin double (message mode, like the server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "broadsoft/BroadsoftPipeRecord.h"
#include "pipe_addin/PipeAddin.h"

namespace Velmora::Sdk {

// A record of the connector; the text (UTF-8) is cut to fit.
BroadsoftPipeRecord BroadsoftAddinRecord(std::int32_t kind, std::int32_t signal, std::int32_t callId = 0,
                                         std::string_view text = {});
// "kind=0 signal=3 call=5 text=\"\"".
std::string Describe(const BroadsoftPipeRecord& record);
// For PipeAddin::Respond: the communicator carries out the plug-in's call command and the connector
// reports it (answer, hold, resume and end with the same signal, a reject as ended), for the
// command's call. Other messages get no answer.
PipeAddin::Responder BroadsoftCallFollower();

// The next message from the plug-in, described: "nothing" when none came within `timeoutMs`,
// "a message of N bytes" when it is not a record.
std::string NextBroadsoftRecord(PipeAddin& addin, int timeoutMs);

}  // namespace Velmora::Sdk
