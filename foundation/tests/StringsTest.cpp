/*
 * Pins down exact results of the text, URL, digest and registry helpers, above all at their
 * limits. The text tests are plain calls compared with literals. The registry tests share a
 * fixture that points an environment variable at a scratch folder, seed values through RegistryKey
 * and read them back through the helpers, so seeding has to come first. ReadRegistryString takes a
 * path and finds the key itself, while ReadRegistryDword is handed an open key.
 */
#include "foundation/Strings.h"

#include <gtest/gtest.h>

#include "../../platform/tests/ScratchFolder.h"

namespace Velmora {
namespace {

using Platform::RegistryKey;
using Platform::RegistryStatus;
using Platform::RegistryValue;
using Testing::ScopedEnvironment;
using Testing::ScratchFolder;

TEST(TextUnitsTest, NarrowingDropsAndWideningSignExtends) {
  EXPECT_EQ(ToAsciiString(u"a\u00e9b"), "ab");
  // The emoji is two UTF-16 units, both above 0x7F, so both go; 0x7F itself is the last value
  // kept.
  EXPECT_EQ(ToAsciiString(u"x\u20ac\U0001F600\u007f"), "x\x7f");
  EXPECT_EQ(ToWideString("\xE9"), std::u16string(1, char16_t(0xFFE9)));
  // The explicit length 5 keeps the final NUL in the input, which has to come through as a unit of
  // its own.
  EXPECT_EQ(ToWideString(std::string("A\x7F\x80\xFF\0", 5)),
            (std::u16string{u'A', 0x7F, 0xFF80, 0xFFFF, 0}));
}

TEST(UrlEscapeTest, EscapesEverythingButUnreservedAndComesBack) {
  EXPECT_EQ(UrlEscape(std::string(" /")), "%20%2F");
  EXPECT_EQ(UrlUnescape(std::string("%20%2F")), " /");
  EXPECT_EQ(UrlEscape(std::string("aZ09-._~?&=\xC3\xA9")), "aZ09-._~%3F%26%3D%C3%A9");
  EXPECT_EQ(UrlUnescape(std::string("a%2fb+c")), "a/b+c") << "no form decoding";
  // The decoded NUL ends the result, so "cd" is lost.
  EXPECT_EQ(UrlUnescape(std::string("ab%00cd")), "ab");
  EXPECT_EQ(UrlEscape(std::string()), "");
  EXPECT_EQ(UrlUnescape(std::string()), "");

  EXPECT_EQ(UrlEscape(std::u16string(u" \u00e9/")), u"%20%2F") << "non-ASCII units are dropped first";
  // The byte 0xE9 is sign-extended on widening, so non-ASCII text does not survive a round trip in
  // the UTF-16 forms.
  EXPECT_EQ(UrlUnescape(std::u16string(u"%41%E9")), (std::u16string{u'A', 0xFFE9}));
}

TEST(ParseUrlQueryTest, PathAndParameters) {
  std::u16string path = u"untouched";
  auto parameters = ParseUrlQuery(u"/engineapi/x?a=1&b=&c&=z&a=2", &path);
  EXPECT_EQ(path, u"/engineapi/x");
  // The later "a" replaces the earlier one. "=z" yields the name "z" with an empty value, because
  // the empty piece before "=" is skipped.
  const std::map<std::u16string, std::u16string> expected{{u"a", u"2"}, {u"b", u""}, {u"c", u""}, {u"z", u""}};
  EXPECT_EQ(parameters, expected);

  parameters = ParseUrlQuery(u"/trilloapi/devices", &path);
  EXPECT_EQ(path, u"/trilloapi/devices");
  EXPECT_TRUE(parameters.empty());

  // Only the first "?" splits; extra "=" pieces are ignored; nothing is unescaped.
  parameters = ParseUrlQuery(u"/p?k=v=w&x=%20?y&&==", &path);
  EXPECT_EQ(path, u"/p");
  // Neither the gap between the two "&" nor "==" holds a name, so they add no entry.
  EXPECT_EQ(parameters, (std::map<std::u16string, std::u16string>{{u"k", u"v"}, {u"x", u"%20?y"}}));

  parameters = ParseUrlQuery(u"/q?K=1&k=2", nullptr);
  EXPECT_EQ(parameters.size(), 2u) << "names are case-sensitive";
}

TEST(SplitStringTest, RunsOfSeparatorsCountAsOne) {
  const struct {
    // The separators are a set of single characters, not one delimiter string: u" ;" splits at
    // either. An empty set leaves the text whole.
    std::u16string text, separators;
    std::vector<std::u16string> tokens;
  } cases[] = {
      {u",,a,,b,", u",", {u"a", u"b"}},
      {u"a b;;c", u" ;", {u"a", u"b", u"c"}},
      {u"whole", u",", {u"whole"}},
      {u",,,", u",", {}},
      {u"", u",", {}},
      {u"a,b", u"", {u"a,b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, c.separators), c.tokens);
}

TEST(Sha512HexTest, PublishedVectorsAndForms) {
  // FIPS 180-2, appendix C.1, and the digest of the empty message.
  const std::string abc =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
  const std::string empty =
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
      "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
  std::string digest;
  Sha512Hex(digest, "abc");
  EXPECT_EQ(digest, abc);
  Sha512Hex(digest, std::string("abc"));
  EXPECT_EQ(digest, abc);
  Sha512Hex(digest, "abcdef", 3);
  EXPECT_EQ(digest, abc);
  Sha512Hex(digest, std::string("c"), std::string("ab"));
  EXPECT_EQ(digest, abc) << "the second text comes first";
  // A null pointer with length 0 counts as the empty message and gets a real digest.
  Sha512Hex(digest, nullptr, 0);
  EXPECT_EQ(digest, empty);
  // The digest still holds the previous result here, so "" proves that a null text clears the
  // output.
  Sha512Hex(digest, static_cast<const char*>(nullptr));
  EXPECT_EQ(digest, "");
  Sha512Hex(digest, nullptr, 5);
  EXPECT_EQ(digest, "");
}

class RegistryHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is seeded without a
    // scratch folder.
    ASSERT_FALSE(scratch.Path().empty());
    environment.Set("VLM_REGISTRY_ROOT", scratch.Path());
  }

  // The view flag is combined with the access rights; 0 leaves the default view. A failed ASSERT
  // leaves only this function, not the calling test.
  static void Seed(const std::u16string& name, const RegistryValue& value, std::uint32_t view = 0) {
    RegistryKey key;
    ASSERT_EQ(key.Create(Platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Info", Platform::KEY_ALL_ACCESS | view),
              RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(name, value), RegistryStatus::Ok);
  }

  // Uses EXPECT because ASSERT needs a function returning void. Each call opens a new key, since
  // ReadRegistryDword consumes the one it gets.
  static RegistryKey OpenInfo() {
    RegistryKey key;
    EXPECT_EQ(key.Open(Platform::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora\\Info", Platform::KEY_READ),
              RegistryStatus::Ok);
    return key;
  }

  // Declared before the environment, so it is destroyed after it.
  ScratchFolder scratch;
  ScopedEnvironment environment;
};

TEST_F(RegistryHelpersTest, StringsThroughTheFixedBuffer) {
  Seed(u"Name", RegistryValue::String(u"Velmora \u00e9"));
  // 1023 characters and the terminator make 1024 units, the most that is accepted; one character
  // more fails.
  Seed(u"Fits", RegistryValue::String(std::u16string(1023, u'x')));
  Seed(u"TooLong", RegistryValue::String(std::u16string(1024, u'x')));
  // In little-endian order the bytes are 42 00 41 00, which read as UTF-16 give "BA".
  Seed(u"Number", RegistryValue::Dword(0x00410042));
  Seed(u"List", RegistryValue::MultiString({u"first", u"second"}));
  Seed(u"Only32", RegistryValue::String(u"thirty-two"), Platform::KEY_WOW64_32KEY);

  const struct {
    const char16_t* name;
    int result;
    std::u16string text;
  } cases[] = {
      {u"name", 0, u"Velmora \u00e9"},
      {u"Fits", 0, std::u16string(1023, u'x')},
      {u"TooLong", -1, u"unchanged"},
      {u"Number", 0, u"BA"},  // the DWORD's bytes read as text, as the buffer holds them
      {u"List", 0, u"first"},
      {u"Only32", -1, u"unchanged"},  // read in the 64-bit view only
      {u"Missing", -1, u"unchanged"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so a failed read shows that it left the output alone.
    std::u16string text = u"unchanged";
    EXPECT_EQ(ReadRegistryString(u"Software\\Velmora\\Info", c.name, text), c.result);
    EXPECT_EQ(text, c.text);
  }
  std::u16string text = u"unchanged";
  EXPECT_EQ(ReadRegistryString(u"Software\\Velmora\\Missing", u"Name", text), -1);
  EXPECT_EQ(ReadRegistryString(nullptr, u"Name", text), -1);
  EXPECT_EQ(text, u"unchanged");
}

TEST_F(RegistryHelpersTest, DwordsThroughFourBytes) {
  Seed(u"Major", RegistryValue::Dword(10));
  Seed(u"Short", RegistryValue::Binary({0x34, 0x12}));
  Seed(u"Text", RegistryValue::String(u"10"));

  // A non-zero pattern shows which bytes a read wrote: the two bytes 34 12 replace only the low
  // half, giving 0xAAAA1234.
  std::uint32_t number = 0xAAAAAAAA;
  EXPECT_EQ(ReadRegistryDword(u"MAJOR", &number, OpenInfo()), 0);
  EXPECT_EQ(number, 10u);
  number = 0xAAAAAAAA;
  EXPECT_EQ(ReadRegistryDword(u"Short", &number, OpenInfo()), 0);
  EXPECT_EQ(number, 0xAAAA1234u) << "a shorter value fills the low bytes only";
  // This value has to survive the four failing reads below. "10" takes 6 bytes as two characters
  // and a terminator of 2 bytes each.
  number = 7;
  EXPECT_EQ(ReadRegistryDword(u"Text", &number, OpenInfo()), -1) << "6 bytes do not fit";
  EXPECT_EQ(ReadRegistryDword(u"Missing", &number, OpenInfo()), -1);
  EXPECT_EQ(ReadRegistryDword(u"Major", &number, RegistryKey()), -1);
  EXPECT_EQ(ReadRegistryDword(u"Major", nullptr, OpenInfo()), -1);
  EXPECT_EQ(number, 7u);

  // A named key, unlike the temporaries above, can be inspected after the call.
  RegistryKey key = OpenInfo();
  EXPECT_EQ(ReadRegistryDword(u"Major", &number, std::move(key)), 0);
  EXPECT_FALSE(key.IsOpen());  // NOLINT(bugprone-use-after-move): the helper takes the key over
}

}  // namespace
}  // namespace Velmora
