// The exports of OrvikDfu: its handler, OrvikDFU, for every device it is given.
#include "OrvikDFU.h"
#include "firmware/HandlerLibrary.h"

VLM_DFU_HANDLER_LIBRARY(Velmora::Dfu::MakeHandler<OrvikDFU>(devicePath, updateFile, deviceManager, activityNotifier,
                                                            info))
