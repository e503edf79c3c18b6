// Common ground of the runtime's interface catalogue.
//
// The catalogue describes the Trillo runtime's objects as C++ abstract classes. Their virtual
// operations are declared in the runtime's slot order, so "slot 16 of IDevice" in a design note is
// the seventeenth operation declared. Slots that no caller of the system uses yet are declared as
// `reservedNN` operations with a body that answers kTrilloNotSupported; an implementer does not have
// to override them, and a caller must not rely on them. Named operations that many devices do not
// offer (most settings, the listener's line operations) likewise have a body that answers
// kTrilloNotSupported (false or null where they answer a bool or a pointer); an object offers
// them by overriding them.
//
// Every interface keeps default visibility, whatever the visibility of the module that includes
// it, so that a type-testing cast (dynamic_cast) of a runtime object works in a plug-in loaded
// with dlopen and the type information of one interface is the same object in every module.
//
// Wide texts are UTF-16 (char16_t), zero-terminated. Buffers are passed with their capacity in
// code units; a text that does not fit is not written.
#pragma once

#define TRILLO_INTERFACE __attribute__((visibility("default")))
#define TRILLO_EXPORT __attribute__((visibility("default")))

// Results of the runtime's operations that answer an int.
enum TrilloResult : int {
  kTrilloOk = 0,
  kTrilloFailed = 1,            // the operation could not be done; also "no such text"
  kTrilloInvalidArgument = 3,   // a null pointer, an unknown id or an out-of-range value
  kTrilloNotAvailable = 4,      // the object or entry does not exist (any more)
  kTrilloNotSupported = 5,      // the device or the runtime does not offer the operation
  kTrilloPending = 6,           // the value was requested and is not there yet; ask again
  kTrilloBufferTooSmall = 7,    // the answer does not fit the caller's buffer (nothing partial is written)
};
