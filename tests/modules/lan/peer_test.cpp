// Identity, pinning, the peer port and pairing, through real servers and a fake node.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/auth/auth.h"
#include "common/secret/secret.h"
#include "fakes/lan_peer.h"
#include "modules/lan/contacts.h"
#include "modules/lan/lan.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/db/mapper.h"
#include "modules/lan/desk.h"

namespace orv::lan {
namespace {

// Exercises a LAN node from outside, with Desk as the node under test and FakeLanPeer as a remote
// node holding its own certificate. Calls travel both ways: CallPeer and PostJSON go out through
// the desk's Manager, peer.Call comes in on the desk's peer port, and desk.Call uses its HTTP API.
// Many steps lean on state left by earlier ones, such as the owner set by an API call, a contact's
// trust_state or a recorded pin mismatch, so statements within a test cannot be reordered freely.
// Some states are written straight into the database instead of being reached through the
// protocol.
std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LanIdentity, MadeOnceSealedReusedAndRefusedWhenBroken) {
  Desk desk;
  auto rows = db::Query(desk.DB(), model::NodeIdentityModel()).All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.node_id.size(), 64u);
  // The node id is derived, not chosen: SHA-256 over the certificate's DER bytes, 32 bytes written
  // as 64 hex digits. Another certificate therefore means another node to everyone who pinned this
  // one.
  EXPECT_EQ(row.node_id, crypto::Sha256Hex(*crypto::CertificateDER(row.cert_pem)));
  EXPECT_EQ(row.node_id, desk.M().NodeID());
  EXPECT_TRUE(secret::IsSealed(row.key_pem));
  EXPECT_EQ(row.display_name, row.device_name);

  auto info = crypto::ReadCertificate(row.cert_pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->common_name, "OrvaneAI 局域网节点");
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(info->server_auth);
  EXPECT_TRUE(info->client_auth);
  EXPECT_FALSE(info->is_ca);
  // The validity span is ten years plus one hour, so the hour comes off first. Ten calendar years
  // hold two or three leap days, 3650 + 2 or 3650 + 3, hence the bounds of 3652 and 3653 days.
  const int64_t ten_years = info->not_after_unix - info->not_before_unix - 3600;
  EXPECT_GE(ten_years, int64_t{3652} * 86400);
  EXPECT_LE(ten_years, int64_t{3653} * 86400);

  auto& keys = desk.server.server().Context().Service<secret::KeyCache>();
  // A second call finds the stored row and returns it; the different host name neither renames the
  // node nor adds a row.
  auto again = EnsureIdentity(desk.DB(), keys, "other-host");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->record.node_id, row.node_id);
  EXPECT_EQ(db::Query(desk.DB(), model::NodeIdentityModel()).Count().value(), 1);

  // Garbage, and a sound key of another certificate.
  const std::string foreign_key = *secret::Seal(keys, GenerateCertificate()->key_pem);
  // The two values fail for different reasons. The foreign key is properly sealed with the same
  // key cache and is a valid private key, so only a comparison with the row's certificate can
  // refuse it.
  for (const std::string& broken : {std::string("not a key"), foreign_key}) {
    ASSERT_TRUE(db::UpdateById(desk.DB(), model::NodeIdentityModel(), row.id, {{"key_pem", db::V(broken)}}));
    EXPECT_FALSE(EnsureIdentity(desk.DB(), keys, "h"));
    // A second Manager is built by hand on the running server's database and services, so that it
    // meets the same broken row at creation.
    contract::ModuleContext ctx;
    ctx.db = desk.server.server().Database();
    ctx.local_mode = true;
    ctx.services = desk.server.server().Context().services;
    EXPECT_FALSE(Manager::Create(ctx, {.available = true}));
  }
  // A broken identity is refused, not replaced: a fresh row would silently give the node a new id.
  EXPECT_EQ(db::Query(desk.DB(), model::NodeIdentityModel()).Count().value(), 1);
}

TEST(LanIdentity, EmptyHostNameGivesTheProductName) {
  test::TempDir tmp;
  auto db = db::Database::Open(tmp.Join("x.db"));
  ASSERT_TRUE(db);
  // No server runs here to prepare the database, so the tables must be made before EnsureIdentity
  // can query or store a row.
  ASSERT_TRUE(model::MigrateTables(**db));
  // Set before the key cache exists, so that whatever looks up LOCALAPPDATA from here on finds the
  // temporary folder and not the account's own.
  test::ScopedEnv data("LOCALAPPDATA", tmp.path().c_str());
  secret::KeyCache keys;
  auto made = EnsureIdentity(**db, keys, "");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->record.display_name, "OrvaneAI");
  EXPECT_EQ(made->record.device_name, "OrvaneAI");
}

TEST(LanPinning, OnlyTheExpectedCertificateOverTls13) {
  Desk desk;
  Manager& m = desk.M();
  test::FakeLanPeer peer, other;
  // This server is pinned by its own correct id below, so the refusal can come only from the TLS
  // version.
  test::FakeLanPeer old_peer({.tls12_only = true});
  struct Case {
    std::string name;
    test::FakeLanPeer* server;
    std::string pin;
    std::string error;  // empty: passes
  } cases[] = {
      {"exact", &peer, peer.node_id(), ""},
      {"capitals", &peer, Upper(peer.node_id()), ""},
      {"wrong", &peer, other.node_id(), "peer certificate fingerprint mismatch"},
      {"empty", &peer, "", "peer certificate fingerprint mismatch"},
      {"TLS 1.2 server", &old_peer, old_peer.node_id(), "GET"},
  };
  for (const auto& c : cases) {
    auto r = m.CallPeer("GET", c.server->URL("/v1/hello"), c.pin, "", std::chrono::seconds(10));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->status, 200) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The error is matched as a substring. For the TLS 1.2 row that is just the method name, as
      // the handshake fails before any fingerprint message applies.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
  // The fake saw this node's certificate.
  EXPECT_EQ(peer.Callers().front(), m.NodeID());

  // A refused pin is shown until a call passes; nothing is re-pinned.
  EXPECT_TRUE(m.IdentityMismatch(other.node_id()));
  EXPECT_TRUE(m.CallPeer("GET", other.URL("/v1/hello"), other.node_id(), "", std::chrono::seconds(10)));
  EXPECT_FALSE(m.IdentityMismatch(other.node_id()));
  auto posted = m.PostJSON(peer.URL("/v1/pair/request"), peer.node_id(), Json::object(), nullptr);
  EXPECT_TRUE(posted) << posted.error().message;
  auto missing = m.PostJSON(peer.URL("/v1/nothing"), peer.node_id(), Json::object(), nullptr);
  ASSERT_FALSE(missing);
  // The text is compared whole, so the literal <nil> after the status is part of the expected
  // message.
  EXPECT_EQ(missing.error().message, "peer returned 404: <nil>");
}

// A handshake that offers nothing newer than TLS 1.2.
bool Tls12HandshakeSucceeds(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Only the maximum is lowered; TLS_client_method would otherwise negotiate the newest version
  // both sides know, and the check would prove nothing.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  BIO* bio = BIO_new_ssl_connect(ctx);
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
  // A failed TCP connection gives false as well, so the result means "refused for its version"
  // only once the port is known to answer. The caller shows that first with its hello request.
  const bool ok = BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1;
  // Frees the whole chain, the SSL layer and the socket beneath it, after which the context's own
  // reference is dropped.
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  // A failed handshake leaves entries in this thread's OpenSSL error queue, where they could make
  // a later SSL_get_error on the same thread report a failure that is not its own.
  ERR_clear_error();
  return ok;
}

TEST(LanPeerPort, TheCertificateDecidesWhoCalls) {
  Desk desk;
  Manager& m = desk.M();
  test::FakeLanPeer peer;
  const std::string self = m.NodeID();
  ASSERT_GT(m.Port(), 0);

  // The port's certificate is the node id, and nothing older than TLS 1.3 gets in.
  auto hello = peer.Call("GET", desk.PeerURL("/v1/hello"), self, "", false);
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(json::GetString(*json::Parse(hello->body), "node_id"), self);
  EXPECT_FALSE(Tls12HandshakeSucceeds(m.Port()));

  // Sends one and the same request at each stage and returns its status and "detail", so that only
  // the desk's state and the certificate explain a change of answer. An empty body is read as "{}"
  // because the parse result is dereferenced; a failed transport gives 0 and an empty string.
  auto guarded = [&](bool with_cert, httpclient::HeaderList headers = {}) {
    auto r = peer.Call("GET", desk.PeerURL("/v1/profile/assets?participant_id=ai:x:r"), self, "", with_cert,
                       std::move(headers));
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::make_pair(r->status, json::GetString(*json::Parse(r->body.empty() ? "{}" : r->body), "detail"))
             : std::make_pair(0, std::string());
  };
  EXPECT_EQ(guarded(false), std::make_pair(401, std::string("客户端证书缺失")));
  // The certificate is now accepted, but nobody has used the LAN API yet, so there is no owner
  // whose contacts could be consulted.
  EXPECT_EQ(guarded(true), std::make_pair(401, std::string("本机用户尚未登录")));
  // The owner is whoever uses the LAN API.
  ASSERT_EQ(desk.Call("GET", "/api/lan/status").status, 200);
  EXPECT_EQ(guarded(true), std::make_pair(403, std::string("设备不在当前局域网内")));
  // Being nearby is no pass.
  m.ObserveNode({.node_id = peer.node_id(), .display_name = "Fake", .endpoint = peer.URL(""),
                 .cert_fingerprint = peer.node_id()});
  EXPECT_EQ(guarded(true), std::make_pair(403, std::string("设备不在当前局域网内")));
  // Observing a node leaves no contact row behind; the first one comes from the pair request
  // further down.
  EXPECT_FALSE(FindContact(desk.DB(), desk.admin_id, peer.node_id()).value());

  // A pair request must name the certificate's own id, exactly.
  Json payload = peer.PairPayload();
  // Unlike a pin given to CallPeer, where capitals pass, the id in a pair payload is compared
  // case-sensitively.
  payload["node_id"] = Upper(peer.node_id());
  auto shouted = peer.Call("POST", desk.PeerURL("/v1/pair/request"), self, json::Dump(payload));
  EXPECT_EQ(shouted->status, 400);
  // Anyone with a certificate reaches the listener: a body that makes millions of values is
  // refused before it is built.
  std::string crowded = "[";
  // Adds 600,000 empty arrays at three bytes each, and the closing text adds one more: about 1.8
  // MB of valid JSON. The body is small for the number of values it holds, and the 413 shows it is
  // not merely rejected as malformed.
  for (int i = 0; i < 600'000; ++i) crowded += "[],";
  crowded += "[]]";
  auto flooded = peer.Call("POST", desk.PeerURL("/v1/pair/request"), self, crowded);
  ASSERT_TRUE(flooded);
  EXPECT_EQ(flooded->status, 413);
  // The same payload gets 202 on the next call, so the missing certificate alone causes this 401.
  EXPECT_EQ(peer.Call("POST", desk.PeerURL("/v1/pair/request"), self, json::Dump(peer.PairPayload()), false)->status, 401);
  auto asked = peer.Call("POST", desk.PeerURL("/v1/pair/request"), self, json::Dump(peer.PairPayload()));
  EXPECT_EQ(asked->status, 202);
  auto contact = FindContact(desk.DB(), desk.admin_id, peer.node_id()).value();
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->trust_state, "pending_in");
  EXPECT_EQ(contact->endpoint, "https://127.0.0.1:" + std::to_string(peer.port()));
  // A pending_in contact exists by now, yet it opens nothing: asking to pair gives no access
  // before the owner agrees.
  EXPECT_EQ(guarded(true).first, 403);
  // An accept from a node nobody asked is refused.
  EXPECT_EQ(peer.Call("POST", desk.PeerURL("/v1/pair/accept"), self, json::Dump(peer.PairPayload()))->status, 403);

  // Once trusted, the handler hears the certificate's id whatever the header said.
  ASSERT_TRUE(db::UpdateById(desk.DB(), model::ContactModel(), contact->id, {{"trust_state", db::V("trusted")}}));
  const std::string other(64, 'e');
  // The path under static matches the avatar_url given to the AI member below; without the file,
  // the final 200 could not be reached.
  desk.server.dir().Write("TobrinAI/static/uploads/files/bot.png", "PNG");
  // An ASSERT returns from the function it stands in, so this lambda must return void, and a
  // failed insert ends only the lambda, not the test.
  auto member = [&](std::string participant, std::string type, std::string node, std::string avatar) {
    model::ConversationMember row;
    row.owner_user_id = desk.admin_id;
    row.conversation_id = "c1";
    row.participant_id = std::move(participant);
    row.participant_type = std::move(type);
    row.node_id = std::move(node);
    row.avatar_url = std::move(avatar);
    ASSERT_TRUE(db::Insert(desk.DB(), model::ConversationMemberModel(), row));
  };
  member("ai:" + self + ":r", "ai", self, "/static/uploads/files/bot.png");
  member("node:" + other, "human", other, "");
  auto asset = [&](httpclient::HeaderList headers) {
    return peer.Call("GET", desk.PeerURL("/v1/profile/assets?participant_id=ai:" + self + ":r"), self, "", true,
                     std::move(headers))
        ->status;
  };
  EXPECT_EQ(asset({}), 404);  // the fake's person sits in no conversation with the AI member
  // The node named in the header does sit in c1 with the AI member, so believing the header would
  // give 200. The 404 shows that the certificate's id is used instead.
  EXPECT_EQ(asset({{"X-LAN-Peer-Node-ID", other}}), 404);
  member("node:" + peer.node_id(), "human", peer.node_id(), "");
  // The fake's own id has just joined c1, and the request that gave 404 now succeeds with nothing
  // else changed.
  EXPECT_EQ(asset({}), 200);
}

// Any caller of the port gets the owner's picture: an uploaded picture, never another user's
// memory attachment that the owner names as an avatar.
TEST(LanPeerPort, TheAvatarIsOnlyAnUploadedPicture) {
  Desk desk;
  test::FakeLanPeer peer;
  desk.SignIn();
  // Both pictures really exist on disk, so the 404 for this one comes from where it lies and not
  // from a missing file.
  desk.server.dir().Write("TobrinAI/static/uploads/memories/9/4/private.png", "CAROL'S MEMORY");
  desk.server.dir().Write("TobrinAI/static/uploads/files/2026/01/02/me.png", "UPLOADED");
  // Setting the avatar is expected to succeed for either path; the refusal comes when the peer
  // port serves it. Background tasks are waited for before the peer asks, and the peer shows no
  // certificate.
  auto served = [&](const std::string& avatar) {
    EXPECT_EQ(desk.Call("POST", "/api/users/avatar", Json{{"avatar_url", avatar}}).status, 200);
    desk.M().WaitForTasks();
    auto r = peer.Call("GET", desk.PeerURL("/v1/profile/avatar"), desk.M().NodeID(), "", false);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  EXPECT_EQ(served("/static/uploads/memories/9/4/private.png").first, 404);
  EXPECT_EQ(served("/static/uploads/files/2026/01/02/me.png"), std::make_pair(200, std::string("UPLOADED")));
}

TEST(LanPairing, TwoDesktopsPairWithTheCodeBothSee) {
  test::TempDir cache;
  // Both desks are given the same cache folder, and each is expected to list the other as nearby
  // below.
  Desk a(cache.path()), b(cache.path());
  const std::string id_a = a.M().NodeID(), id_b = b.M().NodeID();
  ASSERT_EQ(a.Call("GET", "/api/lan/status").status, 200);
  ASSERT_EQ(b.Call("GET", "/api/lan/status").status, 200);

  auto nearby = a.Parse(a.Call("GET", "/api/lan/nearby"));
  ASSERT_EQ(nearby.size(), 1u) << nearby.dump();
  EXPECT_EQ(json::GetString(nearby[0], "node_id"), id_b);
  EXPECT_EQ(json::GetString(nearby[0], "trust_state"), "");
  const std::string code = json::GetString(nearby[0], "pair_code");
  EXPECT_EQ(code, PairCode(id_a, id_b));
  auto seen_by_b = b.Parse(b.Call("GET", "/api/lan/nearby"));
  ASSERT_EQ(seen_by_b.size(), 1u);
  EXPECT_EQ(json::GetString(seen_by_b[0], "pair_code"), code);
  EXPECT_EQ(a.Parse(a.Call("GET", "/api/lan/contacts")), Json::array());

  // The real code could happen to be 000000, in which case 000001 is used, so the wrong code never
  // matches by chance.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto refused = a.Call("POST", "/api/lan/contacts/" + id_b + "/request", Json{{"pair_code", wrong}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Desk::Detail(refused), "配对码不一致");
  EXPECT_EQ(b.Parse(b.Call("GET", "/api/lan/contacts")), Json::array());  // nothing was sent

  auto asked = a.Call("POST", "/api/lan/contacts/" + id_b + "/request", Json{{"pair_code", code}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // One request leaves two views of it: pending_out on the side that asked, pending_in on the side
  // that must answer, both with the same code.
  EXPECT_EQ(json::GetString(Desk::Parse(asked), "trust_state"), "pending_out");
  auto pending = b.Parse(b.Call("GET", "/api/lan/contacts"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(json::GetString(pending[0], "trust_state"), "pending_in");
  EXPECT_EQ(json::GetString(pending[0], "pair_code"), code);
  EXPECT_EQ(b.Parse(b.Call("GET", "/api/lan/status"))["pending_count"], 1);

  // A wrong code on accept is refused without ending the request: the right code still works on
  // the next call.
  EXPECT_EQ(Desk::Detail(b.Call("POST", "/api/lan/contacts/" + id_a + "/accept", Json{{"pair_code", wrong}})),
            "配对码不一致");
  auto accepted = b.Call("POST", "/api/lan/contacts/" + id_a + "/accept", Json{{"pair_code", code}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  for (auto* desk : {&a, &b}) {
    auto contacts = desk->Parse(desk->Call("GET", "/api/lan/contacts"));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(json::GetString(contacts[0], "trust_state"), "trusted");
    // The code is shown only while it is needed; once both sides are trusted it leaves the
    // contact.
    EXPECT_FALSE(contacts[0].contains("pair_code"));
    EXPECT_TRUE(json::GetBool(contacts[0], "online"));
  }

  // Remarks: 100 characters fit, 101 do not, blanks clear.
  const std::string path = "/api/lan/contacts/" + id_b + "/remark";
  std::string hundred;
  // This character takes three bytes in UTF-8, so the accepted remark is 300 bytes long. A limit
  // counted in bytes would fail here.
  for (int i = 0; i < 100; ++i) hundred += "字";
  EXPECT_EQ(a.Call("POST", path, Json{{"remark", hundred}}).status, 200);
  EXPECT_EQ(Desk::Detail(a.Call("POST", path, Json{{"remark", hundred + "字"}})), "备注长度不能超过 100 字");
  // The remark takes the place of the name, and the refused 101-character one has not overwritten
  // it. Once cleared, the name falls back to display_name.
  EXPECT_EQ(json::GetString(a.Parse(a.Call("GET", "/api/lan/contacts"))[0], "name"), hundred);
  EXPECT_EQ(a.Call("POST", path, Json{{"remark", "   "}}).status, 200);
  auto cleared = a.Parse(a.Call("GET", "/api/lan/contacts"))[0];
  EXPECT_EQ(json::GetString(cleared, "name"), json::GetString(cleared, "display_name"));
  EXPECT_EQ(a.Call("DELETE", "/api/lan/contacts/" + id_b).status, 400);  // online
}

TEST(LanContacts, RemovalKeepsOnlyPairedPeersForRestore) {
  Desk desk;
  ASSERT_EQ(desk.Call("GET", "/api/lan/status").status, 200);
  const std::string paired(64, '1'), asked(64, '2');
  // Contacts are inserted directly for ids with no running node behind them, so neither is online
  // and both can be deleted, unlike the online contact in the pairing test.
  ASSERT_TRUE(UpsertContact(desk.DB(), desk.admin_id, paired, {.display_name = "P", .trust_state = "trusted"}));
  ASSERT_TRUE(UpsertContact(desk.DB(), desk.admin_id, asked, {.display_name = "Q", .trust_state = "pending_in"}));

  EXPECT_EQ(desk.Call("DELETE", "/api/lan/contacts/" + paired).status, 200);
  EXPECT_EQ(desk.Call("DELETE", "/api/lan/contacts/" + asked).status, 200);
  auto removed = desk.Parse(desk.Call("GET", "/api/lan/contacts/removed"));
  // Both deletions succeed, but only the contact that had been trusted can be restored; the
  // pending one is gone for good.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(json::GetString(removed[0], "node_id"), paired);
  EXPECT_EQ(desk.Parse(desk.Call("GET", "/api/lan/contacts")), Json::array());

  auto restored = desk.Call("POST", "/api/lan/contacts/" + paired + "/restore");
  ASSERT_EQ(restored.status, 200);
  EXPECT_EQ(json::GetString(Desk::Parse(restored), "trust_state"), "trusted");
  EXPECT_EQ(Desk::Detail(desk.Call("POST", "/api/lan/contacts/" + asked + "/restore")), "已移除联系人不存在");
  // The path segment decodes to two spaces, which count as an empty id and get their own message
  // instead of "not found".
  EXPECT_EQ(Desk::Detail(desk.Call("POST", "/api/lan/contacts/%20%20/restore")), "联系人标识不能为空");
  EXPECT_EQ(Desk::Detail(desk.Call("DELETE", "/api/lan/contacts/" + asked)), "联系人不存在");
}

TEST(LanConfig, TheServiceCheckComesBeforeTheUserCheck) {
  Desk desk;
  // An object without "enabled" switches the service off; a missing field is not read as "leave
  // unchanged". The listener closes with it, and its port becomes 0.
  EXPECT_EQ(Desk::Parse(desk.Call("PUT", "/api/lan/config", Json::object())), (Json{{"available", true}, {"enabled", false}}));
  EXPECT_EQ(desk.M().Port(), 0);
  // These requests carry no signed-in user and the service is off, so both checks would refuse
  // them. The 403 with the service's message shows which one runs first.
  for (std::string path : {"/api/lan/contacts", "/api/lan/nearby", "/api/lan/events"}) {
    auto r = desk.Call("GET", path, nullptr, false);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Desk::Detail(r), "局域网聊天尚未开启") << path;
  }
  // Status is the exception: it asks for a user even while the service is off, and a signed-in
  // user still gets an answer, with port 0.
  EXPECT_EQ(desk.Call("GET", "/api/lan/status", nullptr, false).status, 401);
  auto status = Desk::Parse(desk.Call("GET", "/api/lan/status"));
  EXPECT_EQ(status["pending_count"], 0);
  EXPECT_EQ(status["port"], 0);
  // A string is refused, not converted, and the message names the field and the type it should
  // have.
  EXPECT_EQ(Desk::Detail(desk.Call("PUT", "/api/lan/config", Json{{"enabled", "yes"}})),
            "局域网聊天配置格式错误：字段 \"enabled\" 应为 boolean");
  EXPECT_EQ(Desk::Parse(desk.Call("PUT", "/api/lan/config", Json{{"enabled", true}}))["enabled"], true);
  // Switching the service on opens the listener again within the same running server.
  EXPECT_GT(desk.M().Port(), 0);
}

}  // namespace
}  // namespace orv::lan
