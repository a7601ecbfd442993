#pragma once
// What happens to a recharge order after it was placed: trade results from WeChat Pay applied
// to it (from a notification or a query), crediting a paid order to the user's gateway quota
// with its bill, and the sync of a user's open orders.
//
// An order's status moves only forward: trade results write their own columns and change the
// status with conditional updates that never leave "crediting" or "credited"; crediting
// claims the order with one conditional update, so that it is credited at most once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/contract/context.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/recharge/wechat.h"
#include "platform/core/result.h"

namespace orv::agent::recharge {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kPaid = "paid";
inline constexpr std::string_view kCrediting = "crediting";
inline constexpr std::string_view kCredited = "credited";
inline constexpr std::string_view kCreditFailed = "credit_failed";
inline constexpr std::string_view kClosed = "closed";

// An order left in "crediting" this long (a stop between the gateway credit and its bill) needs
// an administrator: no request credits it again on its own.
inline constexpr std::chrono::minutes kStaleCrediting{10};
bool NeedsAttention(const model::RechargeOrder& order, const Time& now);

// RFC 3339 local time with seconds.
std::string NowText();

// Credits a paid (or credit_failed) order once; order holds the row afterwards. An
// administrator's retry (operator set) on an order stuck in "crediting" settles it as credited
// without crediting the gateway again.
Result<> CreditOrder(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order,
                     std::optional<int64_t> operator_id = std::nullopt);

// Applies a trade object to the order (raw: the notification body, when there is one); order
// holds the row afterwards.
Result<> ApplyWechatTrade(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order, const WechatClient& client,
                          const Json& trade, const std::optional<std::string>& raw = std::nullopt);

// Queries the order at WeChat Pay, applies the answer and credits a paid order.
Result<> SyncOrderFromWechat(const orv::contract::ModuleContext& ctx, model::RechargeOrder& order);
// The user's newest open orders, each synced in turn; failures are logged.
void SyncUserOpenOrders(const orv::contract::ModuleContext& ctx, int64_t user_id, int limit);

}  // namespace orv::agent::recharge
