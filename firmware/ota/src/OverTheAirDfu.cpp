// The exports of OverTheAirDfu: its handler, OTADFU, for every device it is given.
#include "OTADFU.h"
#include "firmware/HandlerLibrary.h"

VLM_DFU_HANDLER_LIBRARY(Velmora::Dfu::MakeHandler<OTADFU>(devicePath, updateFile, deviceManager, activityNotifier, info))
