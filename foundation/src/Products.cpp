/*
 * Holds the product catalogue and answers which products belong to a set, pass a named model test,
 * fall into an id group or use which firmware handler. Sets and model tests are derived from the
 * table by predicates, so a new row joins them through its fields. The id groups are mostly
 * written out as ranges and have to be extended by hand. Derived lists are built on first use and
 * kept in function-local statics, so returned references and pointers stay valid while the program
 * runs. The handler choice needs a known product, then tries the groups, then the model line.
 */
#include "foundation/Products.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <map>

namespace Velmora {

namespace {

using K = ProductKind;
using B = BatteryFamily;

// Product ids: 0x0Cxx corded-headset accessories, 0xA1xx corded USB headsets, 0xA2xx DECT
// bases, 0xA3xx Bluetooth headsets, 0xA4xx Bluetooth adapters and bases, 0xA5xx speakerphones.
const ProductInfo kProductTable[] = {
    {0x0C11, u"Dovo P5", u"Dovo", K::AudioProcessor, B::None, kProductTrayBlacklisted},
    {0x0C12, u"Dovo P6", u"Dovo", K::AudioProcessor, B::None, kProductTrayBlacklisted},
    {0x0C13, u"Dovo P7", u"Dovo", K::AudioProcessor, B::None, kProductTrayBlacklisted},
    {0x0C14, u"Dovo P8", u"Dovo", K::AudioProcessor, B::None, kProductTrayBlacklisted},
    {0x0C21, u"Fenn R1", u"Fenn", K::RecordingAdapter, B::None, kProductTrayBlacklisted},
    {0x0C22, u"Fenn R2", u"Fenn", K::RecordingAdapter, B::None, kProductTrayBlacklisted},
    {0x0C31, u"Quill A20", u"Quill", K::Amplifier, B::None, kProductAgentAudio},
    {0x0C32, u"Quill A40", u"Quill", K::Amplifier, B::None, kProductAgentAudio},
    {0xA101, u"Corvin 100 Mono", u"Corvin", K::UsbHeadset, B::None, kProductNoHeadsetTypeQuery | kProductMoc},
    {0xA102, u"Corvin 100 Stereo", u"Corvin", K::UsbHeadset, B::None,
     kProductNoHeadsetTypeQuery | kProductStereo | kProductMoc},
    {0xA103, u"Corvin 200 Mono", u"Corvin", K::UsbHeadset, B::None, kProductNoHeadsetTypeQuery | kProductMoc},
    {0xA104, u"Corvin 200 Stereo", u"Corvin", K::UsbHeadset, B::None,
     kProductNoHeadsetTypeQuery | kProductStereo | kProductMoc},
    {0xA105, u"Corvin 300 UC", u"Corvin", K::UsbHeadset, B::None,
     kProductNoHeadsetTypeQuery | kProductStereo | kProductMoc},
    {0xA106, u"Corvin 300 ANC UC", u"Corvin", K::UsbHeadset, B::None,
     kProductNoHeadsetTypeQuery | kProductStereo | kProductAnc | kProductMoc},
    {0xA201, u"Halden K12", u"Halden", K::DectBase, B::TalkTime, kProductMoc},
    {0xA202, u"Halden K30", u"Halden", K::DectBase, B::TalkTime, kProductModelMapFirstColumn | kProductMoc},
    {0xA203, u"Halden K30-M", u"Halden", K::DectBase, B::TalkTime,
     kProductModelMapFirstColumn | kProductModelMapSuffix | kProductMoc},
    {0xA204, u"Halden K50", u"Halden", K::DectBase, B::TalkTime, kProductMoc | kProductLineHoldState},
    {0xA205, u"Halden K50-M", u"Halden", K::DectBase, B::TalkTime,
     kProductModelMapSuffix | kProductMoc | kProductLineHoldState},
    {0xA206, u"Halden K55", u"Halden", K::DectBase, B::TalkTime,
     kProductHeadsetSelector | kProductMoc | kProductLineHoldState},
    {0xA211, u"Tamsa 810", u"Tamsa", K::DectBase, B::TalkTime, kProductFixedUpdateDuration | kProductMoc},
    {0xA212, u"Tamsa 820", u"Tamsa", K::DectBase, B::TalkTime, kProductFixedUpdateDuration | kProductMoc},
    {0xA213, u"Tamsa 830", u"Tamsa", K::DectBase, B::TalkTime, kProductFixedUpdateDuration | kProductMoc},
    {0xA214, u"Tamsa 840", u"Tamsa", K::DectBase, B::TalkTime,
     kProductFixedUpdateDuration | kProductHeadsetSelector | kProductMoc},
    {0xA301, u"Tarnok 20", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc},
    {0xA302, u"Tarnok 20 UC", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc | kProductMocKeyAck},
    {0xA303, u"Tarnok 30", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc},
    {0xA304, u"Tarnok 30 UC", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc | kProductMocKeyAck},
    {0xA305, u"Tarnok 40", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc},
    {0xA306, u"Tarnok 40 UC", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductMoc | kProductMocKeyAck},
    {0xA307, u"Tarnok 40 Stereo", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductStereo | kProductMoc},
    {0xA308, u"Tarnok 60", u"Tarnok", K::BluetoothHeadset, B::Tarnok, kProductStereo | kProductMoc},
    {0xA309, u"Tarnok 60 UC", u"Tarnok", K::BluetoothHeadset, B::Tarnok,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA30A, u"Tarnok 60 ANC", u"Tarnok", K::BluetoothHeadset, B::Tarnok,
     kProductStereo | kProductAnc | kProductMoc},
    {0xA30B, u"Tarnok 60 ANC UC", u"Tarnok", K::BluetoothHeadset, B::Tarnok,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA311, u"Jx9", u"Jx9", K::BluetoothHeadset, B::Jx9, kProductFixedUpdateDuration | kProductMoc},
    {0xA312, u"Jx9 UC", u"Jx9", K::BluetoothHeadset, B::Jx9,
     kProductFixedUpdateDuration | kProductMoc | kProductMocKeyAck},
    {0xA321, u"Lumo Buds", u"Lumo", K::BluetoothHeadset, B::LevelIndex, kProductStereo | kProductMoc},
    {0xA322, u"Lumo Buds UC", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA323, u"Lumo Buds ANC", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductAnc | kProductMoc},
    {0xA324, u"Lumo Buds ANC UC", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA325, u"Lumo Buds Pro", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductAnc | kProductMoc},
    {0xA326, u"Lumo Buds Pro UC", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA327, u"Lumo Buds Sport", u"Lumo", K::BluetoothHeadset, B::LevelIndex, kProductStereo | kProductMoc},
    {0xA328, u"Lumo Buds Sport UC", u"Lumo", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA331, u"Sefra 50", u"Sefra", K::BluetoothHeadset, B::TalkTime, kProductStereo | kProductMoc},
    {0xA332, u"Sefra 50 UC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA333, u"Sefra 70", u"Sefra", K::BluetoothHeadset, B::TalkTime, kProductStereo | kProductMoc},
    {0xA334, u"Sefra 70 UC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA335, u"Sefra 70 ANC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductAnc | kProductMoc},
    {0xA336, u"Sefra 70 ANC UC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA337, u"Sefra 90 ANC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductAnc | kProductMoc},
    {0xA338, u"Sefra 90 ANC UC", u"Sefra", K::BluetoothHeadset, B::TalkTime,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA341, u"Arvel 3", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc},
    {0xA342, u"Arvel 3 UC", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc | kProductMocKeyAck},
    {0xA343, u"Arvel 5", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc},
    {0xA344, u"Arvel 5 UC", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc | kProductMocKeyAck},
    {0xA345, u"Arvel 7", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc},
    {0xA346, u"Arvel 7 UC", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc | kProductMocKeyAck},
    {0xA347, u"Arvel 9", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc},
    {0xA348, u"Arvel 9 UC", u"Arvel", K::BluetoothHeadset, B::TalkTime, kProductMoc | kProductMocKeyAck},
    {0xA351, u"Pell 10", u"Pell", K::BluetoothHeadset, B::LevelIndex, kProductStereo | kProductMoc},
    {0xA352, u"Pell 10 UC", u"Pell", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA353, u"Pell 20", u"Pell", K::BluetoothHeadset, B::LevelIndex, kProductStereo | kProductMoc},
    {0xA354, u"Pell 20 UC", u"Pell", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA355, u"Pell 30", u"Pell", K::BluetoothHeadset, B::LevelIndex, kProductStereo | kProductMoc},
    {0xA356, u"Pell 30 UC", u"Pell", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductMoc | kProductMocKeyAck},
    {0xA357, u"Pell 30 ANC UC", u"Pell", K::BluetoothHeadset, B::LevelIndex,
     kProductStereo | kProductAnc | kProductMoc | kProductMocKeyAck},
    {0xA401, u"Linkra U10", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA402, u"Linkra U10 UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA403, u"Linkra U20", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA404, u"Linkra U20 UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA405, u"Linkra U30", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA406, u"Linkra U30 UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA407, u"Linkra U30-C", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA408, u"Linkra U30-C UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA409, u"Linkra U40", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA40A, u"Linkra U40 UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA40B, u"Linkra U40-C", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc},
    {0xA40C, u"Linkra U40-C UC", u"Linkra", K::BluetoothAdapter, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA411, u"Stavo Desk 20", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc},
    {0xA412, u"Stavo Desk 20 UC", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA413, u"Stavo Desk 40", u"Stavo", K::BluetoothBase, B::Percent,
     kProductMoc | kProductLineHoldState | kProductDisplay},
    {0xA414, u"Stavo Desk 40 UC", u"Stavo", K::BluetoothBase, B::Percent,
     kProductMoc | kProductLineHoldState | kProductDisplay | kProductMocKeyAck},
    {0xA415, u"Stavo Desk 60", u"Stavo", K::BluetoothBase, B::Percent,
     kProductMoc | kProductLineHoldState | kProductDisplay},
    {0xA416, u"Stavo Desk 60 UC", u"Stavo", K::BluetoothBase, B::Percent,
     kProductMoc | kProductLineHoldState | kProductDisplay | kProductMocKeyAck},
    {0xA417, u"Stavo Dock S", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc},
    {0xA418, u"Stavo Dock S UC", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA419, u"Stavo Dock M", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc},
    {0xA41A, u"Stavo Dock M UC", u"Stavo", K::BluetoothBase, B::Percent, kProductMoc | kProductMocKeyAck},
    {0xA501, u"Vela 10", u"Vela", K::Speakerphone, B::None, kProductNoHeadsetTypeQuery | kProductMoc | kProductOwnMute},
    {0xA502, u"Vela 20", u"Vela", K::Speakerphone, B::LevelIndex,
     kProductNoHeadsetTypeQuery | kProductMoc | kProductOwnMute},
    {0xA503, u"Vela 40 UC", u"Vela", K::Speakerphone, B::LevelIndex,
     kProductNoHeadsetTypeQuery | kProductMoc | kProductOwnMute | kProductMocKeyAck},
};

// substr shortens the count to what is there, so a name shorter than the prefix simply compares
// unequal.
bool NameStartsWith(const ProductInfo& product, std::u16string_view prefix) {
  return product.modelName.substr(0, prefix.size()) == prefix;
}

// Matches whole words, bounded by blanks or the ends of the name. In "Corvin 300 UC" the word "UC"
// is found at 11, follows a blank and ends at the name's length 13, so it counts. A hyphen is no
// boundary: "C" is not a word of "Linkra U30-C".
bool NameHasWord(const ProductInfo& product, std::u16string_view word) {
  const std::u16string_view name = product.modelName;
  // The search resumes one character after a rejected hit, so a match inside a longer word does
  // not hide a proper one later in the name.
  for (std::size_t at = name.find(word); at != std::u16string_view::npos; at = name.find(word, at + 1)) {
    const bool startsWord = at == 0 || name[at - 1] == u' ';
    const std::size_t end = at + word.size();
    const bool endsWord = end == name.size() || name[end] == u' ';
    if (startsWord && endsWord) return true;
  }
  return false;
}

// DECT bases are a kind of their own and do not count here.
bool IsBase(const ProductInfo& product) {
  return product.kind == K::BluetoothAdapter || product.kind == K::BluetoothBase;
}

// The one place that defines what a set contains. ProductIds builds its lists from it and
// IsInProductSet asks it directly, so the two agree. A new set needs a case here and an entry in
// the list inside ProductIds; without the latter, ProductIds returns an empty list for it.
bool BelongsTo(ProductSet set, const ProductInfo& product) {
  switch (set) {
    case ProductSet::BluetoothHeadsets:
      return product.kind == K::BluetoothHeadset;
    case ProductSet::Bases:
      return IsBase(product);
    case ProductSet::TrayBlacklist:
      return product.has(kProductTrayBlacklisted);
    case ProductSet::AgentAudio:
      return product.has(kProductAgentAudio);
    case ProductSet::HeadsetTypeExclusion:
      return product.has(kProductNoHeadsetTypeQuery);
    case ProductSet::ModelMapFirstColumn:
      return product.has(kProductModelMapFirstColumn);
    case ProductSet::ModelMapSuffix:
      return product.has(kProductModelMapSuffix);
    // This set and the next go by battery family, not by model line. In the present table both
    // ways pick the same rows, but a new row with another battery family would drop out of the
    // set.
    case ProductSet::Jx9:
      return product.battery == B::Jx9;
    case ProductSet::Tarnok:
      return product.battery == B::Tarnok;
    case ProductSet::FixedUpdateDuration:
      return product.has(kProductFixedUpdateDuration);
    case ProductSet::HeadsetSelector:
      return product.has(kProductHeadsetSelector);
    // Unlike the Bases set, this takes the adapters but leaves out the Bluetooth bases, such as
    // the Stavo models.
    case ProductSet::TabView:
      return product.kind == K::BluetoothHeadset || product.kind == K::BluetoothAdapter;
  }
  // Reached only for a value that is none of the cases above. With no default label, compilers can
  // warn when a new enumerator is left out.
  return false;
}

// Walks the sorted catalogue, so the resulting ids are in ascending order whatever the order of
// the table rows.
std::vector<int> IdsWhere(const std::function<bool(const ProductInfo&)>& matches) {
  std::vector<int> ids;
  for (const ProductInfo& product : Products()) {
    if (matches(product)) ids.push_back(product.productId);
  }
  return ids;
}

// The predicate keeps a view, not a copy, so the text must outlive it. The callers here pass
// string literals, which do. The whole series name must be equal, not just its beginning.
std::function<bool(const ProductInfo&)> InSeries(std::u16string_view series) {
  return [series](const ProductInfo& product) { return product.series == series; };
}

std::function<bool(const ProductInfo&)> OfKind(ProductKind kind) {
  return [kind](const ProductInfo& product) { return product.kind == kind; };
}

// Picks a model together with its variants: "Halden K30" also matches "Halden K30-M", giving
// 0xA202 and 0xA203. The same caution about the lifetime of the text applies as for InSeries.
std::function<bool(const ProductInfo&)> NamedLike(std::u16string_view prefix) {
  return [prefix](const ProductInfo& product) { return NameStartsWith(product, prefix); };
}

std::function<bool(const ProductInfo&)> WithBattery(BatteryFamily battery) {
  return [battery](const ProductInfo& product) { return product.battery == battery; };
}

std::function<bool(const ProductInfo&)> Flagged(ProductFlag flag) {
  return [flag](const ProductInfo& product) { return product.has(flag); };
}

}  // namespace

// Returns the catalogue sorted by id, which the binary search in FindProduct depends on. The copy
// is made and sorted once, on the first call; C++ guarantees that this initialization is done by
// one thread while others wait. Rows may therefore be added to the table in any position.
const std::vector<ProductInfo>& Products() {
  static const std::vector<ProductInfo> products = [] {
    std::vector<ProductInfo> sorted(std::begin(kProductTable), std::end(kProductTable));
    std::stable_sort(sorted.begin(), sorted.end(), [](const ProductInfo& a, const ProductInfo& b) {
      return a.productId < b.productId;
    });
    return sorted;
  }();
  return products;
}

// Binary search by id. The result points into the static catalogue, so callers must not free it;
// nullptr means the id is unknown.
const ProductInfo* FindProduct(int productId) {
  const std::vector<ProductInfo>& products = Products();
  const auto found = std::lower_bound(
      products.begin(), products.end(), productId,
      [](const ProductInfo& product, int id) { return product.productId < id; });
  // lower_bound gives the first id that is not smaller, which need not be the one asked for. For
  // 0xA107 it stops at 0xA201, and the comparison turns that into nullptr; for an id above 0xA503
  // it returns end, which must be tested before it is dereferenced.
  if (found == products.end() || found->productId != productId) return nullptr;
  return &*found;
}

// The first call computes the lists for all the sets named below; later calls are only a map
// lookup. The lists are returned by reference and are in ascending order.
const std::vector<int>& ProductIds(ProductSet set) {
  static const std::map<ProductSet, std::vector<int>> sets = [] {
    std::map<ProductSet, std::vector<int>> all;
    for (ProductSet each :
         {ProductSet::BluetoothHeadsets, ProductSet::Bases, ProductSet::TrayBlacklist,
          ProductSet::AgentAudio, ProductSet::HeadsetTypeExclusion, ProductSet::ModelMapFirstColumn,
          ProductSet::ModelMapSuffix, ProductSet::Jx9, ProductSet::Tarnok,
          ProductSet::FixedUpdateDuration, ProductSet::HeadsetSelector, ProductSet::TabView}) {
      all[each] = IdsWhere([each](const ProductInfo& product) { return BelongsTo(each, product); });
    }
    return all;
  }();
  // Gives a set that is not in the map something to refer to, so the function can return a
  // reference in that case too.
  static const std::vector<int> none;
  const auto found = sets.find(set);
  return found == sets.end() ? none : found->second;
}

// Tests the one product directly and does not build the lists. An id that is not in the catalogue
// belongs to no set.
bool IsInProductSet(ProductSet set, int productId) {
  const ProductInfo* product = FindProduct(productId);
  return product != nullptr && BelongsTo(set, *product);
}

// Turns each named rule into the list of ids it matches, once, on the first call. The tests are
// not exclusive: 0xA30B, "Tarnok 60 ANC UC", is in the lists of isTarnok, isBluetoothHeadset,
// isAncDevice, isStereoHeadset, isUcDevice and isTarnok60, among others.
const std::vector<ModelTest>& ModelTests() {
  static const std::vector<ModelTest> tests = [] {
    const std::vector<std::pair<std::string, std::function<bool(const ProductInfo&)>>> rules{
        // Model lines.
        {"isCorvin", InSeries(u"Corvin")},
        {"isVela", InSeries(u"Vela")},
        {"isHalden", InSeries(u"Halden")},
        {"isTamsa", InSeries(u"Tamsa")},
        {"isTarnok", InSeries(u"Tarnok")},
        {"isJx9", InSeries(u"Jx9")},
        {"isLumo", InSeries(u"Lumo")},
        {"isSefra", InSeries(u"Sefra")},
        {"isArvel", InSeries(u"Arvel")},
        {"isPell", InSeries(u"Pell")},
        {"isLinkra", InSeries(u"Linkra")},
        {"isStavo", InSeries(u"Stavo")},
        {"isDovo", InSeries(u"Dovo")},
        {"isFenn", InSeries(u"Fenn")},
        {"isQuill", InSeries(u"Quill")},
        // Kinds of device.
        {"isUsbHeadset", OfKind(K::UsbHeadset)},
        {"isSpeakerphone", OfKind(K::Speakerphone)},
        {"isDectBase", OfKind(K::DectBase)},
        {"isBluetoothHeadset", OfKind(K::BluetoothHeadset)},
        {"isBluetoothAdapter", OfKind(K::BluetoothAdapter)},
        {"isBluetoothBase", OfKind(K::BluetoothBase)},
        // Features.
        {"isAncDevice", Flagged(kProductAnc)},
        {"isStereoHeadset", Flagged(kProductStereo)},
        {"isUcDevice", [](const ProductInfo& product) { return NameHasWord(product, u"UC"); }},
        {"isMVariant", Flagged(kProductModelMapSuffix)},
        {"isUsbCAdapter",
         [](const ProductInfo& product) {
           // The suffix is joined to the model number, so a whole-word test would miss it. This
           // finds 0xA407, 0xA408, 0xA40B and 0xA40C; the test on the kind keeps a "-C" in some
           // other product's name from counting.
           return product.kind == K::BluetoothAdapter &&
                  product.modelName.find(u"-C") != std::u16string_view::npos;
         }},
        {"isChargingDock", NamedLike(u"Stavo Dock")},
        // Battery views.
        {"isTalkTimeBattery", WithBattery(B::TalkTime)},
        {"isLevelBattery", WithBattery(B::LevelIndex)},
        {"isPercentBattery", WithBattery(B::Percent)},
        {"isFixedUpdateDuration", Flagged(kProductFixedUpdateDuration)},
        // Single models (with their variants).
        {"isTarnok60", NamedLike(u"Tarnok 60")},
        {"isSefra90", NamedLike(u"Sefra 90")},
        {"isArvel9", NamedLike(u"Arvel 9")},
        {"isVela40", NamedLike(u"Vela 40")},
        {"isHaldenK30", NamedLike(u"Halden K30")},
        {"isHaldenK50", NamedLike(u"Halden K50")},
    };
    std::vector<ModelTest> built;
    built.reserve(rules.size());
    // A rule that matches no product still gets an entry, with an empty list, so FindModelTest can
    // tell a known test without products from an unknown name.
    for (const auto& rule : rules) built.push_back({rule.first, IdsWhere(rule.second)});
    return built;
  }();
  return tests;
}

// Compares the full name, including case, and returns nullptr when there is no such test. The
// result points into the static list.
const ModelTest* FindModelTest(std::string_view path) {
  for (const ModelTest& test : ModelTests()) {
    if (test.path == path) return &test;
  }
  return nullptr;
}

// ---- firmware-update handlers ----

namespace {

// Chosen by component and not by product, which is why it stands apart from the table below.
constexpr std::string_view kTuningHandler = "AudioTuneDfu";

// Products no handler family names, by model line.
struct SeriesHandler {
  // Compared for equality with the series field of the product, so it must be spelled as in
  // kProductTable.
  std::u16string_view series;
  std::string_view library;
};

// Consulted after the id groups, so a line listed here may be only partly served by its entry. Of
// the Pell models, 0xA351 to 0xA354 are caught by the groups and just 0xA355 to 0xA357 get here;
// of the Stavo models, 0xA418 to 0xA41A do.
const SeriesHandler kSeriesHandlers[] = {
    {u"Dovo", "TiChipDfu"},        // audio processors
    {u"Vela", "TiChipDfu"},        // speakerphones
    {u"Halden", "MyrixDfu"},       // DECT bases
    {u"Pell", "BluetoothDfu"},     // the Pell headsets with the CSR Bluetooth chip
    {u"Stavo", "OverTheAirDfu"},   // docks that carry a Vesk headset, updated through them
};

}  // namespace

// Returns the name of the handler library for a product and component, or an empty view when the
// product is unknown or nothing fits. The first matching rule wins, so the order of the tests is
// part of the result. The views refer to string literals and stay valid.
std::string_view FirmwareHandlerLibrary(int productId, std::string_view component) {
  const ProductInfo* product = FindProduct(productId);
  if (product == nullptr) return {};
  // Comes before the product rules, so a known product without a firmware handler, such as the
  // Fenn adapters, still gets the tuning handler. The component is compared exactly; other
  // components do not influence the result.
  if (component == "tuning" || component == "tuningpackage") return kTuningHandler;
  // The handlers' own product-id groups first: ZanthDfu's families (whose Vesk family lies inside
  // the over-the-air handler's USB list) before that list.
  using G = ProductGroup;
  // 0xA338 is in both VeskFamily and VeskUsb and gets "ZanthDfu" because this loop runs first.
  // 0xA335 is only in VeskUsb, passes through and gets "OverTheAirDfu" further down. Moving the
  // VeskUsb test up would change the handler of each model in VeskFamily.
  for (G family : {G::ZanthFamily, G::EbrinFamily, G::TolanFamily, G::VeskFamily}) {
    if (IsInProductGroup(family, productId)) return "ZanthDfu";
  }
  // Covers 0xA411 to 0xA417. The later Stavo models are not in this group and are picked up by
  // their series at the end.
  if (IsInProductGroup(G::KeldorFamily, productId)) return "KeldorDfu";
  if (IsInProductGroup(G::ZylUsb, productId) || IsInProductGroup(G::ZylAdapters, productId)) return "OrvikDfu";
  if (IsInProductGroup(G::VeskUsb, productId)) return "OverTheAirDfu";
  if (IsInProductGroup(G::TiChipChecked, productId)) return "TiChipDfu";
  // The fallback by model line, for products that none of the groups above claimed.
  for (const SeriesHandler& rule : kSeriesHandlers) {
    if (product->series == rule.series) return rule.library;
  }
  // Reached by the Fenn and Quill products, whose series have no entry in the table.
  return {};
}

// ---- product-id groups ----

namespace {

using G = ProductGroup;

// Ranges of consecutive ids, inclusive.
std::vector<int> Ids(std::initializer_list<std::pair<int, int>> ranges) {
  // Both ends of a range are included: {0xA331, 0xA334} gives four ids, and a single id is written
  // with the same value twice. The ids are not checked against the catalogue.
  std::vector<int> ids;
  for (const auto& [first, last] : ranges) {
    for (int id = first; id <= last; ++id) ids.push_back(id);
  }
  // Puts the ids in ascending order even if the ranges are listed in another order. Overlapping
  // ranges would leave duplicates, as nothing removes them.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Concatenates the lists and sorts the result. Duplicates are kept, so the parts should not
// overlap; those joined below do not.
std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Builds all the groups on the first call and keeps them. The ids are written by hand, apart from
// the Bluetooth headsets in LyncNative, so a new product in the catalogue joins a group only when
// its range is extended here.
const std::map<ProductGroup, std::vector<int>>& GroupTable() {
  static const std::map<ProductGroup, std::vector<int>> table = [] {
    std::map<ProductGroup, std::vector<int>> groups;
    // Vesk: the Sefra and Arvel lines and the first Pell models.
    groups[G::VeskUsbGroupA] = Ids({{0xA331, 0xA334}});
    groups[G::VeskUsbGroupB] = Ids({{0xA335, 0xA337}});
    // Two ranges, because the ids between 0xA338 and 0xA341 are not assigned in the catalogue.
    groups[G::VeskUsbGroupC] = Ids({{0xA338, 0xA338}, {0xA341, 0xA341}});
    groups[G::VeskUsbGroupD] = Ids({{0xA342, 0xA346}});
    groups[G::VeskUsbSingles] = Ids({{0xA347, 0xA348}, {0xA351, 0xA354}});
    // The groups joined here must have been filled above. Reading a missing key with the map's
    // operator[] inserts an empty list and raises no error, so a wrong order would silently lose
    // ids.
    groups[G::VeskUsb] = Join({groups[G::VeskUsbGroupA], groups[G::VeskUsbGroupB], groups[G::VeskUsbGroupC],
                               groups[G::VeskUsbGroupD], groups[G::VeskUsbSingles]});
    // A part of VeskUsb: group B, group D and 0xA354 are left out. FirmwareHandlerLibrary relies
    // on this difference to send those models to "OverTheAirDfu" and the rest to "ZanthDfu".
    groups[G::VeskFamily] = Join({groups[G::VeskUsbGroupA], groups[G::VeskUsbGroupC], Ids({{0xA347, 0xA348}, {0xA351, 0xA353}})});
    // Zyl: the Tarnok and Lumo lines; its adapters are the last Linkra models.
    groups[G::ZylGroup1] = Ids({{0xA301, 0xA306}, {0xA308, 0xA30B}, {0xA328, 0xA328}});
    groups[G::ZylGroup2] = Ids({{0xA321, 0xA326}});
    groups[G::ZylSingles] = Ids({{0xA307, 0xA307}, {0xA327, 0xA327}});
    // Together the three parts cover all the Tarnok and Lumo ids of the catalogue, each once.
    groups[G::ZylUsb] = Join({groups[G::ZylGroup1], groups[G::ZylGroup2], groups[G::ZylSingles]});
    // Kept in the order written, not sorted as the other groups are. Code that uses this list must
    // not run a binary search on it.
    groups[G::ZylAdapters] = {0xA40B, 0xA409, 0xA40C, 0xA40A};
    // CSR HID families: Stavo docks and desks, the first Linkra adapters, the Tamsa bases, Jx9.
    groups[G::KeldorFamily] = Ids({{0xA411, 0xA417}});
    // The first eight Linkra models. The other four are in ZylAdapters, so no adapter is in both
    // groups and their handlers do not depend on the order of the tests.
    groups[G::ZanthFamily] = Ids({{0xA401, 0xA408}});
    groups[G::EbrinFamily] = Ids({{0xA211, 0xA214}});
    groups[G::TolanFamily] = Ids({{0xA311, 0xA312}});
    // TI chip: the Corvin line.
    groups[G::TiChipChecked] = Ids({{0xA101, 0xA106}});
    // Lync: native are the Bluetooth headsets and adapters and the two UC Corvins.
    groups[G::LyncGroupA] = Ids({{0xA105, 0xA106}});
    groups[G::LyncGroupB] = Ids({{0xA301, 0xA30B}});
    // The same ids as EbrinFamily, listed separately; a new Tamsa model has to be considered for
    // both.
    groups[G::LyncGroupC] = Ids({{0xA211, 0xA214}});
    groups[G::LyncGroupD] = Ids({{0xA311, 0xA312}});
    // Mixes two kinds of device: the Sefra and Arvel headsets and the Vela speakerphones. The Vela
    // ids are in this group but not in LyncNative.
    groups[G::LyncGroupE] = Ids({{0xA331, 0xA338}, {0xA341, 0xA348}, {0xA501, 0xA503}});
    // Stops at 0xA324. The remaining Lumo models, 0xA325 to 0xA328, are in LyncNative but in none
    // of the lettered groups.
    groups[G::LyncGroupF] = Ids({{0xA321, 0xA324}});
    // The headsets come from the catalogue by kind, so a new Bluetooth headset is added without a
    // change here. The Corvin and Linkra ids are fixed ranges and need an edit.
    groups[G::LyncNative] = Join({Ids({{0xA105, 0xA106}, {0xA401, 0xA40C}}), IdsWhere(OfKind(K::BluetoothHeadset))});
    // The four Corvin models that LyncGroupA leaves out.
    groups[G::Type2Headsets] = Ids({{0xA101, 0xA104}});
    return groups;
  }();
  return table;
}

}  // namespace

// A group without an entry gives an empty list and no error. The reference stays valid, as the
// table is static and is not changed after it is built.
const std::vector<int>& ProductGroupIds(ProductGroup group) {
  static const std::vector<int> none;
  const auto found = GroupTable().find(group);
  return found == GroupTable().end() ? none : found->second;
}

// Uses a linear search because ZylAdapters is not in ascending order. The catalogue is not
// consulted, so the answer depends on the group's ids alone.
bool IsInProductGroup(ProductGroup group, int productId) {
  const std::vector<int>& ids = ProductGroupIds(group);
  return std::find(ids.begin(), ids.end(), productId) != ids.end();
}

// Maps 0xA308 to 0xA30B onto 0xA301 to 0xA304 by keeping the distance from the start of the block:
// 0xA309 - 0xA308 + 0xA301 is 0xA302.
int ZylDfuProductIdFor(int productId) {
  // The last four models of the first Tarnok block update as the first four.
  if (productId >= 0xA308 && productId <= 0xA30B) return productId - 0xA308 + 0xA301;
  // 0 means that there is no substitute id. It is returned for 0xA307 and 0xA30C alike, so the
  // caller has to test for it before using the result as a product id.
  return 0;
}

}  // namespace Velmora
