// The described bodies and answers of the file, knowledge, meeting and recharge routes: a sample
// read through a type's description and written back gives the same JSON (members in the
// order the routes answer them), the views made from records keep the keys the routes have
// always answered, and the document declares what the routes do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "modules/agent/knowledge/answers.h"
#include "modules/agent/meeting/answers.h"
#include "modules/agent/recharge/answers.h"
#include "modules/agent/workspace/answers.h"
#include "platform/json/json.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

namespace ws = agent::workspace;
namespace kb = agent::knowledge;
namespace mt = agent::meeting;
namespace rc = agent::recharge;

// Keeps one type's round trip behind a plain function, so samples of unrelated types can share a
// vector and a loop. The type text only labels failures; json is both the input and the exact text
// expected back.
struct Sample {
  std::string type;
  std::string json;
  std::function<Result<std::string>(const Json&)> round_trip;
};

// T shows up only inside the lambda, so it can't be deduced and each call must name it. The label
// is free text, which lets one type have several samples, such as an AddedFolder with and without
// a source.
template <class T>
Sample Of(std::string type, std::string json) {
  return {std::move(type), std::move(json), [](const Json& in) -> Result<std::string> {
            // A fresh value for each call, so a member missing from the JSON keeps its default and
            // can't inherit one from an earlier sample.
            T value{};
            // A decode error is handed on rather than asserted here, because the loop that calls
            // this knows the sample's label and prints it with the message.
            if (auto ok = handler::Decode(in, value); !ok) return Fail(ok.error());
            // The answer is dumped to text, so the comparison also covers member order and how
            // numbers, nulls and times are spelled.
            return json::Dump(record::ToJson(value));
          }};
}

TEST(DescribedAnswers, ASampleReadThenWrittenGivesTheSameJson) {
  // Each text has to be written exactly as the type would write it, without spaces and with
  // members in the described order. The samples lean on what a round trip loses easily: a key that
  // is absent (is_dir for the added folder) against one that is present, null or empty; a
  // folder_id given as 7, "7" or null; times with a fraction, an offset or Z; and numbers such as
  // 9.995 and 22 that must come back without extra digits.
  const std::vector<Sample> samples = {
      // workspace
      Of<ws::FileEntry>("FileEntry", R"({"name":"a.md","path":"notes/a.md","type":"file","is_dir":false,"size":12,)"
                                     R"("modified":"2024-05-06T07:08:09.5+08:00","modified_at":"2024-05-06T07:08:09.5+08:00"})"),
      Of<ws::FileEntry>("FileEntry of an added folder",
                        R"({"name":"d","path":"d","type":"directory","size":4096,)"
                        R"("modified":"2024-05-06T07:08:09Z","modified_at":"2024-05-06T07:08:09Z"})"),
      Of<ws::FileContent>("FileContent", R"({"content":"/w==","encoding":"base64"})"),
      Of<ws::WorkspacePathAnswer>("WorkspacePathAnswer", R"({"workspace_path":"/data/static/agent/workspaces/s1"})"),
      Of<ws::FileWriteBody>("FileWriteBody", R"({"path":"a.txt","content":"x\ny","is_custom_folder":true})"),
      Of<ws::FileCreateBody>("FileCreateBody",
                             R"({"path":"d/e","is_directory":true,"content":"","is_custom_folder":false})"),
      Of<ws::RenameBody>("RenameBody", R"({"old_path":"a","new_path":"b","is_custom_folder":false})"),
      Of<ws::UploadAnswer>("UploadAnswer", R"({"files":[{"path":"up/a (1).txt","name":"a (1).txt","size":3,)"
                                           R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}],)"
                                           R"("message":"上传成功"})"),
      Of<ws::UploadAnswer>("UploadAnswer with failures",
                           R"({"files":[{"path":"/mnt/x/a","name":"a","size":0,"sha256":""}],)"
                           R"("message":"部分文件上传失败","failed":[{"name":"b","error":"工作区路径越界"}]})"),
      Of<ws::Base64UploadBody>("Base64UploadBody", R"({"data":"data:image/png;base64,iVBO","content":"","name":"p.png","path":""})"),
      Of<ws::Base64UploadAnswer>("Base64UploadAnswer",
                                 R"({"message":"文件上传成功","path":"uploaded/p (1).png","filename":"p (1).png","size":4})"),
      Of<ws::AddedFolder>("AddedFolder", R"({"name":"docs","path":"/home/u/docs"})"),
      Of<ws::AddedFolder>("AddedFolder of a group", R"({"name":"群公共工作区","path":"/w/g","source":"group"})"),
      Of<ws::FolderBody>("workspace FolderBody", R"({"name":"docs","path":"/home/u/docs"})"),
      // knowledge
      Of<kb::WriteBody>("WriteBody", R"({"path":"a.md","content":"# a","role_id":"writer","folder_id":7})"),
      Of<kb::CreateBody>("CreateBody", R"({"path":"d","content":"","is_directory":true,"role_id":"","folder_id":"7"})"),
      Of<kb::RenameBody>("knowledge RenameBody", R"({"old_path":"a","new_path":"b","role_id":"r1","folder_id":null})"),
      Of<kb::Created>("Created", R"({"message":"创建成功","path":"d/a.md"})"),
      Of<kb::Deleted>("Deleted", R"({"message":"删除成功"})"),
      Of<kb::Renamed>("Renamed", R"({"message":"重命名成功","new_path":"b"})"),
      Of<kb::UploadAnswer>("knowledge UploadAnswer", R"({"files":[{"path":"a/b.txt","name":"b.txt","size":5}],"message":"上传成功"})"),
      Of<kb::OpenedFolder>("OpenedFolder", R"({"success":true,"path":"/data/static/agent/knowledge/users/2/a"})"),
      Of<kb::FolderBody>("knowledge FolderBody", R"({"name":"papers","path":"/home/u/papers"})"),
      Of<kb::MemorySwitch>("MemorySwitch", R"({"enabled":false})"),
      Of<kb::MemorySwitchBody>("MemorySwitchBody", R"({"enabled":true})"),
      // meetings
      Of<mt::StartAnswer>("StartAnswer", R"({"meeting_id":"20250304090500000-1","started_at":"2025-03-04T09:05:00.25+08:00",)"
                                         R"("audio_path":"meetings/20250304090500000-1/会议录音.wav",)"
                                         R"("transcript_path":"meetings/20250304090500000-1/会议逐字稿.md"})"),
      Of<mt::TranscriptBody>("TranscriptBody", R"({"text":"下周发布","recorded_at":"2025-03-04T09:06:00+08:00"})"),
      Of<mt::FinishAnswer>("FinishAnswer", R"({"meeting_id":"20250304090500000","memory_id":12,"prompt":"会议已结束",)"
                                           R"("warnings":["附件已存在"],"files":[{"name":"会议逐字稿.md",)"
                                           R"("path":"meetings/20250304090500000/会议逐字稿.md","mime_type":"text/markdown","size":80},)"
                                           R"({"name":"会议录音.wav","path":"meetings/20250304090500000/会议录音.wav",)"
                                           R"("mime_type":"audio/wav","size":44}]})"),
      // recharge
      Of<rc::PlanList>("PlanList", R"({"items":[{"id":3,"name":"基础","description":"","amount_cent":1990,)"
                                   R"("amount_yuan":19.9,"quota_amount":20.5,"sort_order":1,"enabled":false,)"
                                   R"("created_at":"2025-01-02T03:04:05+08:00","updated_at":"2025-01-02T03:04:05.123+08:00"}]})"),
      Of<rc::PlanBody>("PlanBody", R"({"name":"基础","description":"d","amount_yuan":9.995,"quota_amount":10,"sort_order":-1,"enabled":null})"),
      Of<rc::OrderBody>("OrderBody", R"({"plan_id":3})"),
      Of<record::Page<rc::OrderView>>(
          "page of OrderView",
          R"({"items":[{"id":1,"user_id":2,"plan_id":3,"out_trade_no":"RC20250102030405123","wechat_transaction_id":null,)"
          R"("amount_cent":1990,"amount_yuan":19.9,"quota_amount":20.5,"status":"crediting","pay_channel":"wechat_native",)"
          R"("code_url":"weixin://wxpay/bizpayurl?pr=x","expires_at":"2025-01-02T03:34:05+08:00","paid_at":"","credited_at":"",)"
          R"("closed_at":"","credit_error":"","created_at":"2025-01-02T03:04:05+08:00","updated_at":"2025-01-02T03:04:05+08:00",)"
          R"("needs_attention":true}],"total":21,"page":2,"page_size":20,"pages":2})"),
      Of<record::Page<rc::BillView>>(
          "page of BillView",
          R"({"items":[{"id":1,"user_id":2,"order_id":1,"bill_type":"recharge","direction":"income","quota_amount":20.5,)"
          R"("before_quota":1.5,"after_quota":22,"newapi_user_id":9,"operation_status":"success","remark":"微信充值订单 RC1",)"
          R"("operator_id":null,"created_at":"2025-01-02T03:04:05Z"}],"total":1,"page":1,"page_size":20,"pages":1})"),
      Of<rc::PlanDeleted>("PlanDeleted", R"({"ok":true})"),
      Of<rc::NotifyAnswer>("NotifyAnswer", R"({"code":"FAIL","message":"支付通知验签或解密失败"})"),
  };
  // A sample that doesn't parse or decode ends the whole test, since there is no value left to go
  // on with. A mere difference in the text is reported and the loop goes on to the next sample.
  for (const auto& s : samples) {
    auto in = json::Parse(s.json);
    ASSERT_TRUE(in) << s.type;
    auto out = s.round_trip(*in);
    ASSERT_TRUE(out) << s.type << ": " << out.error().message;
    EXPECT_EQ(*out, s.json) << s.type;  // the same members, in the order written
  }
}

// The views keep the keys, their order and the values the hand-written views answered:
// computed members filled, stored columns the routes never showed left out.
TEST(DescribedAnswers, ViewsOfRecordsAnswerWhatTheRoutesAlwaysAnswered) {
  // The expected texts below repeat this time with its +08:00 offset, so a view that turned it
  // into UTC would fail.
  const Time t = *Time::Parse("2025-01-02T03:04:05+08:00");
  agent::model::RechargeOrder order;
  order.id = 1;
  order.created_at = order.updated_at = t;
  order.user_id = 2;
  order.plan_id = 3;
  // Members left unset from here on show how emptiness is answered: wechat_transaction_id comes
  // out as null, while code_url, credit_error and the unset times come out as empty strings.
  order.out_trade_no = "RC1";
  // amount_yuan is worked out from this: 1999 cents must be answered as 19.99, next to the
  // untouched amount_cent.
  order.amount_cent = 1999;
  order.quota_amount = 20;
  order.status = "pending";
  order.pay_channel = "wechat_native";
  // This, the two notify members and the remark below are given values on purpose. None has a key
  // in the expected text, so a view that began to show one of them would fail the comparison.
  order.prepay_id = "wx-prepay";
  order.notify_raw_json = "{}";
  order.notify_data_json = "{}";
  order.remark = "kept to ourselves";
  // needs_attention has no key here, for a pending order, while the page sample above carries it
  // as true for a crediting one. The member therefore has to be left out when it isn't set, not
  // written as false or null.
  EXPECT_EQ(json::Dump(record::ToJson(rc::ViewOf(order))),
            R"({"id":1,"user_id":2,"plan_id":3,"out_trade_no":"RC1","wechat_transaction_id":null,"amount_cent":1999,)"
            R"("amount_yuan":19.99,"quota_amount":20,"status":"pending","pay_channel":"wechat_native","code_url":"",)"
            R"("expires_at":"","paid_at":"","credited_at":"","closed_at":"","credit_error":"",)"
            R"("created_at":"2025-01-02T03:04:05+08:00","updated_at":"2025-01-02T03:04:05+08:00"})");

  agent::model::RechargePlan plan;
  plan.id = 4;
  plan.created_at = plan.updated_at = t;
  plan.name = "p";
  // A small amount checks the computed member below one yuan: 29 cents must print as 0.29, with no
  // trailing digits from binary fractions.
  plan.amount_cent = 29;
  plan.quota_amount = 0.5;
  // Stored but not answered: the expected text has no created_by. The unset members show the
  // defaults instead, with sort_order 0 and enabled true.
  plan.created_by = 1;
  EXPECT_EQ(json::Dump(record::ToJson(rc::ViewOf(plan))),
            R"({"id":4,"name":"p","description":"","amount_cent":29,"amount_yuan":0.29,"quota_amount":0.5,)"
            R"("sort_order":0,"enabled":true,"created_at":"2025-01-02T03:04:05+08:00","updated_at":"2025-01-02T03:04:05+08:00"})");

  agent::model::QuotaBill bill;
  bill.id = 5;
  // Only created_at is answered for a bill. updated_at is set as well so that its absence from the
  // expected text means something.
  bill.created_at = bill.updated_at = t;
  bill.user_id = 2;
  // The record's member and the answered key are spelled differently: new_api_user_id is written
  // as newapi_user_id, which clients read.
  bill.new_api_user_id = 77;
  bill.bill_type = "recharge";
  // Unset numbers are not treated alike: quota_amount is answered as 0, whereas before_quota,
  // after_quota, order_id and operator_id are answered as null. A client can thus tell an unknown
  // balance from an empty one.
  EXPECT_EQ(json::Dump(record::ToJson(rc::ViewOf(bill))),
            R"({"id":5,"user_id":2,"order_id":null,"bill_type":"recharge","direction":"","quota_amount":0,)"
            R"("before_quota":null,"after_quota":null,"newapi_user_id":77,"operation_status":"","remark":"",)"
            R"("operator_id":null,"created_at":"2025-01-02T03:04:05+08:00"})");
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own while they use
// its running server.
class DescribedRoutesTest : public BackofficeTest {};

// What the document says of a few of these routes beyond a schema: a start that answers 201,
// a body that is not JSON, and query parameters with their types.
TEST_F(DescribedRoutesTest, TheDocumentSaysWhatTheRoutesTakeAndAnswer) {
  // The document is fetched over HTTP from the running server, so what is checked is what a client
  // would read.
  auto r = Get(server_.URL("/openapi.json"));
  ASSERT_EQ(r.status, 200);
  Json doc = json::Parse(r.body).value_or(Json());
  const Json& paths = doc["paths"];

  // Paths are looked up by their template text, braces and parameter names included, so renaming a
  // path parameter breaks these lookups.
  const Json& start = paths["/api/agent/sessions/{session_id}/meetings"]["post"];
  EXPECT_TRUE(start["responses"].contains("201"));
  // Checking for 201 alone would let a default 200 be declared beside it; the start has to declare
  // just the one success.
  EXPECT_FALSE(start["responses"].contains("200"));
  EXPECT_FALSE(start.contains("requestBody"));

  const Json& audio = paths["/api/agent/sessions/{session_id}/meetings/{meeting_id}/audio"]["post"];
  // The recording is sent as raw bytes, so its body is declared under a binary media type and not
  // as JSON.
  EXPECT_TRUE(audio["requestBody"]["content"].contains("application/octet-stream"));

  const Json& upload = paths["/api/agent/sessions/{session_id}/workspace/file-upload"]["post"];
  EXPECT_TRUE(upload["requestBody"]["content"].contains("multipart/form-data"));

  // A map sorted by name makes the comparison independent of the order in which the document lists
  // the parameters.
  std::map<std::string, std::string> query;
  for (const auto& p : paths["/api/agent/recharge/admin/orders"]["get"]["parameters"])
    if (p["in"] == "query") query[p["name"]] = p["schema"]["type"];
  // Equality, not containment: a query parameter added, dropped or given another type fails here.
  // Parameters found elsewhere, such as in the path, were skipped by the filter above.
  EXPECT_EQ(query, (std::map<std::string, std::string>{
                       {"page", "integer"}, {"page_size", "integer"}, {"status", "string"}, {"user_id", "integer"}}));

  const Json& schemas = doc["components"]["schemas"];
  // Schemas are keyed by module and type name, which keeps apart types that share a short name,
  // such as the workspace and knowledge RenameBody.
  const Json& status = schemas["agent.recharge.OrderView"]["properties"]["status"];
  // Only the number of statuses is pinned, so adding or removing one means changing this line,
  // while a renamed one would pass.
  EXPECT_EQ(status["enum"].size(), 6u);
  EXPECT_FALSE(schemas["agent.recharge.OrderView"]["required"].get<std::vector<std::string>>().empty());
  // Two strings in braces make a JSON array, so the order of the two encodings counts as well.
  EXPECT_EQ(schemas["agent.workspace.FileContent"]["properties"]["encoding"]["enum"], Json({"utf-8", "base64"}));
}

}  // namespace
}  // namespace orv::test
