// The one way REST replies become text: model objects name their members and values, the
// serializer turns them into JSON.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <json/value.h>

namespace Velmora::Rest {

class ITextSerializer;

class ITextSerializable {
 public:
  virtual ~ITextSerializable() = default;
  // Writes the object's members into the serializer.
  virtual void serialize(ITextSerializer& serializer) const = 0;
};

using IntList = std::list<std::int32_t>;
using TextList = std::list<std::string>;
using SerializableList = std::list<std::shared_ptr<ITextSerializable>>;

// Writes values under names; a later write under the same name replaces the earlier value. Wide
// texts are written as UTF-8. Lists are written as arrays, an empty list as the empty string
// "" (what the service's clients expect). An empty pointer writes nothing.
class ITextSerializer {
 public:
  virtual ~ITextSerializer() = default;

  virtual void write(const std::string& name, const std::shared_ptr<IntList>& values) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<TextList>& values) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<SerializableList>& objects) = 0;
  virtual void write(const std::string& name, const std::u16string& text) = 0;
  virtual void write(const std::string& name, const char16_t* text) = 0;
  virtual void write(const std::string& name, const char* text) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<ITextSerializable>& object) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<std::string>& text) = 0;
  virtual void write(const std::string& name, const std::string& text) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<bool>& value) = 0;
  virtual void write(const std::string& name, const std::shared_ptr<std::int32_t>& value) = 0;
  virtual void write(const std::string& name, std::int32_t value) = 0;
  // Without this a bool would silently go out as the number 0 or 1.
  virtual void write(const std::string& name, bool value) = 0;

  // The text of everything written so far.
  virtual std::string getText() = 0;
};

// Compact JSON: no blanks or line breaks inside, members in ascending byte order of their names,
// UTF-8 passed through unescaped, one line feed at the end. Invalid UTF-8 goes out as U+FFFD, and
// U+2028 and U+2029 escaped, so that the reply is valid JSON and valid JavaScript.
class CJSONSerializer final : public ITextSerializer {
 public:
  void write(const std::string& name, const std::shared_ptr<IntList>& values) override;
  void write(const std::string& name, const std::shared_ptr<TextList>& values) override;
  void write(const std::string& name, const std::shared_ptr<SerializableList>& objects) override;
  void write(const std::string& name, const std::u16string& text) override;
  void write(const std::string& name, const char16_t* text) override;
  void write(const std::string& name, const char* text) override;
  void write(const std::string& name, const std::shared_ptr<ITextSerializable>& object) override;
  void write(const std::string& name, const std::shared_ptr<std::string>& text) override;
  void write(const std::string& name, const std::string& text) override;
  void write(const std::string& name, const std::shared_ptr<bool>& value) override;
  void write(const std::string& name, const std::shared_ptr<std::int32_t>& value) override;
  void write(const std::string& name, std::int32_t value) override;
  void write(const std::string& name, bool value) override;
  std::string getText() override;

 private:
  // The JSON value of one object: what it writes into an emptied root.
  Json::Value objectValue(const ITextSerializable& object);

  Json::Value root;
};

// The compact JSON text of one object.
std::string ToJsonText(const ITextSerializable& object);

}  // namespace Velmora::Rest
