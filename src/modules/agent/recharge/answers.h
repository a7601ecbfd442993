#pragma once
// What the recharge routes read and answer, described once: the plan, order and bill views
// are made from their records (record::Project) and written by their descriptions, which also
// read the bodies (handler::Decode) and give the API document's schemas.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/model/billing.h"
#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::agent::recharge {

struct PlanView {
  int64_t id = 0;
  std::string name;
  std::string description;
  int64_t amount_cent = 0;
  double amount_yuan = 0;
  double quota_amount = 0;
  int64_t sort_order = 0;
  bool enabled = true;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(PlanView, (), (id, name, description, amount_cent, amount_yuan, quota_amount, sort_order, enabled,
                                     created_at, updated_at))
const db::RecordFields<PlanView>& Fields(const PlanView*);
PlanView ViewOf(const model::RechargePlan& plan);

struct PlanList {
  std::vector<PlanView> items;
};
BOOST_DESCRIBE_STRUCT(PlanList, (), (items))

// The body of a plan's creation and change.
struct PlanBody {
  std::string name;
  std::string description;
  double amount_yuan = 0;
  double quota_amount = 0;
  int64_t sort_order = 0;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(PlanBody, (), (name, description, amount_yuan, quota_amount, sort_order, enabled))
const db::RecordFields<PlanBody>& Fields(const PlanBody*);

struct OrderView {
  int64_t id = 0;
  int64_t user_id = 0;
  int64_t plan_id = 0;
  std::string out_trade_no;
  std::optional<std::string> wechat_transaction_id;
  int64_t amount_cent = 0;
  double amount_yuan = 0;
  double quota_amount = 0;
  std::string status;
  std::string pay_channel;
  std::string code_url;
  std::string expires_at;
  std::string paid_at;
  std::string credited_at;
  std::string closed_at;
  std::string credit_error;
  Time created_at;
  Time updated_at;
  std::optional<bool> needs_attention;  // the administrators' list only
};
BOOST_DESCRIBE_STRUCT(OrderView, (), (id, user_id, plan_id, out_trade_no, wechat_transaction_id, amount_cent,
                                      amount_yuan, quota_amount, status, pay_channel, code_url, expires_at, paid_at,
                                      credited_at, closed_at, credit_error, created_at, updated_at, needs_attention))
const db::RecordFields<OrderView>& Fields(const OrderView*);
OrderView ViewOf(const model::RechargeOrder& order);

struct OrderBody {
  std::optional<int64_t> plan_id;
};
BOOST_DESCRIBE_STRUCT(OrderBody, (), (plan_id))
const db::RecordFields<OrderBody>& Fields(const OrderBody*);

struct BillView {
  int64_t id = 0;
  int64_t user_id = 0;
  std::optional<int64_t> order_id;
  std::string bill_type;
  std::string direction;
  double quota_amount = 0;
  std::optional<double> before_quota;
  std::optional<double> after_quota;
  std::optional<int64_t> newapi_user_id;
  std::string operation_status;
  std::string remark;
  std::optional<int64_t> operator_id;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(BillView, (), (id, user_id, order_id, bill_type, direction, quota_amount, before_quota,
                                     after_quota, newapi_user_id, operation_status, remark, operator_id, created_at))
const db::RecordFields<BillView>& Fields(const BillView*);
BillView ViewOf(const model::QuotaBill& bill);

struct PlanDeleted {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(PlanDeleted, (), (ok))

// The answer to a payment notification, in the payment platform's form.
struct NotifyAnswer {
  std::string code;
  std::string message;
  std::optional<std::string> detail;  // a failure's message again, as every error under /api has it
};
BOOST_DESCRIBE_STRUCT(NotifyAnswer, (), (code, message, detail))
const db::RecordFields<NotifyAnswer>& Fields(const NotifyAnswer*);

}  // namespace orv::agent::recharge
