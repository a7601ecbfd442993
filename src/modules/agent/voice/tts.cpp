/*
 * Answers a request to hear a stored message with raw PCM. StreamTTS checks that the session and
 * message belong to the caller, derives text and voice, and tries the cache file for that message
 * and voice. On a miss it streams the synthesis to the client and, through AudioCacheWriter, into
 * a temporary file that takes the cache name only after a complete run. Cache trouble is logged
 * and does not stop the synthesis. Once audio has begun, a failure can no longer become an error
 * answer, so the checks come first.
 */
#include "modules/agent/voice/tts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/model/session.h"
#include "modules/agent/voice/config.h"
#include "modules/agent/voice/speech_text.h"
#include "modules/agent/voice/volcano.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

namespace fs = std::filesystem;

namespace {

// The rate has to agree with the sample_rate that SynthesisBody in volcano.cpp asks for, as has
// the X-Voice-Sample-Rate header below; otherwise the audio plays at the wrong speed.
constexpr std::string_view kAudioType = "audio/L16;rate=24000;channels=1";

void SetAudioHeaders(http::ResponseWriter& w, bool hit) {
  auto& h = w.Header();
  h.Set("Content-Type", kAudioType);
  h.Set("X-Voice-Sample-Rate", "24000");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Voice-Cache", hit ? "HIT" : "MISS");
  if (!hit) h.Set("X-Content-Type-Options", "nosniff");
}

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// The temporary file that receives a synthesis while it streams: renamed into place when the
// synthesis completes, deleted on every other way out.
class AudioCacheWriter {
 public:
  ~AudioCacheWriter() { Discard(); }

  static Result<std::unique_ptr<AudioCacheWriter>> Create(const std::string& final_path) {
    const fs::path dir = fs::path(final_path).parent_path();
    auto folder = confined::Folder::OpenServerFolder(dir.string(), confined::kCreateRoot);
    if (!folder) return Fail(folder.error());
    // The temporary file lies in the folder of the final one, so the later rename stays within it.
    // A name already taken reports kConflict and leads to another random name; other errors end
    // the attempt at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto random = crypto::RandomBytes(8);
      if (!random) return Fail(random.error());
      uint64_t n = 0;
      // Eight random bytes fill the uint64_t exactly; the remainder below keeps at most ten
      // decimal digits for the name.
      std::memcpy(&n, random->data(), sizeof n);
      const std::string name = ".tts-" + std::to_string(n % 10'000'000'000ull) + ".pcm";
      auto file = folder->OpenFile(name, confined::Open::kNew, 0600);
      // The constructor is private, which std::make_unique cannot reach, hence the plain new.
      if (file) return std::unique_ptr<AudioCacheWriter>(new AudioCacheWriter(std::move(*folder), std::move(*file), name));
      if (!file.error().Is(ErrorCode::kConflict)) return Fail(file.error());
    }
    return Fail("open " + dir.string() + "/.tts-*.pcm: too many attempts", ErrorCode::kIO);
  }

  Result<> Append(std::string_view bytes) { return file_.Write(bytes); }

  Result<> Close() { return file_.Close(); }

  // Call it after a successful Close. If the rename fails, name_ stays set and Discard still
  // deletes the temporary file; after success the empty name_ tells Discard that nothing is left
  // to remove.
  Result<> CommitAs(const std::string& final_path) {
    if (auto moved = folder_.Rename(name_, fs::path(final_path).filename().string(), confined::Replace::kYes); !moved) return moved;
    name_.clear();
    return Ok();
  }

  void Discard() {
    (void)Close();
    if (name_.empty()) return;
    (void)folder_.Remove(name_);
    name_.clear();
  }

 private:
  AudioCacheWriter(confined::Folder folder, confined::File file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
  confined::Folder folder_;
  confined::File file_;
  std::string name_;
};

// A duration as the log lines write it: "850ms", "1.234s", "1m2.5s".
std::string Elapsed(std::chrono::steady_clock::duration d) {
  const int64_t ms = std::llround(std::chrono::duration<double, std::milli>(d).count());
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto seconds = [](int64_t whole_ms) {
    std::string s = fmt::format("{}.{:03}", whole_ms / 1000, whole_ms % 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
  };
  if (ms < 60'000) return seconds(ms);
  // 62,500 ms gives 1 minute and a remainder of 2,500, which prints as "2.500" and is trimmed to
  // "2.5s", so "1m2.5s". Exactly 60,000 ms gives "1m0s".
  return fmt::format("{}m{}", ms / 60'000, seconds(ms % 60'000));
}

struct TTSBody {
  std::string session_id;
  std::string message_id;
};

// A missing or null id stays empty instead of being refused here; a value of another type is a bad
// request. Ids are trimmed before they reach the queries.
Result<TTSBody> ReadBody(const http::Request& r) {
  auto parsed = auth::ParseBody(r);
  if (!parsed || !parsed->is_object()) return Fail(response::BadRequest("请求参数错误"));
  TTSBody body;
  for (auto [key, target] : {std::pair{"session_id", &body.session_id}, std::pair{"message_id", &body.message_id}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(response::BadRequest("请求参数错误"));
    *target = str::Trim(it->get_ref<const std::string&>());
  }
  return body;
}

}  // namespace

std::string TTSCachePath(std::string_view message_id, std::string_view voice_id) {
  std::string key(message_id);
  // The zero byte keeps the two ids apart: without it "ab" with "c" and "a" with "bc" would share
  // one file. Hashing also yields a plain file name whatever characters the ids contain.
  key.push_back('\0');
  key.append(voice_id);
  return (fs::path(paths::DataDir()) / "cache" / "voice" / (crypto::Sha256Hex(key) + ".pcm")).string();
}

// Three outcomes: true when the audio was served, false for a miss with nothing written, and an
// error when the cache could not be read or the client left. After an error StreamTTS looks at
// HeaderWritten to learn whether it may still synthesise.
Result<bool> WriteCachedAudio(http::ResponseWriter& w, const std::string& path) {
  // The cache file is reached from its folder held open: a link in its place is not followed.
  const fs::path file(path);
  auto folder = confined::Folder::OpenServerFolder(file.parent_path().string());
  if (!folder && folder.error().Is(ErrorCode::kNotFound)) return false;
  if (!folder) return Fail(folder.error());
  const std::string name = file.filename().string();
  auto opened = folder->OpenForReading(name);
  if (!opened && opened.error().Is(ErrorCode::kNotFound)) return false;
  if (!opened) return Fail(opened.error());
  const int fd = opened->get();
  // The size is taken from the open descriptor, not from the path, so it describes the very file
  // being read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoText("stat", path, errno), ErrorCode::kIO);
  if (st.st_size == 0) {
    (void)opened->Close();
    if (auto removed = folder->Remove(name); !removed) return Fail(removed.error());
    return false;
  }
  SetAudioHeaders(w, true);
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  char buf[64 * 1024];
  Result<bool> served = true;
  // A client may close as soon as it has the last byte, before the writer reports back: a hit
  // whose every byte was handed over is served.
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t handed = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      served = Fail(ErrnoText("read", path, errno), ErrorCode::kIO);
      break;
    }
    if (n == 0) break;
    handed += static_cast<uint64_t>(n);
    const bool delivered = w.Write(std::string_view(buf, static_cast<size_t>(n))) && w.Flush();
    // For a 100,000-byte file the reads give 65,536 and then 34,464 bytes. A failed write after
    // the first is an error, as 65,536 < 100,000; after the second all bytes were handed over, so
    // the loop goes on to the end of the file and reports success.
    if (!delivered && handed < size) {
      served = Fail(std::string("write: client gone"), ErrorCode::kIO);
      break;
    }
  }
  return served;
}

void StreamTTS(const contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r,
               const identity::User& user) {
  auto body = ReadBody(r);
  if (!body) return response::WriteError(w, body.error());
  // Filtering by user_id makes another user's session look the same as one that does not exist:
  // both answer 404.
  auto session = db::Query(*ctx.db, model::SessionModel())
                     .Where("session_id = ? AND user_id = ?", {db::V(body->session_id), db::V(user.id)})
                     .Take();
  if (!session) return response::WriteError(w, session.error());
  if (!*session) return response::WriteError(w, response::NotFound("会话不存在"));
  const model::Session& s = **session;
  // Bound to the session just verified, so a message id from a different session is not found
  // either.
  auto message = db::Query(*ctx.db, model::MessageModel())
                     .Where("message_id = ? AND session_id = ?", {db::V(body->message_id), db::V(s.session_id)})
                     .Take();
  if (!message) return response::WriteError(w, message.error());
  if (!*message) return response::WriteError(w, response::NotFound("消息不存在"));
  const model::Message& m = **message;

  const std::string text = SpeechText(FinalText(m.content_json));
  if (text.empty()) return response::WriteError(w, response::BadRequest("消息没有可播放的正文"));
  auto config = EffectiveConfig(ctx, r);
  if (!config) return response::WriteError(w, response::BadRequest(config.error().message));
  if (!SpeechReady(*config)) return response::WriteError(w, response::BadRequest("语音服务尚未完成配置"));
  const VoiceItem voice = ConfiguredVoice(MessageVoiceID(*ctx.db, m, s), *config);
  if (voice.id.empty()) return response::WriteError(w, response::BadRequest("没有可用的语音音色"));

  // The key uses the voice finally chosen, after the fallbacks of ConfiguredVoice. A role given
  // another voice therefore gets a new file instead of the old recording.
  const std::string path = TTSCachePath(m.message_id, voice.id);
  auto cached = WriteCachedAudio(w, path);
  if (cached && *cached) {
    log::Printf("[Voice][TTS] cache hit session_id={} message_id={} voice_id={}", s.session_id, m.message_id, voice.id);
    return;
  }
  if (!cached) {
    if (w.HeaderWritten()) return;  // the cached copy broke off after it began: nothing more to say
    log::Printf("[Voice][TTS] cache read failed message_id={} voice_id={} err={}", m.message_id, voice.id,
                cached.error().message);
  }

  SetAudioHeaders(w, false);
  // A cached read that failed before its first byte has already set a HIT header and the file's
  // Content-Length. The call above overwrites the former; the length must go too, since that of
  // the new audio is unknown.
  w.Header().Del("Content-Length");
  std::unique_ptr<AudioCacheWriter> cache;
  if (auto made = AudioCacheWriter::Create(path); made) {
    cache = std::move(*made);
  } else {
    log::Printf("[Voice][TTS] cache disabled for request message_id={} voice_id={} err={}", m.message_id, voice.id,
                made.error().message);
  }

  bool audio_started = false;
  const auto started = std::chrono::steady_clock::now();
  // Receives each piece of audio, cache copy first. A failed append drops only the cache, and its
  // destructor deletes the temporary file, while the client keeps listening. A failed write to the
  // client returns an error, which ends the synthesis.
  auto consume = [&](std::string_view pcm) -> Result<> {
    if (cache) {
      if (auto ok = cache->Append(pcm); !ok) {
        log::Printf("[Voice][TTS] cache write failed message_id={} voice_id={} err={}", m.message_id, voice.id,
                    ok.error().message);
        cache.reset();
      }
    }
    // Set before the write, because even a write that fails may have sent the headers, after which
    // no error answer is possible.
    audio_started = true;
    if (!w.Write(pcm) || !w.Flush()) return Fail("write audio: client gone", ErrorCode::kIO);
    return Ok();
  };
  auto done = StreamTextToSpeech(ctx, r.ctx, *config, voice, text, consume);
  if (!done) {
    log::Printf("[Voice][TTS] failed session_id={} message_id={} voice_id={} audio_started={} elapsed={} err={}",
                s.session_id, m.message_id, voice.id, audio_started, Elapsed(std::chrono::steady_clock::now() - started),
                done.error().message);
    // An incomplete recording must not be kept: the next request would play it as a hit.
    cache.reset();
    if (!audio_started) response::WriteError(w, response::BadRequest("语音合成失败: " + done.error().message));
    return;
  }
  if (cache) {
    // Closed before the rename, so an error that shows only on closing keeps the file from
    // becoming a cache entry. By now the client has all the audio, so failures here are only
    // logged.
    if (auto closed = cache->Close(); !closed) {
      log::Printf("[Voice][TTS] cache close failed message_id={} voice_id={} err={}", m.message_id, voice.id,
                  closed.error().message);
    } else if (auto moved = cache->CommitAs(path); !moved) {
      log::Printf("[Voice][TTS] cache commit failed message_id={} voice_id={} err={}", m.message_id, voice.id,
                  moved.error().message);
    }
    cache.reset();
  }
  log::Printf("[Voice][TTS] completed session_id={} message_id={} voice_id={} elapsed={}", s.session_id, m.message_id,
              voice.id, Elapsed(std::chrono::steady_clock::now() - started));
}

}  // namespace orv::agent::voice
