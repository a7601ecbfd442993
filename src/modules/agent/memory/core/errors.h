/*
 * Fixed refusal texts and two helpers that turn a text into a failed Result. The helper chosen
 * sets the error code, so callers can tell refused input from something absent without reading the
 * message.
 */
#pragma once
// The texts of the memory service's refusals; callers hand them on unchanged.
#include <string_view>

#include "platform/core/result.h"

namespace orv::agent::memory {

inline constexpr std::string_view kNoUser = "用户不能为空";
inline constexpr std::string_view kEmptyContent = "记录内容不能为空";
inline constexpr std::string_view kMemoryNotFound = "记忆不存在";
inline constexpr std::string_view kBadMemoryDate = "日期时间格式无效，请使用 YYYY-MM-DD HH:mm";
inline constexpr std::string_view kBadReminder = "提醒时间无效，请使用 YYYY-MM-DD HH:MM 或 RFC3339";
inline constexpr std::string_view kBadFilterDate = "日期格式无效，请使用 YYYY-MM-DD";
inline constexpr std::string_view kBadStatus = "状态只能是 pending 或 confirmed";
// The 9 is written out, so it has to change together with kMaxAttachments, which AddAttachment
// compares the count with.
inline constexpr std::string_view kTooManyAttachments = "每条记忆最多上传 9 个附件";
inline constexpr std::string_view kIncompleteAttachment = "附件信息不完整";
inline constexpr std::string_view kBadAttachmentName = "附件名称无效";
inline constexpr std::string_view kAttachmentNotFound = "附件不存在";
inline constexpr std::string_view kBadAttachmentURL = "附件地址不合法";

// The text is copied into the error, so a view of a temporary string is fine here.
inline std::unexpected<Error> Refuse(std::string_view text) { return Fail(std::string(text), ErrorCode::kInvalid); }
inline std::unexpected<Error> Missing(std::string_view text) { return Fail(std::string(text), ErrorCode::kNotFound); }

}  // namespace orv::agent::memory
