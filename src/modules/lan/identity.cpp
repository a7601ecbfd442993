/*
 * Makes, stores, loads and checks the certificate and key that name this node. EnsureIdentity
 * loads the first row or creates one, sealing the key before it is stored; CheckStoredIdentity
 * tests the same row without creating anything. Both order by id and take one row, so they judge
 * the same identity.
 */
#include "modules/lan/identity.h"

#include <unistd.h>

#include <climits>

#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/db/mapper.h"

namespace orv::lan {

std::string Fingerprint(std::string_view der) { return crypto::Sha256Hex(der); }

Result<GeneratedCertificate> GenerateCertificate() {
  crypto::CertificateTemplate tmpl;
  tmpl.common_name = std::string(kCertificateName);
  tmpl.dns_names = {"localhost"};
  auto made = crypto::MakeSelfSignedCertificate(tmpl);
  if (!made) return Fail(made.error());
  // The node id hashes the DER bytes, not the PEM text, so line breaks in the PEM have no part in
  // it.
  return GeneratedCertificate{made->cert_pem, made->key_pem, Fingerprint(made->der)};
}

std::string MachineHostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  // gethostname may leave out the terminator when it cuts a long name; the last byte, outside the
  // size passed, stays zero and ends the string.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Result<Identity> EnsureIdentity(db::Database& db, secret::KeyCache& keys, std::string_view host_name) {
  auto stored = db::Query(db, model::NodeIdentityModel()).Order("id asc").Take();
  if (!stored) return Fail(stored.error());
  // A failed query has already returned above. An empty optional here means there is no row, and
  // only then is a new identity made.
  if (*stored) {
    Identity identity{**stored, (*stored)->cert_pem, ""};
    auto key = secret::Open(keys, identity.record.key_pem);
    if (!key) return Fail(Wrap("lan identity: the stored key cannot be opened", key.error()));
    if (auto pair = crypto::CheckKeyPair(identity.cert_pem, *key); !pair)
      return Fail(Wrap("lan identity", pair.error()));
    identity.key_pem = std::move(*key);
    return identity;
  }
  auto made = GenerateCertificate();
  if (!made) return Fail(made.error());
  auto sealed = secret::Seal(keys, made->key_pem);
  if (!sealed) return Fail(sealed.error());
  std::string name = host_name.empty() ? "OrvaneAI" : std::string(host_name);
  model::NodeIdentity row;
  row.node_id = made->node_id;
  row.display_name = name;
  row.device_name = name;
  row.cert_pem = made->cert_pem;
  row.key_pem = *sealed;
  if (auto inserted = db::Insert(db, model::NodeIdentityModel(), row); !inserted) return Fail(inserted.error());
  return Identity{row, made->cert_pem, made->key_pem};
}

Result<> CheckStoredIdentity(db::Database& db, const secret::Key* data_key) {
  auto stored = db::Query(db, model::NodeIdentityModel()).Order("id asc").Take();
  if (!stored) return Fail(Wrap("read the LAN identity", stored.error()));
  if (!*stored) return Ok();
  const std::string data_key_path = secret::DefaultKeyPath();
  std::string key = (*stored)->key_pem;
  // A key stored unsealed is checked as it is, so a missing data key fails only for a sealed one.
  if (secret::IsSealed(key)) {
    if (!data_key)
      return Fail("the LAN identity's key is sealed with the data key " + data_key_path +
                  ", which is missing: restore that key file");
    auto opened = data_key->Open(key);
    if (!opened)
      return Fail("the LAN identity's key does not open with the data key " + data_key_path +
                  ": restore the key file that sealed it");
    key = std::move(*opened);
  }
  if (auto pair = crypto::CheckKeyPair((*stored)->cert_pem, key); !pair)
    return Fail(Wrap("the LAN identity's certificate and key do not match (restore the database from a backup)",
                     pair.error()));
  return Ok();
}

}  // namespace orv::lan
