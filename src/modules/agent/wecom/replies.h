#pragma once
// What the WeCom bot writes into a chat: the streamed reply to one received message (a
// placeholder, progress notes while tools run, the final answer), markdown messages, and
// files sent after a chunked upload; and the three "wecom" outbound senders.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/wecom/manager.h"
#include "platform/core/placed_file.h"

namespace orv::agent::wecom {

inline constexpr size_t kMaxContentBytes = 20480;      // one frame's "content"
inline constexpr size_t kChunkBytes = 524288;          // one upload chunk
inline constexpr uint64_t kMaxFileBytes = 52428800;    // one file sent or received (50 MiB)
inline constexpr std::string_view kPlaceholder = "正在处理...";
inline constexpr std::string_view kTurnEnded = "已结束本轮回复";
inline constexpr std::string_view kTurnStopped = "已停止当前回复";

// The longest prefix of at most limit bytes that is valid UTF-8; the text itself when it is
// not longer than limit.
std::string TruncateUTF8(std::string_view text, size_t limit);
// The trimmed text in pieces of at most limit bytes, cut at characters, white space at the
// cuts dropped; none for a blank text or a limit of 0.
std::vector<std::string> SplitUTF8(std::string_view text, size_t limit);
// "file", "image", "video" or "voice": the kind when it is one of them ("audio" is "voice"),
// else by the path's extension, else "file".
std::string DetectMediaType(std::string_view kind, std::string_view path);

// The answer of a send: the reply frame's request id, code and text, and its body.
Json SendResult(const Json& reply);

// The stream frame of a reply: the callback's request id, the stream's id.
Result<> ReplyStream(const ContextPtr& ctx, Client& client, const std::string& req_id, const std::string& stream_id,
                     std::string_view content, bool finish);
// A markdown message (content cut to 20480 bytes) to a chat.
Result<Json> SendMarkdown(const ContextPtr& ctx, Client& client, const std::string& chat_id, std::string_view text);
// Uploads the file and sends it to the chat; a caption follows as a markdown message.
Result<Json> SendMedia(const ContextPtr& ctx, Client& client, const std::string& chat_id,
                       const confined::PlacedFile& file, const std::string& kind, const std::string& caption);
// The chunked upload; the media id.
Result<std::string> UploadMedia(const ContextPtr& ctx, Client& client, std::string_view bytes, const std::string& type,
                                const std::string& filename);

// The reply path of one received message: every frame of it goes under the callback's request
// id, one at a time.
class WeComSink : public channelcore::ReplySink, public std::enable_shared_from_this<WeComSink> {
 public:
  WeComSink(std::shared_ptr<Client> client, std::string req_id, std::string chat_id, std::string stream_id);

  // The placeholder "正在处理...".
  Result<> Start();
  // A progress note for each tool call, unless it names the tool of the note before.
  void OnEvent(const contract::Event& event) override;
  // The final answer: the first piece as the stream's last frame, the rest as markdown
  // messages (all of them when that frame is refused).
  Result<> SendText(const ContextPtr& ctx, const std::string& text) override;
  // Sends text as the final answer unless one was sent.
  Result<> EnsureFinished(const std::string& text);

  const std::string& stream_id() const { return stream_id_; }

 private:
  ContextPtr FrameContext() const;

  std::shared_ptr<Client> client_;
  std::string req_id_;
  std::string chat_id_;
  std::string stream_id_;
  std::mutex send_mu_;  // held while a frame under req_id_ is out; taken before mu_
  std::mutex mu_;
  bool finished_ = false;
  std::string last_tool_;
};

// The "wecom" senders of the outbound registry.
void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager);

}  // namespace orv::agent::wecom
