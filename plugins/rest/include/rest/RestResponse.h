// The envelope of every REST reply: what kind of result it carries, whether it is an error, a
// description, and the result or the error record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rest/DeviceRecords.h"
#include "rest/RestCallModel.h"
#include "rest/TextSerializer.h"

namespace Velmora::Rest {

enum RestResponseType : std::int32_t {
  kTypeUnknown = 0,
  kTypeError = 1,
  kTypeBool = 2,
  kTypeInteger = 3,
  kTypeDeviceInfo = 4,
  kTypeDeviceInfoArray = 5,
  kTypeDeviceEventArray = 6,
  kTypeSessionHash = 7,
  kTypeString = 8,
  kTypeCallManagerState = 9,
  kTypeCallStateArray = 10,
  kTypeContactArray = 11,
  kTypeStringArray = 12,
};

// "Unknown", "Error", "Bool", ... ; "Unknown" for a number outside the table.
const char* ResponseTypeName(std::int32_t type);

class CRestError final : public ITextSerializable {
 public:
  CRestError(std::int32_t type, std::string description, std::int32_t errorCode)
      : Type(type), Description(std::move(description)), Error_Code(errorCode) {}

  void serialize(ITextSerializer& serializer) const override;

  std::int32_t Type;
  std::string Description;
  std::int32_t Error_Code;
};

// The response type of each result kind whose success form fixes it; kTypeUnknown where the
// caller gives the type (texts and lists of objects).
template <class T>
struct RestResultType;
template <>
struct RestResultType<bool> : std::integral_constant<std::int32_t, kTypeBool> {};
template <>
struct RestResultType<std::int32_t> : std::integral_constant<std::int32_t, kTypeInteger> {};
template <>
struct RestResultType<std::string> : std::integral_constant<std::int32_t, kTypeUnknown> {};
template <>
struct RestResultType<TextList> : std::integral_constant<std::int32_t, kTypeStringArray> {};
template <>
struct RestResultType<IntList> : std::integral_constant<std::int32_t, kTypeStringArray> {};
template <>
struct RestResultType<SerializableList> : std::integral_constant<std::int32_t, kTypeUnknown> {};
template <>
struct RestResultType<CRestCallManagerState> : std::integral_constant<std::int32_t, kTypeCallManagerState> {};
template <>
struct RestResultType<CDeviceInfo> : std::integral_constant<std::int32_t, kTypeDeviceInfo> {};

template <class T>
class CRestResponse final : public ITextSerializable {
 public:
  // Success with the type the result kind fixes.
  CRestResponse(std::shared_ptr<T> result, std::string description)
      : CRestResponse(RestResultType<T>::value, std::move(result), std::move(description)) {
    static_assert(RestResultType<T>::value != kTypeUnknown, "this result kind needs the response type");
  }
  // Success with the caller's type.
  CRestResponse(std::int32_t type, std::shared_ptr<T> result, std::string description)
      : Result(std::move(result)), Type(type), Type_Name(ResponseTypeName(type)), Description(std::move(description)) {}
  // Error: type 1, an empty description (the one given is not used), the error record.
  CRestResponse(std::shared_ptr<CRestError> error, std::string /*description*/)
      : Type(kTypeError), Type_Name(ResponseTypeName(kTypeError)), isError(true), Err(std::move(error)) {}
  // Text results: the error form whenever an error is given, else the success form.
  CRestResponse(std::int32_t type, std::shared_ptr<T> result, std::string description, std::shared_ptr<CRestError> error)
      : CRestResponse(error ? CRestResponse(std::move(error), std::string())
                            : CRestResponse(type, std::move(result), std::move(description))) {
    static_assert(std::is_same_v<T, std::string>, "only text results take an optional error");
  }

  void serialize(ITextSerializer& serializer) const override {
    serializer.write("Type", Type);
    serializer.write("isError", isError);
    serializer.write("Type_Name", Type_Name);
    serializer.write("Description", Description);
    if (isError) {
      serializer.write("Err", std::shared_ptr<ITextSerializable>(Err));
    } else if constexpr (std::is_base_of_v<ITextSerializable, T>) {
      serializer.write("Result", std::shared_ptr<ITextSerializable>(Result));
    } else {
      serializer.write("Result", Result);
    }
  }

  std::shared_ptr<T> Result;
  std::int32_t Type = kTypeUnknown;
  std::string Type_Name;
  std::string Description;
  bool isError = false;
  std::shared_ptr<CRestError> Err;
};

}  // namespace Velmora::Rest
