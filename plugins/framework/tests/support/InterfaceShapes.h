// A method of an interface declared as a C++ abstract class, as a call through that declaration
// sees it: its place in the vtable and its result and parameter types. A plug-in and the double of
// the program it calls each declare the program's interface on their own; a call through the
// plug-in's declaration runs the object's method in the same place, so a test holds each method
// the plug-in calls against the double's by these shapes.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace InterfaceShapes {

struct Method {
  std::string name;
  long slot;                 // counted from the vtable's start (QueryInterface is 0); -1 when not virtual
  std::ptrdiff_t adjustment;  // the this-adjustment: 0 when the interface is the object's primary base
  std::string signature;
};

inline std::string Demangled(const char* name) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

template <class Class, class Result, class... Args>
Method Of(const char* name, Result (Class::*method)(Args...)) {
  // The Itanium C++ ABI (GCC and Clang on Linux): a pointer to a virtual member function holds one
  // plus the function's byte offset in the vtable, then the this-adjustment.
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } representation{};
  static_assert(sizeof(Representation) == sizeof(method), "a pointer to member function as the Itanium ABI lays it out");
  std::memcpy(&representation, &method, sizeof(method));
  const long slot = (representation.pointer & 1U) != 0 ? static_cast<long>((representation.pointer - 1) / sizeof(void*)) : -1;
  return {name, slot, representation.adjustment, Demangled(typeid(Result(Args...)).name())};
}

// "slot 10 DialCall long (wchar_t*, int*)": what must agree between two declarations.
inline std::string Text(const Method& method) {
  return "slot " + std::to_string(method.slot) + (method.adjustment != 0 ? "+" + std::to_string(method.adjustment) : "") + " " +
         method.name + " " + method.signature;
}

// The method `name` as `Plugin` declares it beside the same method as `Program` declares it.
#define VLM_INTERFACE_SHAPES(Plugin, Program, name) \
  std::pair<InterfaceShapes::Method, InterfaceShapes::Method> { InterfaceShapes::Of(#name, &Plugin::name), InterfaceShapes::Of(#name, &Program::name) }

}  // namespace InterfaceShapes
