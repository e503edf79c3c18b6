// The pipe between the Genesys plug-in and the add-in of the Genesys agent desktop: one JSON
// object per message, with the texts "id", "name", "number" and "state", ended by a line feed.
#pragma once

inline constexpr const char16_t* kGenesysPipeName = u"\\\\.\\pipe\\vlm_genesys_pipe";
