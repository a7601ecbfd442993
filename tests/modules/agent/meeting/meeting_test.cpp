// Meetings through the real server: start, audio chunks, transcript lines and the finish that
// files the meeting in the memory calendar.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "modules/agent/model/memory.h"
#include "modules/agent/meeting/meeting_files.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"
#include "modules/agent/session/stream_fixture.h"
#include "support/test_support.h"

namespace orv::agent::meeting {
namespace {

// Drives the meeting routes over HTTP against a test server and checks what they leave behind: the
// recording, the transcript, the manifest and the memory tables. The route tests start a meeting,
// whose id names a folder below the session's workspace, then send audio or lines and may finish
// it; after a finish, further audio and lines are refused. The fixture sets the time zone before
// the session is made, because clock times in answers and transcripts are local. The last test
// leaves the routes aside and calls the file functions directly on folders replaced by links.
uint32_t LE32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Going from the last byte to the first leaves the byte at `at` lowest, so 24 00 00 00 reads as
  // 36. The cast keeps bytes of 0x80 and up from being sign-extended over the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// Holds one session of user_id_ and builds the route and file paths from it, so a test needs to
// pass only the meeting's id.
class MeetingTest : public session::SessionRoutesTest {
 protected:
  void SetUp() override {
    session::SessionRoutesTest::SetUp();
    // zone_ has changed TZ while the fixture was constructed; the C library has to be told to read
    // it again, as localtime_r need not do so by itself.
    tzset();
    session_ = NewSession(user_id_, "scripted");
  }
  void TearDown() override {
    // The override has to end before tzset, or the library would read the test's zone once more
    // and keep it for later tests in the same process.
    zone_.reset();
    tzset();
    session::SessionRoutesTest::TearDown();
  }

  std::string Meetings(const std::string& rest = "") { return SessionPath(session_, "/meetings" + rest); }

  // A started meeting's id.
  std::string Start() {
    auto r = Call("POST", Meetings(), user_, std::string("{}"));
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. A failed start is reported here and the test goes on with whatever id came
    // back.
    EXPECT_EQ(r.status, 201) << r.body;
    return json::GetString(Parse(r), "meeting_id");
  }

  // The body is the raw samples and not JSON. An empty token stands for user_, to whom the session
  // belongs.
  test::HttpResponse Audio(const std::string& id, const std::string& bytes, const std::string& token = "") {
    return Call("POST", Meetings("/" + id + "/audio"), token.empty() ? user_ : token, bytes,
                "application/octet-stream");
  }
  // Takes a built Json, so the malformed bodies of the transcript test go through Call with a
  // plain string instead.
  test::HttpResponse Line(const std::string& id, const Json& body) {
    return Call("POST", Meetings("/" + id + "/transcript"), user_, body);
  }
  test::HttpResponse Finish(const std::string& id) { return Call("POST", Meetings("/" + id + "/finish"), user_, std::string("{}")); }

  std::string Workspace() { return workspace::WorkspaceRoot(server_.server().Context(), session_); }
  std::string FileOf(const std::string& id, std::string_view name) {
    return Workspace() + "/meetings/" + id + "/" + std::string(name);
  }
  Json Manifest(const std::string& id) {
    // A manifest that does not parse becomes a null Json, on which contains() is false. A check
    // that a key is absent therefore needs another beside it for a key that must be present.
    auto j = json::Parse(test::ReadFile(FileOf(id, kMeetingManifestName)));
    return j ? *j : Json();
  }
  // The statement has to name its result n, the column read here.
  int64_t Count(const std::string& sql) { return DB().Query(sql)->front().Int("n"); }

  // The zone is eight hours ahead of UTC, which the expected +08:00 and the converted clock times
  // depend on. A pointer lets TearDown end the override before its tzset call and not only at
  // destruction.
  std::unique_ptr<test::ScopedEnv> zone_ = std::make_unique<test::ScopedEnv>("TZ", "Asia/Shanghai");
  std::string session_;
};

TEST_F(MeetingTest, MeetingStartMakesAnOpenMeeting) {
  auto r = Call("POST", Meetings(), user_, std::string("{}"));
  ASSERT_EQ(r.status, 201) << r.body;
  const Json j = Parse(r);
  const std::string id = json::GetString(j, "meeting_id");
  EXPECT_EQ(id.size(), 17u) << id;
  EXPECT_TRUE(IsMeetingId(id)) << id;
  // A first meeting of its second has no counter after the seventeen characters; the loop below
  // covers the ids that have one.
  EXPECT_EQ(id.substr(14), "000");
  EXPECT_EQ(json::GetString(j, "audio_path"), "meetings/" + id + "/会议录音.wav");
  EXPECT_EQ(json::GetString(j, "transcript_path"), "meetings/" + id + "/会议逐字稿.md");
  EXPECT_TRUE(str::EndsWith(json::GetString(j, "started_at"), "+08:00")) << j;

  const std::string wav = test::ReadFile(FileOf(id, kMeetingAudioName));
  // Fatal, because the reads at bytes 4 and 40 need the whole 44-byte header to be there.
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav, WavHeader(0));
  // The RIFF size at byte 4 leaves out the first eight bytes of the file: 44 - 8 = 36 while there
  // are no samples. The size of the samples themselves is at byte 40.
  EXPECT_EQ(LE32(wav, 4), 36u);
  EXPECT_EQ(LE32(wav, 40), 0u);
  EXPECT_TRUE(str::StartsWith(test::ReadFile(FileOf(id, kMeetingTranscriptName)), "# 会议逐字稿\n\n- 开始时间：20"));

  const Json manifest = Manifest(id);
  EXPECT_EQ(json::GetString(manifest, "meeting_id"), id);
  // The zero time marks a meeting that is still open; the finish tests look at the same field to
  // tell whether a finish took effect.
  EXPECT_EQ(json::GetString(manifest, "finished_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::GetString(manifest, "started_at"), json::GetString(j, "started_at"));
  EXPECT_FALSE(manifest.contains("memory_id"));
  EXPECT_FALSE(manifest.contains("warnings"));

  // Ids of one second count up; every start has its own folder.
  std::vector<std::string> ids = {id, Start(), Start()};
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_TRUE(IsMeetingId(ids[i])) << ids[i];
    // The clock may move on between two starts. The stems then differ and the pair says nothing
    // about counting, so it is skipped.
    if (ids[i].substr(0, 17) != ids[i - 1].substr(0, 17)) continue;
    // The counter is 1 after a plain id and one more after a counted one: X, X-1, X-2. The stem
    // and the dash take 18 characters, so substr(18) is the number alone.
    EXPECT_EQ(ids[i].substr(17), "-" + std::to_string(ids[i - 1].size() == 17 ? 1 : std::stoi(ids[i - 1].substr(18)) + 1));
  }
  for (const auto& each : ids) EXPECT_TRUE(std::filesystem::is_directory(Workspace() + "/meetings/" + each)) << each;

  auto foreign = Call("POST", Meetings(), other_, std::string("{}"));
  // Another user's session is answered as if it did not exist, not as forbidden.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Detail(foreign), "会话不存在");
}

TEST_F(MeetingTest, MeetingAudioChunksKeepThePlayableHeader) {
  const std::string id = Start();
  // The two chunks have different fill bytes, so a lost, swapped or overwritten chunk shows in the
  // comparison of the samples.
  const std::string first(32000, '\x01');
  const std::string second(32000, '\x02');
  ASSERT_EQ(Audio(id, first).status, 200);
  auto r = Audio(id, second);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), Json({{"success", true}}));

  const std::string wav = test::ReadFile(FileOf(id, kMeetingAudioName));
  // The header and two chunks make 44 + 2 * 32000 = 64044 bytes. The sizes in the header have to
  // grow with each append: 64044 - 8 = 64036 at byte 4 and 64000 at byte 40.
  ASSERT_EQ(wav.size(), 64044u);
  EXPECT_EQ(LE32(wav, 4), 64036u);
  EXPECT_EQ(LE32(wav, 40), 64000u);
  EXPECT_EQ(wav.substr(0, 44), WavHeader(64000));
  EXPECT_EQ(wav.substr(44), first + second);

  struct Case {
    const char* what;
    std::string meeting;
    size_t bytes;
    long status;
    const char* detail;
  };
  // A chunk may hold 2 MiB, 2097152 bytes, and not one more. An id of the wrong form and a
  // well-formed id without a meeting get different messages: "-x" is no counter, while "-3" is
  // one. An empty chunk answers success even where no meeting exists.
  const Case cases[] = {
      {"the largest chunk", id, 2097152, 200, ""},
      {"one byte more", id, 2097153, 400, "会议录音分块过大"},
      {"an id of another form", "123", 10, 400, "会议标识无效"},
      {"an id with a counter", id + "-x", 10, 400, "会议标识无效"},
      {"a meeting never started", "20000101000000000-3", 10, 400, "会议记录不存在"},
      {"an empty chunk of a meeting never started", "20000101000000000", 0, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = Audio(c.meeting, std::string(c.bytes, '\x03'));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(Detail(answer), c.detail);
    }
  }
  // Of the rows above only the largest chunk may have reached the file. A refused chunk that was
  // written all the same would make this sum too small.
  EXPECT_EQ(LE32(test::ReadFile(FileOf(id, kMeetingAudioName)), 40), 64000u + 2097152u);
}

TEST_F(MeetingTest, MeetingTranscriptLines) {
  const std::string id = Start();
  const std::string head = test::ReadFile(FileOf(id, kMeetingTranscriptName));
  // The blanks around the text are cut and the UTC time becomes local: 01:05:09Z is expected as
  // 09:05:09 in the heading.
  ASSERT_EQ(Line(id, {{"text", "  大家好 "}, {"recorded_at", "2026-03-04T01:05:09Z"}}).status, 200);
  // A recorded_at that is no time falls back to the current time, so the clock is read just before
  // the request to have an hour to compare with.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Line(id, {{"text", "第二句"}, {"recorded_at", "not a time"}}).status, 200);

  const std::string transcript = test::ReadFile(FileOf(id, kMeetingTranscriptName));
  ASSERT_TRUE(str::StartsWith(transcript, head));
  const std::string lines = transcript.substr(head.size());
  EXPECT_TRUE(str::StartsWith(lines, "## 09:05:09\n\n大家好\n\n## ")) << lines;
  EXPECT_TRUE(str::EndsWith(lines, "\n\n第二句\n\n")) << lines;
  std::tm now{};
  localtime_r(&before, &now);
  // Ten bytes lie between the start of the clock time and the text: eight of hh:mm:ss and two
  // newlines. Three characters from there are the hour and its colon; minutes and seconds are left
  // out, as they may differ between the two readings.
  EXPECT_EQ(lines.substr(lines.find("第二句") - 10, 3), fmt::format("{:02d}:", now.tm_hour)) << lines;

  struct Case {
    std::string meeting;
    std::string body;
    const char* detail;
  };
  // Blank text and a body that is no JSON get the same answer, while text of another type is named
  // with its field. The last two rows have a good body, so only the meeting's id can be at fault.
  const Case cases[] = {
      {id, "not json", "转写文本不能为空"},
      {id, R"({"text": "   "})", "转写文本不能为空"},
      {id, R"({"text": 5})", "转写文本不能为空：字段 \"text\" 应为 string"},
      {"123", R"({"text": "a"})", "会议标识无效"},
      {"20000101000000000", R"({"text": "a"})", "会议记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", Meetings("/" + c.meeting + "/transcript"), user_, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Detail(r), c.detail);
  }
  // The whole file is compared, so a refused line may not leave even its heading behind.
  EXPECT_EQ(test::ReadFile(FileOf(id, kMeetingTranscriptName)), transcript);
}

TEST_F(MeetingTest, MeetingFinishFilesAMemoryOnce) {
  const std::string id = Start();
  ASSERT_EQ(Audio(id, std::string(32000, '\x01')).status, 200);
  ASSERT_EQ(Audio(id, std::string(32000, '\x02')).status, 200);
  ASSERT_EQ(Line(id, {{"text", "决定周五发布"}}).status, 200);

  auto r = Finish(id);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = Parse(r);
  const int64_t memory_id = json::GetInt(j, "memory_id");
  ASSERT_GT(memory_id, 0) << j;
  EXPECT_EQ(json::GetString(j, "meeting_id"), id);
  EXPECT_EQ(j["warnings"], Json::array());
  const std::string rel = "meetings/" + id + "/";
  // Read after the finish, because the finish appends the closing block and the reported size
  // includes it.
  const int64_t transcript_size = static_cast<int64_t>(test::ReadFile(FileOf(id, kMeetingTranscriptName)).size());
  EXPECT_EQ(j["files"], json::SortedKeys(Json::array({Json{{"name", "会议逐字稿.md"},
                                          {"path", rel + "会议逐字稿.md"},
                                          {"mime_type", "text/markdown"},
                                          {"size", transcript_size}},
                                     Json{{"name", "会议录音.wav"},
                                          {"path", rel + "会议录音.wav"},
                                          {"mime_type", "audio/wav"},
                                          {"size", 64044}}})));
  const std::string m = std::to_string(memory_id);
  // The prompt is compared word for word, so a change to its wording has to be made here as well.
  // The memory id appears in it twice, and both paths carry an @ in front.
  EXPECT_EQ(json::GetString(j, "prompt"),
            "会议已结束，系统已创建会议日志，记忆 ID 为 " + m + "。以下文件是本次会议的原始资料：\n"
            "- 逐字稿：@" + rel + "会议逐字稿.md\n"
            "- 录音：@" + rel + "会议录音.wav\n"
            "请阅读逐字稿并完成以下工作：\n"
            "1. 总结会议结论、关键讨论和决定，然后调用 memory_update 更新记忆 ID " + m + " 的正文，保留 #会议 标签。\n"
            "2. 如有明确负责人或截止时间的行动项，分别调用 memory_record 创建 reminder 待办；没有明确日期时不要擅自编造时间。\n"
            "3. 最后给出简洁、可执行的会后下一步建议。");

  auto again = Finish(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::GetInt(Parse(again), "memory_id"), memory_id);
  EXPECT_EQ(Parse(again)["warnings"], Json::array());

  const std::string transcript = test::ReadFile(FileOf(id, kMeetingTranscriptName));
  // Equal first and last positions rule out a second end line from the repeated finish. Two failed
  // searches would be equal too; the check after this one shows that the line is there.
  EXPECT_EQ(transcript.find("- 结束时间："), transcript.rfind("- 结束时间：")) << transcript;
  // The end time is cut out of the transcript itself, so its value does not matter, only its
  // place: 19 characters before the last newline, which puts its start at size - 20.
  EXPECT_TRUE(str::EndsWith(transcript, "决定周五发布\n\n---\n\n- 结束时间：" +
                                            transcript.substr(transcript.size() - 20, 19) + "\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_memory_entries"), 1);
  auto entry = DB().Query("SELECT content, entry_type, source, session_id FROM agent_memory_entries");
  EXPECT_TRUE(str::EndsWith(entry->front().Text("content"), " 的会议记录正在整理中 #会议"));
  EXPECT_EQ(entry->front().Text("entry_type"), "note");
  EXPECT_EQ(entry->front().Text("source"), "agent");
  EXPECT_EQ(entry->front().Text("session_id"), session_);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_memory_attachments WHERE memory_id = " + m), 2);

  const Json manifest = Manifest(id);
  EXPECT_EQ(json::GetInt(manifest, "memory_id"), memory_id);
  EXPECT_NE(json::GetString(manifest, "finished_at"), "0001-01-01T00:00:00Z");
  // The answer carries an empty list of warnings as [], but the manifest leaves the key out.
  EXPECT_FALSE(manifest.contains("warnings"));
  EXPECT_FALSE(std::filesystem::exists(FileOf(id, "meeting.json.tmp")));

  // A finished meeting takes no more audio or lines; an empty chunk still answers success.
  auto audio = Audio(id, "ab");
  EXPECT_EQ(audio.status, 400);
  EXPECT_EQ(Detail(audio), "会议已结束");
  auto line = Line(id, {{"text", "晚到的话"}});
  EXPECT_EQ(line.status, 400);
  EXPECT_EQ(Detail(line), "会议已结束");
  EXPECT_EQ(Audio(id, "").status, 200);
  // Accepted, repeated and refused requests alike must give up their hold on the meeting, so
  // nothing is left to count.
  EXPECT_EQ(server_.server().Context().Service<MeetingState>().LockedCount(), 0u);
}

// Whichever finish comes first files the entry; the other three have to succeed with the same id
// and add no second entry, attachment or end line.
TEST_F(MeetingTest, MeetingConcurrentFinishesMakeOneEntry) {
  const std::string id = Start();
  ASSERT_EQ(Audio(id, std::string(3200, '\x01')).status, 200);
  std::vector<test::HttpResponse> answers(4);
  std::vector<std::thread> finishers;
  // The answers have their full size before the first thread starts, and each thread writes only
  // its own element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  for (size_t i = 0; i < answers.size(); ++i) finishers.emplace_back([&, i] { answers[i] = Finish(id); });
  for (auto& t : finishers) t.join();

  std::set<int64_t> memory_ids;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    memory_ids.insert(json::GetInt(Parse(a), "memory_id"));
    EXPECT_EQ(Parse(a)["warnings"], Json::array());
  }
  EXPECT_EQ(memory_ids.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_memory_entries"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_memory_attachments"), 2);
  const std::string transcript = test::ReadFile(FileOf(id, kMeetingTranscriptName));
  EXPECT_EQ(transcript.find("- 结束时间："), transcript.rfind("- 结束时间："));
  EXPECT_EQ(server_.server().Context().Service<MeetingState>().LockedCount(), 0u);
}

// A finish that fails for want of the recording must leave the meeting open: no entry in the table
// and still the zero time in the manifest.
TEST_F(MeetingTest, MeetingFinishWithoutARecordingFails) {
  const std::string id = Start();
  std::filesystem::remove(FileOf(id, kMeetingAudioName));
  auto r = Finish(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_memory_entries"), 0);
  EXPECT_EQ(json::GetString(Manifest(id), "finished_at"), "0001-01-01T00:00:00Z");
}

// A meeting's files are removed, sized and read beneath the workspace: a link in the meeting's
// place or on the way to it leads nowhere outside, whatever the path rule saw before.
TEST_F(MeetingTest, MeetingFilesNeverFollowALinkOutOfTheWorkspace) {
  namespace fs = std::filesystem;
  const test::TempDir outside;
  const std::string audio(100, 'a');
  struct Case {
    std::string what;
    std::string id;
    std::string link;    // below the workspace
    std::string target;  // the outside folder it leads to
    bool removed;        // whether the meeting's place is gone afterwards
  };
  // With the meetings folder itself a link, the way to the meeting leads outside and the removal
  // is refused. Where the link is the meeting's folder or lies inside it, the link goes and its
  // target stays.
  const std::vector<Case> cases = {
      {"the meetings folder is a link", "20240101000000000", "meetings", outside.path(), false},
      {"the meeting's folder is a link", "20240101000000001", "meetings/20240101000000001",
       outside.Join("20240101000000001"), true},
      {"a link inside the meeting's folder", "20240101000000002", "meetings/20240101000000002/escape",
       outside.Join("20240101000000002"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the first two cases the link leads to a recording of 100 bytes and a manifest, so a size
    // of 0 and a failed read show that it was not followed, not that there was nothing to find.
    const std::string kept = outside.Join(c.id + "/" + std::string(kMeetingAudioName));
    ASSERT_TRUE(test::WriteFile(kept, audio));
    ASSERT_TRUE(test::WriteFile(outside.Join(c.id + "/" + std::string(kMeetingManifestName)), "{}"));
    // Clears what the case before left in place, which may be a link; remove_all deletes a link
    // itself and not what it points to.
    fs::remove_all(Workspace() + "/meetings");
    fs::create_directories(fs::path(Workspace() + "/" + c.link).parent_path());
    fs::create_directory_symlink(c.target, Workspace() + "/" + c.link);

    const MeetingFiles files{.root = Workspace(), .rel_dir = "meetings/" + c.id};
    EXPECT_EQ(FileSizeOrZero(files, kMeetingAudioName), 0);
    EXPECT_FALSE(ReadMeetingManifest(files));
    const auto removed = RemoveMeetingFiles(files);
    EXPECT_EQ(removed.has_value(), c.removed) << (removed ? "" : removed.error().message);
    // symlink_status does not follow the last part of the path, so a link left in the meeting's
    // place would count as present. It does follow links on the way, which is how the first case
    // still finds the outside folder.
    EXPECT_EQ(fs::exists(fs::symlink_status(Workspace() + "/meetings/" + c.id)), !c.removed);
    EXPECT_EQ(test::ReadFile(kept), audio) << "nothing outside is removed";
  }
}

}  // namespace
}  // namespace orv::agent::meeting
