// TiChipDfu's exports: one TiChipDfu handler for each device and update file.
#include "TiChipDfu.h"
#include "firmware/HandlerLibrary.h"

using Velmora::Dfu::MakeHandler;

VLM_DFU_HANDLER_LIBRARY(MakeHandler<TiChipDfu>(devicePath, updateFile, deviceManager, info))
