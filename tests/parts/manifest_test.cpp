/*
 * Tests DeploymentManifest::deserialize and its nested readers on JSON input. Successful reads are
 * compared with one expected value, and failures are compared with their exact error texts. A
 * complete valid object is changed by two helpers that set or remove one member at a JSON pointer,
 * so each case differs from a valid manifest in one place only. The cases cover unknown members,
 * absent or null optional members, the positional array form, empty strings, and type and length
 * mismatches at each nesting level.
 */
#include "parts/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::parts::manifest {
namespace {

using nlohmann::json;

// The valid manifest every case starts from. Each of its values appears again in
// expected_complete, in the same member order.
const json complete = json::parse(R"({
  "deviceName": "Line 3", "buildId": "b-42",
  "registry": {"host": "registry.example", "username": "u", "password": "p"},
  "program": {"id": "prog", "name": "Program", "bundleUrl": "https://bundles/prog.zip", "imageName": "img:1"},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://localhost:8080", "appIcon": "i.png"}
})");

// The aggregate order follows the struct members: device name, build id, registry, program,
// accessibility.
const DeploymentManifest expected_complete{"Line 3",
                                           "b-42",
                                           {"registry.example", "u", "p"},
                                           {"prog", "Program", "https://bundles/prog.zip", "img:1"},
                                           {true, "http://localhost:8080", "i.png"}};

// Returns a changed copy and leaves base as it is. operator[] with a pointer on a non-const json
// creates missing members, so the pointer may also name a new member.
json with(const json& base, const json::json_pointer& where, const json& value) {
  json out = base;
  out[where] = value;
  return out;
}

json without(const json& base, const json::json_pointer& where) {
  json out = base;
  // parent_pointer and back split "/a/b" into "/a" and "b", so the key is erased from its parent
  // object.
  out[where.parent_pointer()].erase(where.back());
  return out;
}

TEST(DeploymentManifest, ReadsTheObjectAndIgnoresUnknownMembers) {
  json extra = complete;
  // Unknown members at the top level and inside program must be ignored. "DeviceName" with a
  // capital D is unknown too, because names match exactly and the real deviceName still reads.
  extra["extra"] = {{"nested", {1, 2, {{"deep", nullptr}}}}};
  extra["program"]["unknown"] = 5;
  extra["DeviceName"] = 1;
  const auto read = DeploymentManifest::deserialize(extra);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, expected_complete);
}

TEST(DeploymentManifest, OptionalMembersMayBeAbsentOrNull) {
  // The first form leaves the optional members out and the second sets them to null. Both must
  // read as nullopt.
  for (const json& accessibility :
       {json{{"isVisibleOnDeviceAppScreen", true}},
        json{{"isVisibleOnDeviceAppScreen", true}, {"deviceScreenAppUrl", nullptr}, {"appIcon", nullptr}}}) {
    SCOPED_TRACE(accessibility.dump());
    const auto read = DeploymentManifest::deserialize(with(complete, "/accessibility"_json_pointer, accessibility));
    EXPECT_TRUE(read) << read.error().text();
    // The test goes on to the next form instead of stopping, so a failure in the first form does
    // not hide the second.
    if (!read) continue;
    EXPECT_EQ(read->accessibility, (DeploymentManifestAccessibility{true, std::nullopt, std::nullopt}));
  }
}

TEST(DeploymentManifest, ArrayFormReadsLikeTheObject) {
  // Elements follow the object's member order, and the nested structs are arrays in the same
  // order.
  const json array = json::array({"Line 3", "b-42", {"registry.example", "u", "p"},
                                  {"prog", "Program", "https://bundles/prog.zip", "img:1"},
                                  {true, "http://localhost:8080", "i.png"}});
  const auto read = DeploymentManifest::deserialize(array);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, expected_complete);

  // Object and array forms mix across levels; optional members need their element in the array form.
  const auto mixed = DeploymentManifest::deserialize(with(complete, "/accessibility"_json_pointer, {false, nullptr, nullptr}));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->accessibility, (DeploymentManifestAccessibility{false, std::nullopt, std::nullopt}));
}

TEST(DeploymentManifest, EmptyStringsAreAccepted) {
  const json empty = json::parse(R"({"deviceName":"","buildId":"","registry":{"host":"","username":"","password":""},
    "program":{"id":"","name":"","bundleUrl":"","imageName":""},
    "accessibility":{"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":"","appIcon":""}})");
  const auto read = DeploymentManifest::deserialize(empty);
  ASSERT_TRUE(read) << read.error().text();
  // An empty icon string stays a present value rather than becoming nullopt.
  EXPECT_EQ(read->accessibility.app_icon, "");
}

TEST(DeploymentManifest, FailuresCarryTheirFixedTexts) {
  // A valid array with five elements. four drops the last element and six adds one more.
  const json array = json::array({"Line 3", "b-42", {"h", "u", "p"}, {"i", "n", "b", "m"}, {false, nullptr, nullptr}});
  json four = array;
  // erase(4) removes the element at index 4, which is the accessibility array.
  four.erase(4);
  json six = array;
  six.push_back(1);
  struct Case {
    const char* what;
    json value;
    std::string text;
  };
  // Each text is compared whole, so any change in wording fails its case. A short array names the
  // expected element count, but a long one only says "fewer elements".
  const Case cases[] = {
      {"null data", nullptr, "invalid type: null, expected struct DeploymentManifest"},
      {"a string", "x", R"(invalid type: string "x", expected struct DeploymentManifest)"},
      {"a number", 5, "invalid type: integer `5`, expected struct DeploymentManifest"},
      {"visible as text", with(complete, "/accessibility/isVisibleOnDeviceAppScreen"_json_pointer, "true"),
       R"(invalid type: string "true", expected a boolean)"},
      {"visible missing", without(complete, "/accessibility/isVisibleOnDeviceAppScreen"_json_pointer),
       "missing field `isVisibleOnDeviceAppScreen`"},
      {"device name in other case", [] {
         // The lower-case key does not count as deviceName, so the member is reported missing.
         json v = without(complete, "/deviceName"_json_pointer);
         v["devicename"] = "x";
         return v;
       }(),
       "missing field `deviceName`"},
      {"no build id and no program", without(without(complete, "/buildId"_json_pointer), "/program"_json_pointer),
       "missing field `buildId`"},
      {"numeric id", with(complete, "/program/id"_json_pointer, 17), "invalid type: integer `17`, expected a string"},
      {"float password", with(complete, "/registry/password"_json_pointer, 1.5),
       "invalid type: floating point `1.5`, expected a string"},
      {"registry as text", with(complete, "/registry"_json_pointer, "r"),
       R"(invalid type: string "r", expected struct DeploymentManifestRegistry)"},
      {"program as boolean", with(complete, "/program"_json_pointer, false),
       "invalid type: boolean `false`, expected struct DeploymentManifestProgram"},
      {"icon as map", with(complete, "/accessibility/appIcon"_json_pointer, json::object()),
       "invalid type: map, expected a string"},
      {"url as sequence", with(complete, "/accessibility/deviceScreenAppUrl"_json_pointer, json::array()),
       "invalid type: sequence, expected a string"},
      {"four elements", four, "invalid length 4, expected struct DeploymentManifest with 5 elements"},
      {"six elements", six, "invalid length 6, expected fewer elements in array"},
      {"short registry array", with(complete, "/registry"_json_pointer, {"h", "u"}),
       "invalid length 2, expected struct DeploymentManifestRegistry with 3 elements"},
      {"short accessibility array", with(complete, "/accessibility"_json_pointer, {true}),
       "invalid length 1, expected struct DeploymentManifestAccessibility with 3 elements"},
      {"long program array", with(complete, "/program"_json_pointer, {"i", "n", "b", "m", "x"}),
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = DeploymentManifest::deserialize(c.value);
    EXPECT_FALSE(read);
    if (read) continue;
    EXPECT_EQ(read.error().text(), c.text);
  }
}

TEST(DeploymentManifest, NestedReadersStandAlone) {
  const auto registry = DeploymentManifestRegistry::deserialize(complete["registry"]);
  ASSERT_TRUE(registry);
  EXPECT_EQ(*registry, expected_complete.registry);
  // An empty object fails on the first member, id.
  EXPECT_EQ(DeploymentManifestProgram::deserialize(json::object()).error().text(), "missing field `id`");
  EXPECT_EQ(DeploymentManifestAccessibility::deserialize(nullptr).error().text(),
            "invalid type: null, expected struct DeploymentManifestAccessibility");
}

}  // namespace
}  // namespace velmora::parts::manifest
