// The one process-wide instance of a plug-in class.
//
// The runtime reaches a plug-in through the library's exports and through callbacks that carry no
// object (the process watcher). Those callbacks find the plug-in here, under the same lock that
// destroys it, so a callback never runs into a plug-in that releasePlugin has freed: once the
// instance is gone, callbacks find nothing and drop their event.
#pragma once

#include <mutex>
#include <utility>

namespace Velmora {

template <typename T>
class Singleton {
 public:
  // The instance, created with `args` when there is none.
  template <typename... Args>
  static T* GetOrCreate(Args&&... args) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (Pointer() == nullptr) Pointer() = new T(std::forward<Args>(args)...);
    return Pointer();
  }

  // The instance or null.
  static T* Instance() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Pointer();
  }

  // Runs `action(instance)` under the singleton's lock when an instance exists; false otherwise.
  // `action` must be short and must not create or destroy the instance.
  template <typename Action>
  static bool WithInstance(Action&& action) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (Pointer() == nullptr) return false;
    action(*Pointer());
    return true;
  }

  // Hands the instance over to the caller, who destroys it; the pointer is null afterwards.
  static T* Detach() {
    std::lock_guard<std::mutex> lock(Mutex());
    T* instance = Pointer();
    Pointer() = nullptr;
    return instance;
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;

 private:
  static T*& Pointer() {
    static T* instance = nullptr;
    return instance;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
};

}  // namespace Velmora
