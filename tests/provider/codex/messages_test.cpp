/*
 * Tests the pure helpers for Codex app-server messages: choosing a model from a model/list reply,
 * checking and setting a request's model, classifying an incoming line by its id and method and
 * turning it into an event, and serializing outgoing lines. Each helper is checked alone on parsed
 * JSON. The picking and classification rules are pinned down by parameterized tables whose case
 * names state the rule each row proves.
 */
#include "provider/codex/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::provider::codex {
namespace {

// One row of the pick table: the raw reply text and the model id it must yield, or nullopt when no
// model may be chosen.
struct PickCase {
  std::string name;
  std::string response;
  std::optional<std::string> expected;
};

class PickModelTest : public testing::TestWithParam<PickCase> {};

// The optional result is compared as a whole, so a row expecting nullopt fails if any id comes
// back.
TEST_P(PickModelTest, ChoosesTheOfferedModel) {
  EXPECT_EQ(pick_model_from_list(Json::parse(GetParam().response)), GetParam().expected);
}

// Together the rows give the rule: look for a "data" array at the top or under up to five nested
// "result" objects (six is too deep); prefer the first entry whose isDefault is the boolean true,
// not "true" or 1, else the first usable entry; a string "id" names the model, "model" is used
// only when "id" is absent, and an entry with a non-string id is skipped even if it is the
// default. The case names become test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickModelTest,
    testing::Values(
        PickCase{"default_after_plain",
                 R"({"id":2,"result":{"data":[{"id":"a"},{"id":"b","isDefault":true}]}})", "b"},
        PickCase{"first_without_default",
                 R"({"result":{"data":[{"id":"a"},{"id":"b","isDefault":false}]}})", "a"},
        PickCase{
            "default_must_be_true_not_truthy",
            R"({"result":{"data":[{"id":"a"},{"id":"b","isDefault":"true"},{"id":"c","isDefault":1}]}})",
            "a"},
        PickCase{"result_nested_twice", R"({"result":{"result":{"data":[{"id":"deep"}]}}})",
                 "deep"},
        PickCase{
            "five_nested_results_followed",
            R"({"result":{"result":{"result":{"result":{"result":{"data":[{"id":"five"}]}}}}}})",
            "five"},
        PickCase{
            "six_nested_results_too_deep",
            R"({"result":{"result":{"result":{"result":{"result":{"result":{"data":[{"id":"six"}]}}}}}}})",
            std::nullopt},
        PickCase{"data_at_top_level", R"({"data":[{"id":"top"}]})", "top"},
        PickCase{"model_when_no_id", R"({"result":{"data":[{"model":"m-only"}]}})", "m-only"},
        PickCase{"default_model_when_no_id",
                 R"({"result":{"data":[{"id":"a"},{"model":"dm","isDefault":true}]}})", "dm"},
        PickCase{"non_string_id_hides_model_of_default",
                 R"({"result":{"data":[{"id":"a"},{"id":7,"model":"x","isDefault":true}]}})", "a"},
        PickCase{"non_string_ids_skipped",
                 R"({"result":{"data":[{"id":null},"text",{"id":"later"}]}})", "later"},
        PickCase{"result_is_string", R"({"id":2,"result":"gpt"})", std::nullopt},
        PickCase{"nested_result_is_array", R"({"result":{"result":[{"id":"x"}]}})", std::nullopt},
        PickCase{"data_not_array", R"({"result":{"data":{"id":"x"}}})", std::nullopt},
        PickCase{"empty_data", R"({"result":{"data":[]}})", std::nullopt},
        PickCase{"error_response", R"({"id":2,"error":{"message":"nope"}})", std::nullopt},
        PickCase{"not_an_object", R"([{"id":"x"}])", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Only an object whose "model" is a string with a non-space character counts; surrounding spaces
// are allowed, while blank, null, numeric, missing, array and default Json all give false.
TEST(HasModel, OnlyANonBlankStringCounts) {
  EXPECT_TRUE(has_model(Json::parse(R"({"model":"gpt-x"})")));
  EXPECT_TRUE(has_model(Json::parse(R"({"model":" m "})")));
  EXPECT_FALSE(has_model(Json::parse(R"({"model":"   "})")));
  EXPECT_FALSE(has_model(Json::parse(R"({"model":""})")));
  EXPECT_FALSE(has_model(Json::parse(R"({"model":null})")));
  EXPECT_FALSE(has_model(Json::parse(R"({"model":5})")));
  EXPECT_FALSE(has_model(Json::parse(R"({"threadId":"t"})")));
  EXPECT_FALSE(has_model(Json::parse(R"(["model"])")));
  EXPECT_FALSE(has_model(Json()));
}

// Overwrites an existing "model", even a blank one, or adds it on an object; null, arrays and
// strings come back unchanged instead of being wrapped.
TEST(WithModel, SetsTheModelOnObjectsOnly) {
  EXPECT_EQ(with_model(Json::parse(R"({"threadId":"t","model":"  "})"), "m"),
            Json::parse(R"({"threadId":"t","model":"m"})"));
  EXPECT_EQ(with_model(Json::object(), "m"), Json::parse(R"({"model":"m"})"));
  EXPECT_EQ(with_model(Json(), "m"), Json());
  EXPECT_EQ(with_model(Json::parse("[1,2]"), "m"), Json::parse("[1,2]"));
  EXPECT_EQ(with_model(Json("text"), "m"), Json("text"));
}

// Row of the classify table; id is checked only for ServerRequest and Response, so the 0 in other
// rows is not compared.
struct ClassifyCase {
  std::string name;
  std::string message;
  MessageKind kind;
  std::uint64_t id;
  std::string event_kind;
};

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

// The event must wrap the unchanged message as payload under a kind string: server_request,
// notify, orphan_response or unknown.
TEST_P(ClassifyTest, RoutesByIdAndMethod) {
  const Json message = Json::parse(GetParam().message);
  const Classified c = classify_message(message);
  EXPECT_EQ(c.kind, GetParam().kind);
  if (c.kind == MessageKind::ServerRequest || c.kind == MessageKind::Response) {
    EXPECT_EQ(c.id, GetParam().id);
  }
  const Json event = event_for(c.kind, message);
  EXPECT_EQ(event, (Json{{"kind", GetParam().event_kind}, {"payload", message}}));
}

// Rows show the routing: an id counts only as a non-negative integer within 64 bits; with such an
// id a string method gives a server request and anything else a response, even a numeric method.
// Without a usable id a string method gives a notification, so a negative, string or fractional id
// turns a request into one. All else, including non-objects and an id of 2^64, is unknown. A
// response classified with no pending call becomes orphan_response.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTest,
    testing::Values(
        ClassifyCase{"server_request",
                     R"({"id":5,"method":"item/tool/requestApproval","params":{}})",
                     MessageKind::ServerRequest, 5, "server_request"},
        ClassifyCase{"server_request_id_zero", R"({"id":0,"method":"m"})",
                     MessageKind::ServerRequest, 0, "server_request"},
        ClassifyCase{"negative_id_is_notification", R"({"id":-1,"method":"m","params":{}})",
                     MessageKind::Notification, 0, "notify"},
        ClassifyCase{"string_id_is_notification", R"({"id":"5","method":"m"})",
                     MessageKind::Notification, 0, "notify"},
        ClassifyCase{"fractional_id_is_notification", R"({"id":1.5,"method":"m"})",
                     MessageKind::Notification, 0, "notify"},
        ClassifyCase{"largest_id", R"({"id":18446744073709551615,"result":{}})",
                     MessageKind::Response, 18446744073709551615ull, "orphan_response"},
        ClassifyCase{"id_beyond_64_bits_is_unknown", R"({"id":18446744073709551616,"result":{}})",
                     MessageKind::Unknown, 0, "unknown"},
        ClassifyCase{"response", R"({"id":9,"result":{"ok":true}})", MessageKind::Response, 9,
                     "orphan_response"},
        ClassifyCase{"error_response", R"({"id":9,"error":{"message":"x"}})", MessageKind::Response,
                     9, "orphan_response"},
        ClassifyCase{"non_string_method_with_id_is_response", R"({"id":3,"method":7})",
                     MessageKind::Response, 3, "orphan_response"},
        ClassifyCase{"notification", R"({"method":"turn/started","params":{"threadId":"t"}})",
                     MessageKind::Notification, 0, "notify"},
        ClassifyCase{"neither", R"({"params":{}})", MessageKind::Unknown, 0, "unknown"},
        ClassifyCase{"non_string_method_without_id", R"({"method":null})", MessageKind::Unknown, 0,
                     "unknown"},
        ClassifyCase{"array", R"([1,2])", MessageKind::Unknown, 0, "unknown"},
        ClassifyCase{"number", R"(42)", MessageKind::Unknown, 0, "unknown"},
        ClassifyCase{"string", R"("text")", MessageKind::Unknown, 0, "unknown"}),
    [](const auto& info) { return info.param.name; });

// Each line is compact with sorted keys (input before threadId), null params are written as null,
// a notification has no id, and none carries a version member. response_message puts its whole
// argument under "result", even one holding "error", and writes the largest 64-bit id in full.
TEST(WireMessages, AreCompactWithSortedKeysAndNoVersionMember) {
  EXPECT_EQ(serialize_line(
                request_message(7, "turn/start", Json::parse(R"({"threadId":"t","input":[]})"))),
            R"({"id":7,"method":"turn/start","params":{"input":[],"threadId":"t"}})");
  EXPECT_EQ(serialize_line(request_message(1, "thread/list", Json())),
            R"({"id":1,"method":"thread/list","params":null})");
  EXPECT_EQ(serialize_line(notification_message("initialized", Json::object())),
            R"({"method":"initialized","params":{}})");
  EXPECT_EQ(serialize_line(
                response_message(18446744073709551615ull, Json::parse(R"({"error":{"code":1}})"))),
            R"({"id":18446744073709551615,"result":{"error":{"code":1}}})");
}

// The byte 0xff is not valid UTF-8 and must come out as U+FFFD (EF BF BD) instead of making
// serialization throw.
TEST(WireMessages, InvalidUtf8IsReplacedInsteadOfFailing) {
  // The literal is split because a hex escape takes every following hex digit, so "\xffb" would be
  // a single out-of-range escape rather than 0xff then b.
  const Json params{{"text", std::string("a\xff"
                                         "b")}};
  EXPECT_EQ(serialize_line(notification_message("m", params)),
            "{\"method\":\"m\",\"params\":{\"text\":\"a\xef\xbf\xbd"
            "b\"}}");
}

}  // namespace
}  // namespace zorvane::provider::codex
