// The whole catalogue of the Trillo runtime's interfaces, records and exports.
#pragma once

#include "trillo/Device.h"
#include "trillo/Exports.h"
#include "trillo/Firmware.h"
#include "trillo/HostCommand.h"
#include "trillo/Hid.h"
#include "trillo/Interface.h"
#include "trillo/Managers.h"
#include "trillo/PluginExports.h"
#include "trillo/Records.h"
#include "trillo/Session.h"
