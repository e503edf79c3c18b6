/*
 * Checks the product table and the lists derived from it: sets, groups, model tests and the choice
 * of firmware library. These lists are kept apart but describe the same products, so the tests
 * mostly compare them with each other: ids must exist in the table, parts must add up to their
 * whole, and groups that must not overlap are compared in pairs. The helpers turn id lists into
 * std::set for this, which hides duplicates, so sizes are also checked on the lists themselves. A
 * change to the products often means changing the counts written here.
 */
#include "foundation/DeviceSettings.h"
#include "foundation/Products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// Written out by hand because C++ cannot list the values of an enum; a new set is covered by the
// loop over this list only once it is added here.
const std::vector<ProductSet> kAllSets{
    ProductSet::BluetoothHeadsets,   ProductSet::Bases,          ProductSet::TrayBlacklist,
    ProductSet::AgentAudio,          ProductSet::HeadsetTypeExclusion, ProductSet::ModelMapFirstColumn,
    ProductSet::ModelMapSuffix,      ProductSet::Jx9,            ProductSet::Tarnok,
    ProductSet::FixedUpdateDuration, ProductSet::HeadsetSelector, ProductSet::TabView};

std::set<int> Ids(ProductSet set) {
  const std::vector<int>& ids = ProductIds(set);
  return std::set<int>(ids.begin(), ids.end());
}

// An empty set counts as disjoint from anything, so the tests check separately that sets are not
// empty or have their size.
bool Disjoint(const std::set<int>& a, const std::set<int>& b) {
  return std::none_of(a.begin(), a.end(), [&b](int id) { return b.count(id) != 0; });
}

TEST(ProductTable, IdsAndModelNamesAreUnique) {
  const auto& products = Products();
  ASSERT_FALSE(products.empty());
  std::set<std::u16string_view> names;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const ProductInfo& product = products[i];
    // The strict comparison with the predecessor proves order and uniqueness in one step; the
    // first product has no predecessor.
    if (i > 0) {
      EXPECT_LT(products[i - 1].productId, product.productId) << "duplicate or unsorted id";
    }
    EXPECT_GT(product.productId, 0);
    // USB product ids have 16 bits, so 0xFFFF is the upper limit.
    EXPECT_LE(product.productId, 0xFFFF);
    EXPECT_FALSE(product.series.empty());
    EXPECT_TRUE(names.insert(product.modelName).second) << "model name used twice";
    // Compares addresses: the lookup must return the entry of the table itself, not a copy.
    EXPECT_EQ(FindProduct(product.productId), &product);
  }
  // If ids were cut to 16 bits, -1 would turn into 0xFFFF and 0x10000 into 0; they have to be
  // refused at full width.
  for (int unknown : {-1, 0, 0x10000, 0xA100, 0xFFFF}) EXPECT_EQ(FindProduct(unknown), nullptr) << unknown;
}

TEST(ProductTable, EverySetHasItsSizeAndOnlyKnownIds) {
  const std::map<ProductSet, std::size_t> sizes{
      {ProductSet::BluetoothHeadsets, 44}, {ProductSet::Bases, 22},          {ProductSet::TrayBlacklist, 6},
      {ProductSet::AgentAudio, 2},         {ProductSet::HeadsetTypeExclusion, 9},
      {ProductSet::ModelMapFirstColumn, 2}, {ProductSet::ModelMapSuffix, 2}, {ProductSet::Jx9, 2},
      {ProductSet::Tarnok, 11},            {ProductSet::FixedUpdateDuration, 6}};
  for (ProductSet set : kAllSets) {
    const std::vector<int>& ids = ProductIds(set);
    EXPECT_FALSE(ids.empty()) << static_cast<int>(set);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (int id : ids) {
      EXPECT_NE(FindProduct(id), nullptr) << id;
      // The membership test and the list are two ways to ask the same question and must agree.
      EXPECT_TRUE(IsInProductSet(set, id)) << id;
    }
    // HeadsetSelector and TabView have no entry in sizes, so for them only order, known ids and
    // not being empty are checked.
    const auto expected = sizes.find(set);
    if (expected != sizes.end()) {
      EXPECT_EQ(ids.size(), expected->second) << static_cast<int>(set);
    }
    EXPECT_FALSE(IsInProductSet(set, -1));
    EXPECT_FALSE(IsInProductSet(set, 0x10000));
  }
}

TEST(ProductTable, SetsAgreeWithEachOther) {
  const auto bluetooth = Ids(ProductSet::BluetoothHeadsets);
  const auto bases = Ids(ProductSet::Bases);
  const auto blacklist = Ids(ProductSet::TrayBlacklist);
  const auto exclusion = Ids(ProductSet::HeadsetTypeExclusion);
  const auto firstColumn = Ids(ProductSet::ModelMapFirstColumn);
  const auto suffix = Ids(ProductSet::ModelMapSuffix);

  EXPECT_TRUE(Disjoint(bluetooth, bases));
  EXPECT_TRUE(Disjoint(blacklist, Ids(ProductSet::AgentAudio)));
  for (int id : bases) EXPECT_EQ(FindProduct(id)->battery, BatteryFamily::Percent) << id;
  // A headset connected through a base can get the step text, so the step devices are headsets.
  for (int id : Ids(ProductSet::Tarnok)) EXPECT_EQ(bluetooth.count(id), 1u) << id;
  EXPECT_TRUE(Disjoint(Ids(ProductSet::Jx9), bases));

  // The tray names a headset by its type only for products it asks for one: the model-map bases
  // must be in none of the sets that skip the question.
  std::vector<int> both;
  // set_intersection needs both ranges sorted, which std::set guarantees.
  std::set_intersection(firstColumn.begin(), firstColumn.end(), suffix.begin(), suffix.end(),
                        std::back_inserter(both));
  // Both sets hold two ids and share one, so the union built below has 2 + 2 - 1 = 3 bases.
  EXPECT_EQ(both.size(), 1u);
  std::set<int> modelMap(firstColumn);
  modelMap.insert(suffix.begin(), suffix.end());
  for (int id : modelMap) {
    EXPECT_EQ(FindProduct(id)->kind, ProductKind::DectBase) << id;
    // Each count is 0 or 1, so a sum of 0 means that the base is in none of the three sets.
    EXPECT_EQ(bases.count(id) + bluetooth.count(id) + exclusion.count(id), 0u) << id;
  }
  for (int id : suffix) {
    const std::u16string_view name = FindProduct(id)->modelName;
    // Needs a name of at least two characters: with fewer, the subtraction would wrap and substr
    // would throw.
    EXPECT_EQ(name.substr(name.size() - 2), u"-M") << id;
  }

  // Fixed durations: two of one model line, four of another.
  std::map<std::u16string_view, int> perSeries;
  // A series seen for the first time starts at 0 in the map, so the result is the number of
  // products per series.
  for (int id : Ids(ProductSet::FixedUpdateDuration)) ++perSeries[FindProduct(id)->series];
  // A multiset keeps equal counts apart and leaves out which series has which, so only the split
  // of the six ids into 2 and 4 is fixed.
  std::multiset<int> counts;
  for (const auto& entry : perSeries) counts.insert(entry.second);
  EXPECT_EQ(counts, (std::multiset<int>{2, 4}));
}

TEST(ProductTable, DectBasesNameTheirHeadsetsFromTheModelMap) {
  // Every DECT base is asked for its headset type; the map answers for each type code with a
  // first-column name that carries the bases' model number ("K30"), which the second column and
  // the bases that name by it leave out.
  const auto hasModelNumber = [](std::u16string_view name) {
    // Looks at each K in turn, since an earlier one may belong to an ordinary word.
    for (std::size_t at = name.find(u'K'); at != std::u16string_view::npos; at = name.find(u'K', at + 1)) {
      // The K must begin a word and be followed by a digit: "K30" and "Pro K30" pass, "Kit" and
      // "XK30" do not. The tests for position 0 and for the end come first so that neither
      // neighbour is read outside the name.
      if ((at == 0 || name[at - 1] == u' ') && at + 1 < name.size() && name[at + 1] >= u'0' && name[at + 1] <= u'9') {
        return true;
      }
    }
    return false;
  };
  for (const auto& [code, names] : HeadsetTypeModelNames()) {
    // The two names of a pair are opposites here: the first has to carry the number and the second
    // must not.
    EXPECT_TRUE(hasModelNumber(names.first)) << code;
    EXPECT_FALSE(hasModelNumber(names.second)) << code;
  }
  for (int id : Ids(ProductSet::ModelMapFirstColumn)) {
    EXPECT_TRUE(hasModelNumber(FindProduct(id)->modelName)) << id;
  }
}

TEST(ModelTests, NameKnownProductsOnce) {
  const auto& tests = ModelTests();
  EXPECT_EQ(tests.size(), 37u);
  std::set<std::string> paths;
  for (const ModelTest& test : tests) {
    EXPECT_TRUE(paths.insert(test.path).second) << test.path;
    EXPECT_FALSE(test.productIds.empty()) << test.path;
    // The order matters for the comparisons with ProductIds below, which compare element by
    // element.
    EXPECT_TRUE(std::is_sorted(test.productIds.begin(), test.productIds.end())) << test.path;
    for (int id : test.productIds) EXPECT_NE(FindProduct(id), nullptr) << test.path;
    EXPECT_EQ(FindModelTest(test.path), &test);
  }
  // Fatal, because the next line uses the pointer.
  ASSERT_NE(FindModelTest("isTarnok"), nullptr);
  EXPECT_EQ(FindModelTest("isTarnok")->productIds, ProductIds(ProductSet::Tarnok));
  EXPECT_EQ(FindModelTest("isJx9")->productIds, ProductIds(ProductSet::Jx9));
  EXPECT_EQ(FindModelTest("isTarnok60")->productIds.size(), 4u);
  // The expected number is counted from the table: names that end in " UC", with the length
  // checked first so that the subtraction cannot wrap. A new product with such a name therefore
  // has to be entered in the model test too.
  EXPECT_EQ(FindModelTest("isUcDevice")->productIds.size(),
            static_cast<std::size_t>(std::count_if(Products().begin(), Products().end(), [](const ProductInfo& p) {
              return p.modelName.size() >= 3 && p.modelName.substr(p.modelName.size() - 3) == u" UC";
            })));
  // Paths are compared with regard to case, and an empty path names no test.
  EXPECT_EQ(FindModelTest("istarnok"), nullptr);
  EXPECT_EQ(FindModelTest(""), nullptr);
}

TEST(FirmwareHandlers, EachUpdatableProductHasOneLibraryAndTuningHasItsOwn) {
  for (const ProductInfo& product : Products()) {
    SCOPED_TRACE(product.productId);
    // The library for "usb" serves as the reference; the other components below, except tuning,
    // must lead to the same one, or to none when the product takes no firmware.
    const std::string_view library = FirmwareHandlerLibrary(product.productId, "usb");
    // Recording adapters and amplifiers take no firmware.
    const bool updatable = product.kind != ProductKind::RecordingAdapter && product.kind != ProductKind::Amplifier;
    EXPECT_EQ(!library.empty(), updatable);
    for (std::string_view component : {"base", "headset", "lang", "setid", "remote"}) {
      EXPECT_EQ(FirmwareHandlerLibrary(product.productId, component), library) << component;
    }
    // Tuning has the same library for each product, even for the kinds that take no firmware.
    EXPECT_EQ(FirmwareHandlerLibrary(product.productId, "tuning"), "AudioTuneDfu");
  }
  EXPECT_EQ(FirmwareHandlerLibrary(0xA100, "usb"), "");  // not a product
  // Being a known product is still a condition: an unknown id gets no library for tuning either.
  EXPECT_EQ(FirmwareHandlerLibrary(0xA100, "tuning"), "");
  EXPECT_EQ(FirmwareHandlerLibrary(kDfuModeProductId, "usb"), "");
}

// The manager's choice of library and the handlers' own product-id groups agree: a handler is
// given only products it updates, and every product a group names goes to the group's handler.
TEST(FirmwareHandlers, TheLibraryOfEachProductAgreesWithTheHandlersGroups) {
  using G = ProductGroup;
  // Collects the products by library for the checks after the main loop; products without a
  // library are left out.
  std::map<std::string_view, std::set<int>> byLibrary;
  for (const ProductInfo& product : Products()) {
    const std::string_view library = FirmwareHandlerLibrary(product.productId, "usb");
    if (!library.empty()) byLibrary[library].insert(product.productId);
  }
  // True when the id is in at least one of the groups.
  const auto in = [](std::initializer_list<G> groups, int id) {
    for (G group : groups) {
      if (IsInProductGroup(group, id)) return true;
    }
    return false;
  };
  for (const ProductInfo& product : Products()) {
    const int id = product.productId;
    SCOPED_TRACE(id);
    const std::string_view library = FirmwareHandlerLibrary(id, "usb");
    // ZanthDfu makes a handler only for its four families; KeldorDfu accepts only its own.
    EXPECT_EQ(library == "ZanthDfu", in({G::ZanthFamily, G::EbrinFamily, G::TolanFamily, G::VeskFamily}, id));
    // Comparing two truth values checks both directions: no product of the family goes elsewhere,
    // and no outsider gets this library.
    EXPECT_EQ(library == "KeldorDfu", in({G::KeldorFamily}, id));
    // The Orvik handler: its headsets over USB and its adapters.
    EXPECT_EQ(library == "OrvikDfu", in({G::ZylUsb, G::ZylAdapters}, id));
    // The over-the-air handler: its USB list outside the Vesk family, and bases or adapters it
    // reaches the headset through; nothing else.
    if (in({G::VeskUsb}, id) && !in({G::VeskFamily}, id)) {
      // The USB list includes the whole Vesk family, but that family belongs to ZanthDfu by the
      // check above, so only the rest is expected here.
      EXPECT_EQ(library, "OverTheAirDfu");
    }
    // The reverse direction: a product of this library outside the USB list must be an adapter or
    // a base.
    if (library == "OverTheAirDfu" && !in({G::VeskUsb}, id)) {
      EXPECT_TRUE(product.kind == ProductKind::BluetoothAdapter || product.kind == ProductKind::BluetoothBase);
    }
    // Holds in one direction only: TiChipDfu may also serve products that are not in this group.
    if (in({G::TiChipChecked}, id)) {
      EXPECT_EQ(library, "TiChipDfu");
    }
    // Also one direction only: this library gets nothing but Bluetooth headsets, while such
    // headsets may have another library.
    if (library == "BluetoothDfu") {
      EXPECT_EQ(product.kind, ProductKind::BluetoothHeadset);
    }
  }
  // Every handler library updates some product.
  for (std::string_view library : {"TiChipDfu", "ZanthDfu", "KeldorDfu", "MyrixDfu", "OrvikDfu", "OverTheAirDfu",
                                   "BluetoothDfu"}) {
    // The index operator adds an empty set for a library that no product uses, so its absence
    // shows as a failure here.
    EXPECT_FALSE(byLibrary[library].empty()) << library;
  }
  // Over USB the over-the-air handler has groups B and D and one single product of its list.
  std::set<int> overTheAirUsb;
  for (int id : byLibrary["OverTheAirDfu"]) {
    if (in({G::VeskUsb}, id)) overTheAirUsb.insert(id);
  }
  // The family lies within the USB list, so the sizes can be subtracted: 20 - 11 = 9, which is the
  // 3 of group B, the 5 of group D and one single.
  EXPECT_EQ(overTheAirUsb.size(), ProductGroupIds(G::VeskUsb).size() - ProductGroupIds(G::VeskFamily).size());
}

std::set<int> Group(ProductGroup group) {
  const std::vector<int>& ids = ProductGroupIds(group);
  return std::set<int>(ids.begin(), ids.end());
}

// An id found in several groups is kept once, so a union says nothing about overlap; the tests
// check that separately.
std::set<int> Union(std::initializer_list<ProductGroup> groups) {
  std::set<int> all;
  for (ProductGroup group : groups) {
    const auto ids = Group(group);
    all.insert(ids.begin(), ids.end());
  }
  return all;
}

// std::includes needs sorted ranges, which std::set provides. An empty inner set is within any
// other.
bool Within(const std::set<int>& inner, const std::set<int>& outer) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

TEST(ProductGroups, EachGroupHasItsSizeAndOnlyKnownProducts) {
  using G = ProductGroup;
  // The sizes are tied together: the Vesk parts make 4 + 3 + 2 + 5 + 6 = 20, the Zyl parts 11 + 6
  // + 2 = 19, the sizes of their USB lists.
  const std::map<ProductGroup, std::size_t> sizes{
      {G::VeskUsb, 20},      {G::VeskUsbGroupA, 4}, {G::VeskUsbGroupB, 3}, {G::VeskUsbGroupC, 2},
      {G::VeskUsbGroupD, 5}, {G::VeskUsbSingles, 6}, {G::ZylUsb, 19},     {G::ZylGroup1, 11},
      {G::ZylGroup2, 6},     {G::ZylSingles, 2},    {G::ZylAdapters, 4},  {G::KeldorFamily, 7},
      {G::ZanthFamily, 8},   {G::EbrinFamily, 4},   {G::TolanFamily, 2},  {G::VeskFamily, 11},
      {G::TiChipChecked, 6}, {G::LyncGroupA, 2},    {G::LyncGroupB, 11},  {G::LyncGroupC, 4},
      {G::LyncGroupD, 2},    {G::LyncGroupE, 19},   {G::LyncGroupF, 4},   {G::LyncNative, 58},
      {G::Type2Headsets, 4}};
  for (const auto& [group, size] : sizes) {
    SCOPED_TRACE(static_cast<int>(group));
    const std::vector<int>& ids = ProductGroupIds(group);
    EXPECT_EQ(ids.size(), size);
    EXPECT_EQ(Group(group).size(), size);  // no id twice
    // The adapters are exempt from the order check, so code using this list must not search it as
    // if it were sorted.
    if (group != G::ZylAdapters) {
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    }
    for (int id : ids) {
      EXPECT_NE(FindProduct(id), nullptr) << std::hex << id;
      EXPECT_TRUE(IsInProductGroup(group, id));
    }
    // Neither 0 nor the DFU mode id may be in a group; the latter is no product of the table
    // either.
    EXPECT_FALSE(IsInProductGroup(group, 0));
    EXPECT_FALSE(IsInProductGroup(group, kDfuModeProductId));
  }
}

TEST(ProductGroups, OverlapsAreThoseTheHandlersAndPlugInsRelyOn) {
  using G = ProductGroup;
  // The over-the-air groups split the USB list; the Vesk HID family is groups A and C and five
  // of the singles.
  const std::vector<G> veskParts{G::VeskUsbGroupA, G::VeskUsbGroupB, G::VeskUsbGroupC, G::VeskUsbGroupD,
                                 G::VeskUsbSingles};
  // Equal to the whole list and, by the loop below, without overlap: together this means that each
  // USB product is in exactly one part.
  EXPECT_EQ(Union({G::VeskUsbGroupA, G::VeskUsbGroupB, G::VeskUsbGroupC, G::VeskUsbGroupD, G::VeskUsbSingles}),
            Group(G::VeskUsb));
  for (std::size_t i = 0; i < veskParts.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a group with itself.
    for (std::size_t j = i + 1; j < veskParts.size(); ++j) EXPECT_TRUE(Disjoint(Group(veskParts[i]), Group(veskParts[j])));
  }
  EXPECT_TRUE(Within(Union({G::VeskUsbGroupA, G::VeskUsbGroupC}), Group(G::VeskFamily)));
  EXPECT_TRUE(Within(Group(G::VeskFamily), Group(G::VeskUsb)));
  std::set<int> singlesInFamily;
  for (int id : Group(G::VeskUsbSingles)) {
    if (IsInProductGroup(G::VeskFamily, id)) singlesInFamily.insert(id);
  }
  // With groups A and C this makes 4 + 2 + 5 = 11, the full size of the family. The sixth single
  // is the one that the over-the-air library updates.
  EXPECT_EQ(singlesInFamily.size(), 5u);
  EXPECT_TRUE(Disjoint(Group(G::VeskFamily), Union({G::VeskUsbGroupB, G::VeskUsbGroupD})));

  // Zyl: the three parts split the USB list; the adapters and the headset behind them.
  EXPECT_EQ(Union({G::ZylGroup1, G::ZylGroup2, G::ZylSingles}), Group(G::ZylUsb));
  // Together with the union above, these three checks make the parts a true division of the Zyl
  // USB list.
  EXPECT_TRUE(Disjoint(Group(G::ZylGroup1), Group(G::ZylGroup2)));
  EXPECT_TRUE(Disjoint(Group(G::ZylGroup1), Group(G::ZylSingles)));
  EXPECT_TRUE(Disjoint(Group(G::ZylGroup2), Group(G::ZylSingles)));
  EXPECT_TRUE(Disjoint(Group(G::ZylUsb), Group(G::ZylAdapters)));
  EXPECT_TRUE(Disjoint(Group(G::ZylUsb), Group(G::VeskUsb)));
  EXPECT_TRUE(IsInProductGroup(G::ZylGroup1, kZylAdapterHeadsetProductId));
  for (int id : Group(G::ZylAdapters)) EXPECT_EQ(FindProduct(id)->kind, ProductKind::BluetoothAdapter);
  // Counts the products for which ZylDfuProductIdFor gives another id; 0 means that there is none.
  int mapped = 0;
  for (const ProductInfo& product : Products()) {
    const int target = ZylDfuProductIdFor(product.productId);
    if (target == 0) continue;
    ++mapped;
    EXPECT_TRUE(IsInProductGroup(G::ZylGroup1, product.productId));
    EXPECT_TRUE(IsInProductGroup(G::ZylGroup1, target));
    EXPECT_NE(target, product.productId);
    // A target has no target of its own, so one lookup is enough and no chain or circle can arise.
    EXPECT_EQ(ZylDfuProductIdFor(target), 0);
  }
  EXPECT_EQ(mapped, 4);

  // The CSR HID families share no product, with each other or with the Zyl headsets.
  const std::vector<G> families{G::KeldorFamily, G::ZanthFamily, G::EbrinFamily, G::TolanFamily, G::VeskFamily};
  // Each family is compared with the Zyl list and with the families after it, which covers each
  // pair once.
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_TRUE(Disjoint(Group(families[i]), Group(G::ZylUsb)));
    for (std::size_t j = i + 1; j < families.size(); ++j) EXPECT_TRUE(Disjoint(Group(families[i]), Group(families[j])));
  }
  EXPECT_TRUE(IsInProductGroup(G::TiChipChecked, kTiChipUsageCheckProductId));

  // Lync: A..E apart; A and F inside the native devices.
  const std::vector<G> lync{G::LyncGroupA, G::LyncGroupB, G::LyncGroupC, G::LyncGroupD, G::LyncGroupE};
  // LyncGroupF is not in this list; it is checked only for lying within the native devices, so an
  // overlap with the other groups would not fail here.
  for (std::size_t i = 0; i < lync.size(); ++i) {
    for (std::size_t j = i + 1; j < lync.size(); ++j) EXPECT_TRUE(Disjoint(Group(lync[i]), Group(lync[j])));
  }
  EXPECT_TRUE(Within(Group(G::LyncGroupA), Group(G::LyncNative)));
  EXPECT_TRUE(Within(Group(G::LyncGroupF), Group(G::LyncNative)));
  EXPECT_NE(FindProduct(kMuteGuardProductId), nullptr);
  // The DFU mode id has no table entry, so a lookup with it gives null and the result must be
  // checked before use.
  EXPECT_EQ(FindProduct(kDfuModeProductId), nullptr);
  EXPECT_NE(PARTNER_USB_VENDOR_ID, VLM_USB_VENDOR_ID);
}

}  // namespace
}  // namespace Velmora
