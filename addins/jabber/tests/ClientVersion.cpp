// The test program plays the Jabber client: its file version is the client's version.
#include "foundation/Paths.h"

VLM_FILE_VERSION(VLM_CLIENT_MAJOR, VLM_CLIENT_MINOR, 0, 0);
