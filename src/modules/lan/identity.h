#pragma once
// This desktop's identity on the LAN: a self-signed certificate whose SHA-256 is the node id.
// The same certificate serves both ends of every peer connection.
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "modules/lan/model/lan.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::lan {

inline constexpr std::string_view kCertificateName = "OrvaneAI 局域网节点";

// What every TLS connection of the node uses. key_pem is the opened key; only the sealed form
// is stored.
struct Identity {
  model::NodeIdentity record;  // record.key_pem as stored (sealed)
  std::string cert_pem;
  std::string key_pem;
};

struct GeneratedCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::string node_id;
};

// The lower-case hex SHA-256 of a certificate's DER bytes.
std::string Fingerprint(std::string_view der);

// A fresh P-256 key and certificate (10 years, server and client authentication, "localhost").
Result<GeneratedCertificate> GenerateCertificate();

// The first identity row, or a new one made on first start (the host name as display and
// device name, "OrvaneAI" without one). A stored key that cannot be opened or does not match
// its certificate fails: a node never silently becomes another one.
Result<Identity> EnsureIdentity(db::Database& db, secret::KeyCache& keys, std::string_view host_name);

// Whether the stored identity, when there is one, opens with the data key (nullptr: its file is
// missing) and matches its certificate. Only reads: the start runs it before anything is written,
// so that a node that would fail to load refuses the start with the database untouched.
Result<> CheckStoredIdentity(db::Database& db, const secret::Key* data_key);

// The machine's host name, empty when it cannot be read.
std::string MachineHostName();

}  // namespace orv::lan
