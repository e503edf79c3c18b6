// AudioTuneDfu's exports: one AudioTuneDfu handler for each device and tuning file.
#include "AudioTuneDfu.h"
#include "firmware/HandlerLibrary.h"

using Velmora::Dfu::MakeHandler;

VLM_DFU_HANDLER_LIBRARY(MakeHandler<AudioTuneDfu>(devicePath, updateFile, deviceManager))
