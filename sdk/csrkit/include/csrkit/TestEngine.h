// The CSR chip maker's test engine (stand-in): opens the persistent store of a chip in HCI mode
// and reads and writes its keys. Plain functions; a handle is 0 when nothing was opened.
#pragma once

#include <cstdint>

#define CSRKIT_API __attribute__((visibility("default")))

extern "C" {

// transport 2 (USB) and the device "\\.\CSR0" (the first chip); the other three arguments are the
// transport's options and times and are not used by the stand-in.
CSRKIT_API std::uint32_t openTestEngine(int transport, const char* device, std::uint32_t options, int dataTimeoutMs,
                             int retryTimeoutMs);
CSRKIT_API void closeTestEngine(std::uint32_t handle);
// 1 on success (wordsRead words of the key in buffer, at most `words`), 0 on failure.
CSRKIT_API int psRead(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words, std::uint16_t* buffer,
           std::uint16_t* wordsRead);
// 1 on success, 0 on failure.
CSRKIT_API int psWrite(std::uint32_t handle, std::uint16_t key, std::uint16_t store, std::uint16_t words,
            const std::uint16_t* buffer);
// The last failure's number: 0 none, 1 not open, 2 no chip, 3 the chip refused.
CSRKIT_API int teGetLastError(std::uint32_t handle);

}  // extern "C"
