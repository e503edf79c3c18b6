// BluetoothDfu's exports: one BluetoothDfu handler for each device and update file.
#include "BluetoothDfu.h"
#include "firmware/HandlerLibrary.h"

using Velmora::Dfu::MakeHandler;

VLM_DFU_HANDLER_LIBRARY(MakeHandler<BluetoothDfu>(devicePath, updateFile, deviceManager, info))
