// The workspace file and search tools, called through the registry.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "modules/agent/model/role.h"
#include "platform/db/mapper.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "platform/core/strings.h"
#include "support/swap_loop.h"
#include "tools_fixture.h"

namespace orv::test {
namespace {

namespace tools = agent::zede::tools;

// Order is kept, so comparing the result against a list checks the sequence of the tools as well
// as which ones are there.
std::vector<std::string> Names(const Json& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s["function"]["name"]);
  return out;
}

// Uses lstat, which doesn't follow a final link: a dangling link counts as existing. The result is
// false for any lstat failure, not just for a missing file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The list depends on the session. With the fixture's own config it has 13 tools, AskUserQuestion
// among them. The test then changes the session's source and asks the same registry again.
TEST_F(BuiltinToolsTest, ListedInTheirOrderWithClosedSchemas) {
  const auto& registry = mc_.Service<agent::zede::ToolRegistry>();
  EXPECT_EQ(Names(registry.ToolSchemas(session_)),
            (std::vector<std::string>{"list_dir", "read_file", "write_file", "grep_search", "glob_search", "bash",
                                      "AskUserQuestion", "install_quellor", "create_role", "chat_sessions_overview",
                                      "chat_people_overview", "chat_search", "chat_message_context"}));
  // With this source AskUserQuestion drops out and the two send_channel tools join at the end,
  // which makes 14. The other tools keep their relative order.
  session_.config_json = R"({"source": "wecom"})";
  const Json schemas = registry.ToolSchemas(session_);
  EXPECT_EQ(Names(schemas), (std::vector<std::string>{"list_dir", "read_file", "write_file", "grep_search",
                                                      "glob_search", "bash", "install_quellor", "create_role",
                                                      "chat_sessions_overview", "chat_people_overview", "chat_search",
                                                      "chat_message_context", "send_channel_image",
                                                      "send_channel_file"}));
  // A closed schema admits no argument it doesn't declare. The required list has to be an array
  // even for a tool that needs nothing, so an absent or null value fails here.
  for (const auto& s : schemas) {
    const Json& p = s["function"]["parameters"];
    EXPECT_EQ(s["type"], "function");
    EXPECT_EQ(p["type"], "object");
    EXPECT_EQ(p["additionalProperties"], false);
    EXPECT_TRUE(p["required"].is_array()) << s;
  }
  // The fixed indexes rest on the order asserted above: 0 is list_dir, 2 is write_file and 5 is
  // bash. A tool inserted before bash means changing them too.
  EXPECT_EQ(schemas[0]["function"]["parameters"]["required"], Json::array()) << "list_dir needs nothing";
  EXPECT_EQ(schemas[2]["function"]["parameters"]["required"], Json::array({"path", "content"}));
  EXPECT_EQ(schemas[5]["function"]["parameters"]["properties"]["timeout_seconds"]["type"], "integer");
}

// A leading "@" isn't part of the path: the file lands at a/b.txt, and the folder a is made on the
// way. The model gets the result as indented JSON with its keys in alphabetical order.
TEST_F(BuiltinToolsTest, WriteThenReadLinesFromAnOffset) {
  auto written = Call("write_file", {{"path", "@a/b.txt"}, {"content", "x\ny\n"}});
  EXPECT_EQ(written.ModelContent(), "{\n  \"content\": \"已写入文件: a/b.txt\",\n  \"ok\": true,\n  \"tool\": \"write_file\"\n}");
  EXPECT_EQ(ReadFile(workspace_ + "/a/b.txt"), "x\ny\n");

  struct Case {
    Json offset, limit;
    std::string want;
  };
  // The text "x\ny\n" counts as three lines, the last one empty, so a full read ends with "3:".
  // Offset 4, one past the end, still gives the header, while 5 gives nothing. Offset -3 is raised
  // to 1 and 2.9 is cut to 2. The limit "2" can't show how a string is read, as just two lines are
  // left anyway. The largest 64-bit limit with offset 2 guards the end computation: a plain sum
  // would overflow.
  const Case cases[] = {
      {nullptr, nullptr, "文件: a/b.txt\n1:x\n2:y\n3:\n"},
      {2, 1, "文件: a/b.txt\n2:y\n"},
      {3, 5, "文件: a/b.txt\n3:\n"},
      {4, nullptr, "文件: a/b.txt\n"},
      {5, nullptr, ""},
      {-3, 1, "文件: a/b.txt\n1:x\n"},
      {2.9, "2", "文件: a/b.txt\n2:y\n3:\n"},
      {2, 9223372036854775807LL, "文件: a/b.txt\n2:y\n3:\n"},
      {9223372036854775807LL, 9223372036854775807LL, ""},
      {1e300, 1e300, ""},
  };
  // A null in the table leaves the argument out of the call altogether, which tests the defaults
  // instead of how a JSON null is handled.
  for (const auto& c : cases) {
    Json args = {{"path", "a/b.txt"}};
    if (!c.offset.is_null()) args["offset"] = c.offset;
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(Text("read_file", args), c.want) << args;
  }
  EXPECT_EQ(Text("read_file", {{"path", "@a/b.txt"}, {"limit", 1}}), "文件: a/b.txt\n1:x\n");
}

// A path is accepted when it lies under one of the session's roots, and the knowledge folder of
// the user is one of them. A file outside the workspace is headed by its absolute path, not by a
// relative one.
TEST_F(BuiltinToolsTest, PathsOutsideTheSessionAreRefusedAsText) {
  TempDir knowledge;
  knowledge.Write("notes.md", "k\n");
  // The callback holds the temporary folder by reference and ignores the user id, so the folder
  // has to outlive the tool calls of this test.
  mc_.Service<agent::zede::KnowledgeRootSlot>().Set({.user_root = [&](int64_t) { return knowledge.path(); }});
  EXPECT_EQ(Text("read_file", {{"path", knowledge.Join("notes.md")}}), "文件: " + knowledge.Join("notes.md") + "\n1:k\n2:\n");

  struct Case {
    const char* tool;
    Json args;
    const char* want;
  };
  // Two refusals are told apart: a relative path that climbs out of the workspace, and an absolute
  // path under none of the roots. In "a/../../x" the first ".." only cancels "a" and the second
  // one leaves the workspace.
  const Case cases[] = {
      {"read_file", {{"path", "../x"}}, "工作区路径越界"},
      {"write_file", {{"path", "a/../../x"}, {"content", "c"}}, "工作区路径越界"},
      {"list_dir", {{"path", "/etc"}}, "路径不在已授权文件夹内"},
      {"read_file", {{"path", "/etc/hostname"}}, "路径不在已授权文件夹内"},
      {"glob_search", {{"pattern", "*"}, {"path", "/usr"}}, "路径不在已授权文件夹内"},
      {"grep_search", {{"pattern", "root"}, {"path", "/etc"}}, "路径不在已授权文件夹内"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.tool, c.args), c.want) << c.tool << " " << c.args;
  // This is where "a/../../x" would have landed, one level above the workspace, had the write gone
  // through.
  EXPECT_FALSE(Exists(agent::workspace::WorkspacesDir() + "/x"));
}

// What counts is where a link leads, not that it is a link. Three links point outside (a folder, a
// file and a missing file), and a fourth points to a file of the workspace itself.
TEST_F(BuiltinToolsTest, LinksLeadingOutAreNeitherReadNorWrittenThrough) {
  TempDir outside;
  outside.Write("secret.txt", "password=1\n");
  Put("inside.txt", "own\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (workspace_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("secret.txt").c_str(), (workspace_ + "/evil.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("missing.txt").c_str(), (workspace_ + "/dangling.txt").c_str()), 0);
  ASSERT_EQ(::symlink((workspace_ + "/inside.txt").c_str(), (workspace_ + "/alias.txt").c_str()), 0);

  for (const char* path : {"out/secret.txt", "evil.txt"}) {
    EXPECT_EQ(Text("read_file", {{"path", path}}), "工作区路径越界") << path;
  }
  // Two of these targets don't exist yet, so the check can't rely on resolving the whole path. For
  // out/new.txt it is the parent that leads out. For dangling.txt, an open that creates files
  // would follow the link and make missing.txt outside.
  for (const char* path : {"out/new.txt", "evil.txt", "dangling.txt"}) {
    EXPECT_EQ(Text("write_file", {{"path", path}, {"content", "pwned"}}), "工作区路径越界") << path;
  }
  EXPECT_EQ(ReadFile(outside.Join("secret.txt")), "password=1\n");
  EXPECT_FALSE(Exists(outside.Join("new.txt")));
  EXPECT_FALSE(Exists(outside.Join("missing.txt")));
  EXPECT_EQ(Text("grep_search", {{"pattern", "password"}}), "") << "a link out is not searched";

  // The write follows the inner link and changes inside.txt, but the message names the path that
  // was asked for. The search below then finds the same text under both names, in path order.
  EXPECT_EQ(Text("write_file", {{"path", "alias.txt"}, {"content", "changed"}}), "已写入文件: alias.txt");
  EXPECT_EQ(ReadFile(workspace_ + "/inside.txt"), "changed") << "a link inside leads to its file";
  EXPECT_EQ(Text("grep_search", {{"pattern", "changed"}}), "alias.txt:1:changed\ninside.txt:1:changed");
}

// A folder of the workspace swapped with a link to the outside over and over while the tools
// run, between the path rule's check and the tool's use of the path.
TEST_F(BuiltinToolsTest, AFolderSwappedForALinkLeadsNoToolOutside) {
  // Both outside files hold the word "outside", and one has it in its name too, so a single search
  // of the results catches leaked contents and leaked listings. victim.txt exists on both sides of
  // the swap, so a read finds a file whichever side it meets.
  TempDir outside;
  outside.Write("victim.txt", "outside-secret\n");
  outside.Write("only-outside.txt", "outside-secret\n");
  Put("d/victim.txt", "inside\n");
  // The link that trades places with d sits in the workspace, next to it. A search from the
  // workspace root can therefore meet it under either name.
  ASSERT_EQ(::symlink(outside.path().c_str(), (workspace_ + "/spare").c_str()), 0);
  struct Case {
    const char* tool;
    Json args;
  };
  // The pattern "secret" occurs in the outside files but not in the inside one, so a hit in either
  // grep case means that a link was followed.
  const Case cases[] = {
      {"read_file", {{"path", "d/victim.txt"}}},
      {"list_dir", {{"path", "d"}}},
      {"grep_search", {{"pattern", "secret"}}},
      {"grep_search", {{"pattern", "secret"}, {"path", "d"}}},
      {"glob_search", {{"pattern", "*"}, {"path", "d"}}},
      {"write_file", {{"path", "d/written.txt"}, {"content", "x"}}},
  };
  {
    // The inner block ends the life of the swapper before the outside folder is inspected.
    SwapLoop swap(workspace_ + "/d", workspace_ + "/spare");
    for (int i = 0; i < 150; ++i) {
      for (const auto& c : cases) {
        // Depending on the moment, a call may succeed or be refused, and both are fine. The one
        // thing asserted is that nothing from the outside shows up.
        const std::string text = Call(c.tool, c.args).content;
        EXPECT_EQ(text.find("outside"), std::string::npos) << c.tool << " " << c.args << ": " << text;
      }
    }
    // Without a single swap the loop above would pass and prove nothing.
    EXPECT_GT(swap.swaps(), 0);
  }
  // The writes to d/written.txt are judged by their effect: the outside folder has neither a
  // changed file nor a new one.
  EXPECT_EQ(ReadFile(outside.Join("victim.txt")), "outside-secret\n");
  EXPECT_FALSE(Exists(outside.Join("written.txt")));
}

// A path with a NUL byte is refused before it reaches a check or the file system.
TEST_F(BuiltinToolsTest, APathWithANulByteIsRefused) {
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be empty.
  const std::string nul("\0", 1);
  // An element made of ".." and a NUL isn't equal to "..", so a check that compares elements takes
  // it for an ordinary name. Code that dropped the NULs would get x/../../../escaped.txt, which
  // ends two levels above the workspace.
  const std::string up = "x/.." + nul + "/.." + nul + "/.." + nul + "/escaped.txt";
  // The folder x has to exist, or "x/.." would already fail in the file system for want of it.
  Put("x/f.txt", "f\n");
  for (const char* tool : {"read_file", "write_file", "list_dir", "grep_search", "glob_search"}) {
    // One set of arguments serves the five tools. The content and the pattern are there so that no
    // tool can stop at a missing argument before it looks at the path.
    const Json args = {{"path", up}, {"content", "c"}, {"pattern", "f"}};
    EXPECT_EQ(Text(tool, args), "工作区路径越界") << tool;
  }
  // The two places checked are one and two levels above the workspace, where the climbing path
  // would come out after fewer or more of its steps.
  EXPECT_FALSE(Exists(agent::workspace::WorkspacesDir() + "/escaped.txt"));
  EXPECT_FALSE(Exists(paths::StaticDir() + "/agent/escaped.txt"));
}

// A folder the user added may be "/": the server's own places stay out of reach of every file
// tool all the same, and searches over a folder above them pass them by.
TEST_F(BuiltinToolsTest, AnAddedRootFolderLeadsToNoneOfTheServersPlaces) {
  // The paths cover different kinds of private data: keys, cached tokens, another session's
  // workspace, another user's knowledge and uploads. They share one marker, so any leak is found
  // by the same search.
  const std::string st = paths::StaticDir();
  const std::vector<std::string> private_files = {"/conf/token.key", "/feishu/token_cache/app.json",
                                                  "/agent/workspaces/someone-else/s.txt",
                                                  "/agent/knowledge/users/8/k.md", "/uploads/memories/8/1/a.txt"};
  for (const auto& rel : private_files) WriteAt(st + rel, "KEY-MARKER\n");
  // This file lies in none of the private places above. It shows that the whole data folder is
  // closed, not just a list of its parts.
  WriteAt(st + "/public/p.txt", "KEY-MARKER\n");
  // With "/" as an added folder, every absolute path lies under a root. The refusals below can
  // therefore come only from the rule that shuts out the server's own places.
  ASSERT_TRUE(agent::workspace::WriteFolders(workspace_, Json::array({Json{{"name", "r"}, {"path", "/"}}})));

  // Each file is read back directly after the refused write, since a write that truncated the file
  // before refusing would give the same message.
  for (const auto& rel : private_files) {
    EXPECT_EQ(Text("read_file", {{"path", st + rel}}), "路径不在已授权文件夹内") << rel;
    EXPECT_EQ(Text("write_file", {{"path", st + rel}, {"content", "x"}}), "路径不在已授权文件夹内") << rel;
    EXPECT_EQ(ReadFile(st + rel), "KEY-MARKER\n") << rel;
  }
  EXPECT_EQ(Text("list_dir", {{"path", st + "/conf"}}), "路径不在已授权文件夹内");
  // Nothing else of the data folder either; the session's own workspace in it stays reachable.
  EXPECT_EQ(Text("grep_search", {{"pattern", "KEY-MARKER"}, {"path", st}}), "路径不在已授权文件夹内");
  EXPECT_EQ(Text("glob_search", {{"pattern", "**/*.key"}, {"path", st}}), "路径不在已授权文件夹内");
  EXPECT_EQ(Text("read_file", {{"path", st + "/public/p.txt"}}), "路径不在已授权文件夹内");
  // The workspace lies inside the closed data folder, so it has to be let through as an exception.
  // Given by its absolute path, its files are still reported relative to the workspace.
  Put("own.txt", "KEY-MARKER\n");
  EXPECT_EQ(Text("grep_search", {{"pattern", "KEY-MARKER"}, {"path", workspace_}}), "own.txt:1:KEY-MARKER");
  EXPECT_EQ(Text("write_file", {{"path", workspace_ + "/own.txt"}, {"content", "mine"}}), "已写入文件: own.txt");
}

// A result that reports a failure names the path as the model gave it: the folder where the
// workspace lies on the machine stays out of the session's messages.
TEST_F(BuiltinToolsTest, AFailureNamesThePathAsGivenNeverTheWorkspaceFolder) {
  // At 256 bytes the name is one over the usual limit of 255 for a path element, so the file
  // system itself reports an error. Such error texts tend to carry the full path.
  const std::string element(256, 'a');
  Put("d/f.txt", "f\n");
  struct Case {
    const char* tool;
    std::string path;
  };
  // The long name stands alone, below a real folder, in the middle of a path and in an absolute
  // path. That last one must come out without the data folder although the call itself spelled it
  // out. The final two cases fail by type: a file that is listed and a folder that is read.
  const Case cases[] = {
      {"list_dir", element},
      {"list_dir", "d/" + element},
      {"read_file", element},
      {"read_file", "d/" + element + "/f.txt"},
      {"read_file", workspace_ + "/d/" + element},
      {"list_dir", "d/f.txt"},
      {"read_file", "d"},
  };
  for (const auto& c : cases) {
    const std::string text = Text(c.tool, {{"path", c.path}});
    // The header opens a successful read, so this makes sure that the read cases did fail before
    // their text is judged.
    EXPECT_FALSE(text.starts_with("文件:")) << c.tool << " " << c.path << ": " << text;
    EXPECT_EQ(text.find(paths::DataDir()), std::string::npos) << c.tool << " " << c.path << ": " << text;
  }
}

// A hard link in an added folder gives a file of the server a second name there: the file tools
// read nothing of it, whenever it was written.
TEST_F(BuiltinToolsTest, ASecondNameOfAFileOfTheServerLeadsNowhere) {
  // A symbolic link gives itself away when its path is resolved, but a hard link doesn't: its
  // resolved path lies in the added folder. Only the identity of the file behind the name ties it
  // to the server.
  const std::string st = paths::StaticDir();
  const std::vector<std::string> files = {"conf/default.ini", "conf/secret.key", "conf/token.key",
                                          "conf/admin_initial_password.txt", "feishu/token_cache/app.json"};
  TempDir added;
  added.Write("own.txt", "KEY-MARKER own\n");
  ASSERT_TRUE(agent::workspace::WriteFolders(workspace_, Json::array({Json{{"name", "a"}, {"path", added.path()}}})));
  // Files are created, linked and read one after the other, so the later ones appear after the
  // tools have already run. A set of protected files gathered once at the first call would miss
  // them.
  for (const auto& rel : files) {
    WriteAt(st + "/" + rel, "KEY-MARKER\n");
    const std::string name = std::filesystem::path(rel).filename().string();
    // A hard link needs both names on one file system, so this fails if the temporary folder and
    // the data folder lie on different ones.
    ASSERT_EQ(::link((st + "/" + rel).c_str(), added.Join(name).c_str()), 0) << rel;
    EXPECT_EQ(Text("read_file", {{"path", added.Join(name)}}), "路径不在已授权文件夹内") << rel;
  }
  // The search passes over the linked names without an error and reports the user's own file
  // alone. A second hit would bring a newline.
  const std::string hits = Text("grep_search", {{"pattern", "KEY-MARKER"}, {"path", added.path()}});
  EXPECT_TRUE(hits.ends_with("own.txt:1:KEY-MARKER own")) << hits;
  EXPECT_EQ(hits.find('\n'), std::string::npos) << "only the user's own file: " << hits;
}

// A role's knowledge is a root of the session's tools for reading; only a session whose user
// may edit the role writes there.
TEST_F(BuiltinToolsTest, RoleKnowledgeIsWrittenOnlyWhereTheUserMayEditTheRole) {
  const std::string roles = paths::StaticDir() + "/agent/knowledge/roles/";
  mc_.Service<agent::zede::KnowledgeRootSlot>().Set({.role_root = [&](const std::string& id) { return roles + id; }});
  // A failed assertion in here returns from the lambda only, and the test goes on. An owner of 0
  // leaves created_by unset, which is how the system role gets no owner.
  auto add_role = [&](const std::string& id, bool system, int64_t owner, bool is_public) {
    agent::model::Role r;
    r.role_id = id;
    r.name = id;
    r.prompt = "p";
    r.runtime = "zede";
    r.enabled_skills_json = "[]";
    r.is_system = system;
    r.is_public = is_public;
    if (owner != 0) r.created_by = owner;
    ASSERT_TRUE(db::InsertColumns(DB(), agent::model::RoleModel(), r,
                                  {"role_id", "name", "prompt", "runtime", "enabled_skills_json", "is_system",
                                   "is_public", "created_by"}));
  };
  // Three kinds of role: a system role without an owner, a public role of another user and one
  // that the session's user owns. Being public opens a role for reading here, not for writing.
  add_role("sys-kb", true, 0, false);
  add_role("theirs-kb", false, 8, true);
  add_role("mine-kb", false, session_.user_id, false);
  for (const std::string id : {"sys-kb", "theirs-kb"}) {
    const std::string guide = roles + id + "/guide.md";
    WriteAt(guide, "original");
    // The role id on the session decides which role folder the tools may use, so changing it
    // between calls moves the root.
    session_.role_id = id;
    EXPECT_EQ(Text("write_file", {{"path", guide}, {"content", "planted"}}), "路径不在已授权文件夹内") << id;
    // A refused write mustn't leave its missing parent folder behind, so the check has to come
    // before any folder is made.
    EXPECT_EQ(Text("write_file", {{"path", roles + id + "/new/x.md"}, {"content", "planted"}}), "路径不在已授权文件夹内")
        << id;
    EXPECT_EQ(ReadFile(guide), "original") << id;
    EXPECT_FALSE(std::filesystem::exists(roles + id + "/new")) << id;
    EXPECT_EQ(Text("read_file", {{"path", guide}}), "文件: " + guide + "\n1:original\n") << id;
  }
  session_.role_id = "mine-kb";
  EXPECT_EQ(Text("write_file", {{"path", roles + "mine-kb/guide.md"}, {"content", "mine"}}),
            "已写入文件: " + roles + "mine-kb/guide.md");
  EXPECT_EQ(ReadFile(roles + "mine-kb/guide.md"), "mine");
}

TEST_F(BuiltinToolsTest, ReadFileRefusesFilesAboveItsCap) {
  Put("big.bin", "");
  // Growing the file with truncate gives it the wanted size without writing megabytes of data.
  ASSERT_EQ(::truncate((workspace_ + "/big.bin").c_str(), tools::kReadFileLimit + 1), 0);
  const std::string text = Text("read_file", {{"path", "big.bin"}});
  EXPECT_NE(text.find("8 MiB"), std::string::npos) << text;
  EXPECT_NE(text.find("big.bin"), std::string::npos) << text;
  // No numbered line may appear: the file is refused whole, not cut at the cap.
  EXPECT_EQ(text.find("1:"), std::string::npos);

  // The cap itself is allowed. The file is all NUL bytes without a newline, so it is one long line
  // and the limit of 1 doesn't shorten it. That is why only the start of the text is compared.
  ASSERT_EQ(::truncate((workspace_ + "/big.bin").c_str(), tools::kReadFileLimit), 0);
  EXPECT_TRUE(str::StartsWith(Text("read_file", {{"path", "big.bin"}, {"limit", 1}}), "文件: big.bin\n1:"))
      << "a file of exactly the cap is read";
}

TEST_F(BuiltinToolsTest, ListDirShowsFoldersFirstAndAMissingOneAsEmpty) {
  Put("b.txt", "bb");
  Put("A.txt", "a");
  Put("a/inner.txt", "");
  // The size of a folder depends on the file system, so the expected line takes it from stat.
  struct stat st {};
  ASSERT_EQ(::stat((workspace_ + "/a").c_str(), &st), 0);
  // A line holds the kind, the name and the size, parted by tabs, and the last line has no newline
  // after it. Called without a path, the tool lists the workspace.
  EXPECT_EQ(Text("list_dir", Json::object()), "dir\ta\t" + std::to_string(st.st_size) + "\nfile\tA.txt\t1\nfile\tb.txt\t2");
  EXPECT_EQ(Text("list_dir", {{"path", "new/deeper"}}), "");
  EXPECT_FALSE(Exists(workspace_ + "/new")) << "a listing makes no folder";
  // A missing folder lists as empty, but a file in its place is reported as an error, so the model
  // can tell the two apart.
  const std::string on_file = Text("list_dir", {{"path", "b.txt"}});
  EXPECT_NE(on_file.find("not a directory"), std::string::npos) << on_file;
}

// A folder of many entries lists its first ones in the order of the whole lines, and says how
// many it left out: the text goes to the model whole.
TEST_F(BuiltinToolsTest, ListDirShowsItsFirstEntriesAndCountsTheRest) {
  const size_t cap = tools::kListDirEntryLimit;
  std::vector<std::string> lines;
  // Names where the order of the names and that of the lines part: a name that another begins
  // with is followed by a tab in its line, after a control character and before ".".
  for (std::string name : {std::string("a"), std::string("a\x01"), std::string("a.b")}) {
    Put("big/" + name, "");
    lines.push_back("file\t" + name + "\t0");
  }
  Put("big/zdir/x", "");
  struct stat st {};
  ASSERT_EQ(::stat((workspace_ + "/big/zdir").c_str(), &st), 0);
  lines.push_back("dir\tzdir\t" + std::to_string(st.st_size));
  // Four entries exist already, so this adds f0 up to f(cap + 2) and brings the folder to seven
  // entries over the cap.
  for (size_t i = 0; lines.size() < cap + 7; ++i) {
    const std::string name = "f" + std::to_string(i);
    Put("big/" + name, "x");
    lines.push_back("file\t" + name + "\t1");
  }
  // Sorting whole lines puts the folder first, since "dir" comes before "file". The tab has code
  // 9, so the line of "a\x01" comes before that of "a", though the names alone sort the other way
  // round.
  std::sort(lines.begin(), lines.end());
  lines.resize(cap);
  EXPECT_EQ(Text("list_dir", {{"path", "big"}}), str::Join(lines, "\n") + "\n...[另有 7 项未列出]");
  // These two check the expected list itself: were the tricky names cut off by the cap or sorted
  // by name, the comparison above would test less than it means to.
  ASSERT_EQ(lines.front(), "dir\tzdir\t" + std::to_string(st.st_size));
  ASSERT_EQ(lines[1], "file\ta\x01\t0");

  // Exactly the cap: nothing left out, no note.
  for (size_t i = cap - 4; i < cap + 3; ++i) ASSERT_TRUE(std::filesystem::remove(workspace_ + "/big/f" + std::to_string(i)));
  // A note about left-out entries would be one more line, so a count equal to the cap already
  // rules it out.
  const auto shown = str::Split(Text("list_dir", {{"path", "big"}}), "\n");
  EXPECT_EQ(shown.size(), cap);
  EXPECT_EQ(shown.back().find("未列出"), std::string::npos);
}

// The tools that only read make no folder: not the session's workspace before anything was
// written there, and not an added folder that the user has since removed. A write makes the
// workspace.
TEST_F(BuiltinToolsTest, TheReadingToolsMakeNoFolder) {
  // The folder lies beside the data folder and is never created, so it stands for an added one
  // that is gone from the disk.
  const std::string removed = std::filesystem::path(paths::DataDir()).parent_path().string() + "/removed";
  const std::vector<std::pair<std::string, Json>> reads = {
      {"list_dir", Json::object()},
      {"list_dir", {{"path", "sub"}}},
      {"read_file", {{"path", "a.txt"}}},
      {"grep_search", {{"pattern", "x"}}},
      {"glob_search", {{"pattern", "*"}}},
      {"list_dir", {{"path", removed}}},
      {"read_file", {{"path", removed + "/a.txt"}}},
      {"grep_search", {{"pattern", "x"}, {"path", removed}}},
      {"glob_search", {{"pattern", "*"}, {"path", removed + "/sub"}}},
  };
  // The results don't matter here, only what the calls leave on the disk. Nothing may be put into
  // the workspace before this loop, or the workspace would exist already.
  for (const auto& [tool, args] : reads) {
    (void)Text(tool, args);
    EXPECT_FALSE(Exists(workspace_)) << tool << " " << args;
  }

  EXPECT_EQ(Text("write_file", {{"path", "a.txt"}, {"content", "x"}}), "已写入文件: a.txt");
  EXPECT_EQ(ReadFile(workspace_ + "/a.txt"), "x");

  // Now the missing folder is one of the session's roots, so the same calls are no longer turned
  // away for their path and get as far as looking for it. The first round couldn't show that.
  ASSERT_TRUE(agent::workspace::WriteFolders(workspace_, Json::array({Json{{"name", "gone"}, {"path", removed}}})));
  for (const auto& [tool, args] : reads) {
    (void)Text(tool, args);
    EXPECT_FALSE(Exists(removed)) << tool << " " << args;
  }
}

TEST_F(BuiltinToolsTest, GlobSearchMatchesPathsAndLastElements) {
  for (const char* f : {"readme.md", "docs/readme.md", "docs/deep/x.md", "index.ts", "src/app.ts", " lead.md",
                        "notes.txt"}) {
    Put(f, "");
  }
  struct Case {
    Json pattern;
    Json path;
    std::string want;
  };
  const Case cases[] = {
      {"*.md", nullptr, " lead.md\ndocs/deep/x.md\ndocs/readme.md\nreadme.md"},
      {"docs/*.md", nullptr, "docs/deep/x.md\ndocs/readme.md"},
      {"**/*.ts", nullptr, "index.ts\nsrc/app.ts"},
      {"src/**", nullptr, "src/app.ts"},
      {" *.md", nullptr, " lead.md"},
      {"read?e.[lm]d", nullptr, "docs/readme.md\nreadme.md"},
      {"[^r]*.md", nullptr, " lead.md\ndocs/deep/x.md\ndocs/readme.md"},
      {"[abc", nullptr, ""},
      {"   ", "docs", "docs/deep/x.md\ndocs/readme.md"},
      {nullptr, "src/app.ts", "src/app.ts"},
      {"*.md", "missing", ""},
  };
  for (const auto& c : cases) {
    Json args = Json::object();
    if (!c.pattern.is_null()) args["pattern"] = c.pattern;
    if (!c.path.is_null()) args["path"] = c.path;
    EXPECT_EQ(Text("glob_search", args), c.want) << args;
  }
}

TEST_F(BuiltinToolsTest, SearchesKeepTheirFirst200Hits) {
  // Starting at 1000 keeps the numbers four digits long, so the order of the names is that of the
  // numbers. There are 250 paths to glob and 500 lines to grep, both beyond the 200 kept.
  for (int i = 0; i < 250; ++i) Put("many/f" + std::to_string(1000 + i) + ".txt", "hit\nhit\n");
  const auto globbed = str::Split(Text("glob_search", {{"pattern", "*.txt"}}), "\n");
  ASSERT_EQ(globbed.size(), 200u);
  EXPECT_EQ(globbed.front(), "many/f1000.txt");
  EXPECT_EQ(globbed.back(), "many/f1199.txt");

  // The cap counts matching lines, not files: at two hits a file, 200 hits end with the hundredth
  // file, f1099.
  const auto grepped = str::Split(Text("grep_search", {{"pattern", "hit"}}), "\n");
  ASSERT_EQ(grepped.size(), 200u);
  EXPECT_EQ(grepped[0], "many/f1000.txt:1:hit");
  EXPECT_EQ(grepped[1], "many/f1000.txt:2:hit");
  EXPECT_EQ(grepped.back(), "many/f1099.txt:2:hit");
}

TEST_F(BuiltinToolsTest, GrepSearchReadsExpressionsOrLiteralText) {
  Put("a.txt", "Alpha one\r\nalpha two\nbeta a(b\n");
  Put("sub/b.txt", "ALPHA three\n");
  // Over 3 MiB in size, this file has a line that matches "alpha", yet no case below expects it: a
  // file this large is passed over without a word.
  Put("big.txt", std::string(3 * 1024 * 1024, 'z') + "\nAlpha big\n");
  struct Case {
    Json args;
    std::string want;
  };
  // Case is ignored unless case_sensitive is the boolean true; the string "true" doesn't count.
  // "a(b" isn't a valid expression, so it is searched as literal text. The anchors work on a line,
  // not on the file, and a carriage return stays part of its line. An empty pattern is reported
  // like a missing one.
  const Case cases[] = {
      {{{"pattern", "alpha"}}, "a.txt:1:Alpha one\r\na.txt:2:alpha two\nsub/b.txt:1:ALPHA three"},
      {{{"pattern", "Alpha"}, {"case_sensitive", true}}, "a.txt:1:Alpha one\r"},
      {{{"pattern", "Alpha"}, {"case_sensitive", "true"}}, "a.txt:1:Alpha one\r\na.txt:2:alpha two\nsub/b.txt:1:ALPHA three"},
      {{{"pattern", "a(b"}}, "a.txt:3:beta a(b"},
      {{{"pattern", "^al.*two$"}}, "a.txt:2:alpha two"},
      {{{"pattern", "alpha"}, {"path", "sub"}}, "sub/b.txt:1:ALPHA three"},
      {{{"pattern", "alpha"}, {"path", "sub/b.txt"}}, "sub/b.txt:1:ALPHA three"},
      {{{"pattern", "zzz"}}, ""},
      {{{"pattern", ""}}, "缺少 pattern"},
      {Json::object(), "缺少 pattern"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text("grep_search", c.args), c.want) << c.args;
}

TEST(BuiltinGlobMatch, TheThreeTests) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.md", "docs/readme.md", true},      {"*", "a/b/c", true},
      {"?", "/", true},                      {"a?c", "a/c", true},
      {"[a-c]x", "bx", true},                {"[^a-c]x", "bx", false},
      {"[a-c", "a", false},                  {"**/*.ts", "index.ts", true},
      {"**/*.ts", "src/app.ts", true},       {"src/**/x.go", "src/a/b/x.go", true},
      {"src/*/x.go", "src/a/b/x.go", true},  {"a\\b.txt", "a/b.txt", true},
      {"**.md", "a/b.md", true},             {"docs/*.md", "readme.md", false},
      {"**/*.ts", "index.js", false},        {"[]]", "]", true},
      {"日?.md", "日记.md", true},            {"x(1).md", "x(1).md", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::GlobMatch(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

}  // namespace
}  // namespace orv::test
