// The plain parts of discovery, the hub and the avatar serving, each as a table of cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "modules/lan/discovery.h"
#include "modules/lan/hub.h"
#include "modules/lan/profile.h"
#include "platform/json/json.h"
#include "support/recording_writer.h"
#include "support/test_support.h"

namespace orv::lan {
namespace {

// A backslash before three digits stands for one byte in decimal, so \229\177\128 gives E5 B1 80,
// the UTF-8 form of 局. Before anything else the backslash is dropped and the next byte kept, as in
// "\.dot". A backslash at the very end has nothing to quote and stays.
TEST(DecodeMDNSText, ReversesPresentationEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"\\229\\177\\128", "局"},
      {"a\\\\b", "a\\b"},
      {"\\300", "300"},              // above 255: the backslash only quotes the next byte
      {"\\255\\254", "\\255\\254"},  // decodes to bytes that are not UTF-8: left as it came
      {"\\.dot", ".dot"},
      {"end\\", "end\\"},
      {"\\12", "12"},  // two digits are no byte escape
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMDNSText(c.in), c.want) << c.in;
}

// The address is tried in order: host_ip from the TXT strings, then the IPv4 of the answer, then
// an IPv4 mapped into IPv6. A candidate from a loopback, link-local or benchmark range is passed
// over for the next one. When none is left, or the node id is blank, missing or our own, there is
// no node.
TEST(NodeFromBrowse, TakesTheFirstUsableAddressAndIgnoresItself) {
  const Time now = Time::Now();
  // Port 4567 is the same for every result, so the expected endpoints differ by address alone.
  auto result = [](std::vector<std::string> txt, std::optional<IPv4> v4) {
    BrowseResult r;
    r.instance = "box-abc";
    r.port = 4567;
    r.txt = std::move(txt);
    r.ipv4 = v4;
    return r;
  };
  struct Case {
    std::string name;
    BrowseResult in;
    std::string endpoint;  // empty: ignored
  } cases[] = {
      {"host_ip wins", result({"node_id=n1", "host_ip=192.168.1.9"}, IPv4{192, 168, 1, 20}), "https://192.168.1.9:4567"},
      {"benchmark host_ip", result({"node_id=n1", "host_ip=198.18.0.7"}, IPv4{192, 168, 1, 20}), "https://192.168.1.20:4567"},
      {"link-local host_ip", result({"node_id=n1", "host_ip=169.254.1.2"}, IPv4{192, 168, 1, 20}),
       "https://192.168.1.20:4567"},
      {"empty host_ip", result({"node_id=n1", "host_ip="}, IPv4{192, 168, 1, 20}), "https://192.168.1.20:4567"},
      {"nothing usable", result({"node_id=n1", "host_ip=127.0.0.1"}, IPv4{169, 254, 0, 1}), ""},
      {"own advertisement", result({"node_id=self", "host_ip=192.168.1.9"}, std::nullopt), ""},
      {"node_id without =", result({"node_id", "host_ip=192.168.1.9"}, std::nullopt), ""},
      {"blank node id", result({"node_id=  ", "host_ip=192.168.1.9"}, std::nullopt), ""},
  };
  for (const auto& c : cases) {
    auto node = NodeFromBrowse(c.in, "self", now);
    // An empty endpoint in the table means that no node may come back; the continue keeps the
    // checks below from reading an empty optional.
    if (c.endpoint.empty()) {
      EXPECT_FALSE(node) << c.name;
      continue;
    }
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(node->endpoint, c.endpoint) << c.name;
    // No case sends a fingerprint, so the value must come from node_id: a node's id is also the
    // fingerprint its certificate is held to.
    EXPECT_EQ(node->cert_fingerprint, "n1") << c.name;
  }

  BrowseResult mapped = result({"node_id=n2", "name=\\229\\177\\128", "device=pc"}, std::nullopt);
  // These bytes are ::ffff:10.0.0.7. With neither host_ip nor an IPv4 given, the endpoint can come
  // only from the last four bytes.
  mapped.ipv6 = std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
  auto node = NodeFromBrowse(mapped, "self", now);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->endpoint, "https://10.0.0.7:4567");
  // The name arrived in its escaped form, so this also shows that the TXT values pass through the
  // decoding tested above.
  EXPECT_EQ(node->display_name, "局");
  EXPECT_EQ(node->device_name, "pc");
}

TEST(PreferredLANInterface, SkipsVirtualAndPrefersPrivate) {
  for (std::string name : {"vEthernet (WSL)", "Tailscale", "Clash VPN", "Meta", "docker0", "veth12ab", "br-1f2e",
                           "virbr0", "wg0", "tun0", "zt3jn", "lxcbr0", "vboxnet0"})
    EXPECT_TRUE(IsVirtualInterfaceName(name)) << name;
  for (std::string name : {"eth0", "enp3s0", "wlan0", "wlp2s0"}) EXPECT_FALSE(IsVirtualInterfaceName(name)) << name;

  // The two false values are the loopback and point-to-point flags, which the "lo" and "ppp0"
  // cases set by hand.
  auto iface = [](std::string name, IPv4 a, bool up = true) {
    return InterfaceAddress{std::move(name), up, false, false, a};
  };
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> in;
    std::optional<std::string> want;
  } cases[] = {
      {"private over earlier CGNAT", {iface("eth1", {100, 64, 0, 3}), iface("eth0", {192, 168, 0, 5})}, "192.168.0.5"},
      {"only CGNAT", {iface("eth1", {100, 64, 0, 3})}, "100.64.0.3"},
      {"virtual skipped", {iface("docker0", {172, 17, 0, 1}), iface("eth0", {10, 1, 2, 3})}, "10.1.2.3"},
      {"down skipped", {iface("eth0", {192, 168, 0, 5}, false)}, std::nullopt},
      {"loopback flag", {InterfaceAddress{"lo", true, true, false, IPv4{192, 168, 9, 9}}}, std::nullopt},
      {"point-to-point", {InterfaceAddress{"ppp0", true, false, true, IPv4{10, 0, 0, 1}}}, std::nullopt},
      {"link-local only", {iface("eth0", {169, 254, 3, 4})}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = PreferredLANInterface(c.in);
    if (!c.want) {
      EXPECT_FALSE(chosen) << c.name;
      continue;
    }
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(IPv4Text(chosen->address), *c.want) << c.name;
  }
}

// The instance name is the device name, a dash and at most twelve characters of the node id: "abc"
// is used whole, while 64 times "f" is cut to twelve. The full id travels in the TXT strings, and
// their order is part of what is compared.
TEST(ServiceRecord, CarriesIdentityInTxtAndAShortInstanceName) {
  auto r = BuildServiceRecord("abc", "Ann", "PC", "/static/uploads/a.png", 4000, IPv4{192, 168, 1, 2}, "pc");
  EXPECT_EQ(r.instance, "PC-abc");
  EXPECT_EQ(r.txt, (std::vector<std::string>{"node_id=abc", "name=Ann", "device=PC", "avatar=/static/uploads/a.png",
                                             "host_ip=192.168.1.2", "version=1"}));
  auto none = BuildServiceRecord(std::string(64, 'f'), "Ann", "PC", "", 4000, std::nullopt, "pc");
  EXPECT_EQ(none.instance, "PC-ffffffffffff");
  // Without an address the host_ip key is still sent, with an empty value; NodeFromBrowse then
  // falls back to the address of the answer.
  EXPECT_EQ(none.txt[4], "host_ip=");
}

// The two nodes of a pair each put their own id first, so the code must not depend on the order,
// or their users would compare different digits.
TEST(PairCode, IsSymmetricSixDigits) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(PairCode(a, b), PairCode(b, a));
  EXPECT_EQ(PairCode(a, b).size(), 6u);
  EXPECT_NE(PairCode(a, b), PairCode(a, std::string(64, 'c')));
}

TEST(LocalRegistry, RecordsFreshLocalEntriesAndDeletesStaleOnes) {
  test::TempDir tmp;
  const std::string dir = tmp.Join("lumeran-ai/lan-nodes");
  const Time now = Time::Now();
  // The file is named after the node id, and the folder must end up open to its owner alone (mode
  // 0700), since reading refuses a folder that others may write into.
  WriteLocalRegistry(dir, {.node_id = "self", .endpoint = "https://127.0.0.1:1", .cert_fingerprint = "self"});
  ASSERT_TRUE(std::filesystem::exists(dir + "/self.json"));
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Writes an entry by hand with a chosen age, counted back from the same now that is later passed
  // to the reader; a negative age lies in the future.
  auto entry = [&](std::string id, int age_seconds, std::string endpoint, std::string fingerprint) {
    Json j{{"node_id", id}, {"display_name", "N " + id}, {"device_name", "d"}, {"avatar_url", ""},
           {"endpoint", endpoint}, {"cert_fingerprint", fingerprint},
           {"updated_at", Time::FromUnix(now.Unix() - age_seconds).RFC3339Nano()}};
    tmp.Write("lumeran-ai/lan-nodes/" + id + ".json", json::Dump(j));
  };
  entry("fresh", 5, "https://127.0.0.1:7001", "fresh");
  // An age of 5 s is still fresh and 13 s is stale, so the limit lies somewhere between the two.
  entry("stale", 13, "https://127.0.0.1:7002", "stale");
  // Written by a server whose clock has since been set back: as stale as one from the past.
  entry("ahead", -13, "https://127.0.0.1:7005", "ahead");
  // Both entries are recent but must not be returned: the first has an endpoint off this machine,
  // the second a fingerprint that differs from its node id.
  entry("remote", 5, "https://10.0.0.2:7003", "remote");
  entry("pinless", 5, "https://127.0.0.1:7004", "other");
  tmp.Write("lumeran-ai/lan-nodes/broken.json", "{not json");

  // Of the seven files one comes back. self.json is left out because its id is the one passed in;
  // stale entries are also deleted, while the remote and the unreadable one are skipped and stay
  // on disk.
  auto found = ReadLocalRegistry(dir, "self", now);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].node_id, "fresh");
  // The time is the entry's own updated_at, not the moment of reading; otherwise a node that has
  // stopped would look alive at each read.
  EXPECT_EQ(found[0].last_seen_at.Unix(), now.Unix() - 5);
  EXPECT_FALSE(std::filesystem::exists(dir + "/stale.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/ahead.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/remote.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/broken.json"));

  // A folder others may write into is not used at all.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(ReadLocalRegistry(dir, "self", now).empty());
  // Removal applies the same rule as reading: in a folder open to others it touches nothing, so
  // even our own entry stays.
  RemoveLocalRegistry(dir, "self");
  EXPECT_TRUE(std::filesystem::exists(dir + "/self.json"));
}

// Three subscribers show the separation: slow never reads, reader empties its queue after each
// event, and other_user belongs to user 2. The 40 events must outnumber kQueueSize, or nothing
// would be dropped.
TEST(EventHub, AFullQueueDropsForThatSubscriberOnlyAndUsersStayApart) {
  EventHub hub;
  int woken = 0;
  auto slow = hub.Subscribe(1, [&] { ++woken; });
  auto reader = hub.Subscribe(1, nullptr);
  auto other_user = hub.Subscribe(2, nullptr);
  int read = 0;
  for (int i = 0; i < 40; ++i) {
    hub.Emit(1, {.type = "presence_changed", .node_id = std::to_string(i)});
    while (reader->Next()) ++read;
  }
  EXPECT_EQ(slow->Queued(), EventHub::kQueueSize);
  // The callback runs once per event that was queued; a dropped event wakes nobody.
  EXPECT_EQ(woken, static_cast<int>(EventHub::kQueueSize));
  EXPECT_EQ(slow->Next()->node_id, "0");  // the oldest stay; the new ones were dropped
  EXPECT_EQ(read, 40);
  EXPECT_EQ(other_user->Queued(), 0u);
  hub.Unsubscribe(reader);
  // A second Unsubscribe must do no harm. The reader's queue was already empty, so the empty
  // Next() below proves that the later event did not reach it.
  hub.Unsubscribe(reader);
  hub.Emit(1, {.type = "x"});
  EXPECT_FALSE(reader->Next());
  EXPECT_EQ(json::Dump(LocalEventJson({.type = "contacts_changed", .node_id = "n"})),
            R"({"type":"contacts_changed","node_id":"n"})");
}

TEST(ServeProfileImage, ServesOnlyPicturesOfTheSharedFolders) {
  test::TempDir tmp;
  const std::string root = tmp.Join("static");
  tmp.Write("static/uploads/files/a.png", "PNGDATA");
  tmp.Write("static/lan/avatars/1/b.jpg", "JPGDATA");
  tmp.Write("static/uploads/files/x.svg", "<svg/>");
  tmp.Write("static/uploads/memories/3/7/private.png", "MEMORY");
  tmp.Write("static/uploads/a.png", "OUTSIDE THE UPLOADED FILES");
  tmp.Write("static/conf/secret.png", "SECRET");
  tmp.Write("static/sqlite.png", "DB");
  tmp.Write("outside.png", "OUT");
  // The first link leads out of the root. The other two stay inside it but leave the shared
  // folders, so comparing the resolved path with the root alone would let them through.
  std::filesystem::create_symlink(tmp.Join("outside.png"), root + "/uploads/files/link.png");
  std::filesystem::create_symlink(root + "/conf/secret.png", root + "/uploads/files/conf.png");
  std::filesystem::create_symlink(root + "/uploads/memories/3/7/private.png", root + "/uploads/files/memory.png");
  // Host and query are ignored, so a full URL finds the same file as its path. From uploads/files,
  // two steps up reach static, which makes ../../conf/secret.png an existing file; the %2e%2e form
  // spells the same path.
  struct Case {
    std::string address;
    int status;
  } cases[] = {
      {"/static/uploads/files/a.png", 200},
      {"http://192.168.1.5:8006/static/uploads/files/a.png?v=2", 200},
      {"/static/lan/avatars/1/b.jpg", 200},
      {"/static/uploads/files/../../conf/secret.png", 404},
      {"/static/uploads/files/%2e%2e/%2e%2e/conf/secret.png", 404},
      {"/static/sqlite.png", 404},
      {"/static/uploads/files/x.svg", 404},
      {"/static/uploads/files/link.png", 404},
      {"/static/uploads/files/conf.png", 404},
      {"/static/Uploads/files/a.png", 404},  // letter case counts on Linux
      // Another user's memory attachment, named as it is, through the folder above or by a link.
      {"/static/uploads/memories/3/7/private.png", 404},
      {"/static/uploads/files/../memories/3/7/private.png", 404},
      {"/static/uploads/files/memory.png", 404},
      {"/static/uploads/a.png", 404},
      {"/elsewhere/a.png", 404},
      {"", 404},
  };
  for (const auto& c : cases) {
    // A new writer for each case keeps the status and headers of the previous one from counting.
    test::RecordingWriter w;
    http::Request r;
    r.method = "GET";
    ServeProfileImage(w, r, root, c.address);
    EXPECT_EQ(w.status, c.status) << c.address;
    if (c.status == 200) {
      // The header keeps a browser from guessing another content type for an uploaded file.
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.address;
    }
  }
}

// A known content type decides by itself. Otherwise the ending of the address is used if it is
// short and made of plain letters or digits; no ending, a long one or "p-g" gives ".img".
TEST(AvatarExtension, FollowsTypeThenAddress) {
  struct Case {
    std::string type, address, want;
  } cases[] = {
      {"image/jpeg", "", ".jpg"},
      {"image/png", "", ".png"},
      {"image/x-unknown", "https://h/a/pic.webp", ".webp"},
      {"image/x-unknown", "https://h/a/pic", ".img"},
      {"image/x-unknown", "https://h/a/pic.verylongext", ".img"},
      {"image/x-unknown", "https://h/a/pic.p-g", ".img"},
  };
  for (const auto& c : cases) EXPECT_EQ(AvatarExtension(c.type, c.address), c.want) << c.type << " " << c.address;
  // The result becomes part of a file name: colons are dropped, dashes stay, and a fixed word
  // replaces a name of which nothing is left.
  EXPECT_EQ(SafeProfilePart("ai:ab12:role-1"), "aiab12role-1");
  EXPECT_EQ(SafeProfilePart("::"), "contact");
}

}  // namespace
}  // namespace orv::lan
