// A firmware campaign's rules, as every front end applies them: the words the user gives, the
// refusal of a mixed fleet, the tally and the targets to try again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleet/firmware_campaign.h"

namespace kvr::fleet {
namespace {

// The defaults give a case with no version and any_model false, so each row of the table below
// spells out just the words it is about.
CampaignWords Words(std::vector<std::string> models, std::optional<std::string> version = {},
                    bool any_model = false) {
  CampaignWords w;
  w.for_models = std::move(models);
  w.version = std::move(version);
  w.any_model = any_model;
  return w;
}

// Each case feeds the raw words to ReadCampaignWords and compares the error text, then the parsed
// options. Kept apart from the error cases are the spellings that must agree: "kvr-m410", decimal
// "176" and hexadecimal "B0" all mean 0xB0 and leave one entry, and "V02.01" reads as the pair 2,
// 1 just as "2.1" does.
TEST(FirmwareCampaign, ReadsWhatTheUserSaysTheImageIs) {
  using Version = std::optional<std::pair<uint8_t, uint8_t>>;
  struct Case {
    CampaignWords words;
    std::vector<uint8_t> models;
    Version version;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {Words({}), {}, std::nullopt, ""},
      {Words({"kVR-M410", "0xB2"}, "2.1"), {0xB0, 0xB2}, Version{{2, 1}}, ""},
      {Words({"kvr-m410", "176", "B0"}, "V02.01"), {0xB0}, Version{{2, 1}}, ""},
      {Words({"kVR-M999"}), {}, std::nullopt, "--for-models: \"kVR-M999\" names no model"},
      {Words({}, "2"), {}, std::nullopt, "--version: expected MAJOR.MINOR, e.g. 2.1 (got \"2\")"},
      {Words({}, "2.300"),
       {},
       std::nullopt,
       "--version: expected MAJOR.MINOR, e.g. 2.1 (got \"2.300\")"},
      {Words({"kVR-M410"}, std::nullopt, true),
       {},
       std::nullopt,
       "--any-model and --for-models exclude each other"},
  };
  for (const Case& c : cases) {
    FirmwareOptions options;
    const auto error = ReadCampaignWords(c.words, options);
    EXPECT_EQ(error.value_or(""), c.error);
    // After a refusal the options are not looked at, so the test makes no promise about what a
    // failed read leaves in them.
    if (!c.error.empty()) continue;
    EXPECT_EQ(options.for_models, c.models);
    EXPECT_EQ(options.version, c.version);
  }
}

// With 0xB0 three times and 0xB2 once the refusal must count both models. It goes away when the
// last argument is true, when one model or none is present, or when for_models is filled.
TEST(FirmwareCampaign, SeveralModelsNeedTheUsersWord) {
  const ModelCounts mixed = {{0xB0, 3}, {0xB2, 1}};
  FirmwareOptions none;
  EXPECT_EQ(MixedModelRefusal(mixed, none, false).value_or(""),
            "the targets are of 2 models (kVR-M410: 3, kVR-M430: 1); say which the image is for "
            "with --for-models, or --any-model");
  EXPECT_FALSE(MixedModelRefusal(mixed, none, true));
  EXPECT_FALSE(MixedModelRefusal({{0xB0, 4}}, none, false));
  EXPECT_FALSE(MixedModelRefusal({}, none, false));
  FirmwareOptions for_m410;
  for_m410.for_models = {0xB0};
  EXPECT_FALSE(MixedModelRefusal(mixed, for_m410, false));  // the others are refused per device
  EXPECT_EQ(CampaignDetails(mixed, none),
            std::vector<std::string>{"models: kVR-M410: 3, kVR-M430: 1"});
  for_m410.version = std::pair<uint8_t, uint8_t>{2, 1};
  EXPECT_EQ(CampaignDetails(mixed, for_m410),
            (std::vector<std::string>{"for kVR-M410 only; other models are refused",
                                      "devices already at V2.1 are left alone"}));
}

// The input begins with "failed", yet the text begins with "updated": the order belongs to the
// tally, not to the input. A state that did not occur has an entry of 0 that the text leaves out,
// and the unknown "something else" does not show up in it.
TEST(FirmwareCampaign, TallyNamesTheStatesThatOccurredInOrder) {
  const auto tally = TallyFirmwareStates(
      {"failed", "updated", "version unchanged", "updated", "failed", "something else"});
  EXPECT_EQ(tally.at("updated"), 2u);
  EXPECT_EQ(tally.at("up to date"), 0u);
  EXPECT_EQ(tally.at("version unchanged"), 1u);
  EXPECT_EQ(tally.at("failed"), 2u);
  EXPECT_EQ(TallyText(tally), "2 updated, 1 version unchanged, 2 failed");
  EXPECT_EQ(TallyText(TallyFirmwareStates({"up to date"})), "1 up to date");
}

// The result tells two cases apart: an empty array of records gives an empty list, while JSON that
// is not a firmware run gives no list at all.
TEST(FirmwareCampaign, TheFailedTargetsOfARunAreFoundInItsRecords) {
  const auto run = nlohmann::json::parse(R"([
      {"address": "10.0.0.1", "operation": "firmware", "ok": true, "state": "updated"},
      {"address": "10.0.0.2", "operation": "firmware", "ok": false, "state": "failed"},
      {"address": "10.0.0.3", "operation": "firmware", "ok": false, "state": "failed"}])");
  EXPECT_EQ(FailedFirmwareTargets(run), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(FailedFirmwareTargets(nlohmann::json::array()), std::vector<std::string>{});
  // An object instead of an array, a record of another operation, and array entries that are not
  // objects: each must yield no value rather than an empty list, which would read as a run without
  // failures.
  for (const char* other :
       {R"({"address": "10.0.0.2"})",
        R"([{"address": "10.0.0.2", "operation": "set", "ok": false}])", R"([1, 2])"}) {
    EXPECT_FALSE(FailedFirmwareTargets(nlohmann::json::parse(other))) << other;
  }
}

}  // namespace
}  // namespace kvr::fleet
