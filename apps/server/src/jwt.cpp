/*
 * Verifies RS256 ID tokens for social sign-in. IdTokenVerifier::keys fetches the provider's JSON
 * Web Key Set from an http(s) URL or a local file and caches it. verify splits the token and
 * checks its signature with the key whose kid matches. It then checks the time window, issuer,
 * audience and subject before returning IdClaims. A missing key set is reported as 503, and any
 * token that fails a check is reported as the same 401.
 */
#include "jwt.hpp"

#include <curl/curl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fstream>
#include <sstream>

#include "crypto.hpp"
#include "json_util.hpp"

namespace norvela {

namespace {

size_t collect(char* p, size_t s, size_t n, void* u) {
  auto* out = static_cast<std::string*>(u);
  // Returning fewer bytes than were offered makes curl abort the transfer with a write error. That
  // caps the key set at 1 MiB.
  if (out->size() + s * n > (1u << 20)) return 0;  // a key set is small
  out->append(p, s * n);
  return s * n;
}

std::string fetch(const std::string& source) {
  if (source.rfind("http://", 0) != 0 && source.rfind("https://", 0) != 0) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw HttpError(503, "Sign-in keys are not available right now.");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string out;
  CURL* c = curl_easy_init();
  if (!c) throw HttpError(503, "Sign-in keys are not available right now.");
  curl_easy_setopt(c, CURLOPT_URL, source.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // NOSIGNAL keeps curl from using signals for timeouts, which matters when calls run on several
  // threads. FAILONERROR turns HTTP status 400 and above into a failed transfer.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw HttpError(503, "Sign-in keys are not available right now.");
  return out;
}

bool verifyRs256(const std::string& nB64, const std::string& eB64, const std::string& signedPart,
                 const std::string& sig) {
  std::string n, e;
  // Moduli shorter than 256 bytes, meaning under 2048 bits, are refused before any key is built.
  if (!base64UrlDecode(nB64, n) || !base64UrlDecode(eB64, e) || n.size() < 256) return false;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* kctx = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_MD_CTX* md = nullptr;
  bool ok = false;
  // Builds an RSA public key from n and e through OpenSSL 3 parameters and sets up a SHA-256
  // verify. The && chain stops at the first step that fails and leaves ok false.
  if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(kctx) == 1 &&
      EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 && (md = EVP_MD_CTX_new()) &&
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1) {
    ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
  }
  // Every OpenSSL free function accepts null, so all objects are released whichever step failed.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return ok;
}

[[noreturn]] void refuse() { throw HttpError(401, "That sign-in could not be verified. Please try again."); }

}  // namespace

// The cache is used for up to an hour. A refresh request forces a new fetch if the last one was
// over a minute ago. The mutex is held through the fetch, so concurrent callers wait for it. A
// failed fetch throws and leaves the old cache and time unchanged, and a copy of the key array is
// returned.
nlohmann::json IdTokenVerifier::keys(bool refresh) {
  std::lock_guard<std::mutex> g(m_);
  auto now = std::chrono::steady_clock::now();
  bool stale = cached_.is_null() || now - fetchedAt_ > std::chrono::hours(1);
  // A key we do not know yet may be a rotation; look again, but not more than once a minute.
  if (refresh && now - fetchedAt_ > std::chrono::minutes(1)) stale = true;
  if (stale) {
    json j = json::parse(fetch(source_), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array())
      throw HttpError(503, "Sign-in keys are not available right now.");
    cached_ = j["keys"];
    fetchedAt_ = now;
  }
  return cached_;
}

IdClaims IdTokenVerifier::verify(const std::string& token) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  // A compact JWS has exactly two dots. One dot, or a third one, is refused.
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) refuse();
  std::string headerRaw, payloadRaw, sig;
  if (!base64UrlDecode(token.substr(0, d1), headerRaw) || !base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1), payloadRaw) ||
      !base64UrlDecode(token.substr(d2 + 1), sig))
    refuse();
  json header = json::parse(headerRaw, nullptr, false), payload = json::parse(payloadRaw, nullptr, false);
  if (!header.is_object() || !payload.is_object()) refuse();
  // Only RS256 with a string kid is accepted, so the algorithm named in the header cannot pick a
  // weaker check.
  if (header.value("alg", "") != "RS256" || !header.contains("kid") || !header["kid"].is_string()) refuse();
  const std::string kid = header["kid"];

  auto findKey = [&](const json& ks) -> const json* {
    for (auto& k : ks)
      if (k.is_object() && k.value("kid", "") == kid && k.value("kty", "") == "RSA") return &k;
    return nullptr;
  };
  json ks = keys(false);
  const json* key = findKey(ks);
  // An unknown kid gets one more lookup with refresh requested, to pick up rotated keys.
  if (!key) {
    ks = keys(true);
    key = findKey(ks);
  }
  if (!key || !(*key)["n"].is_string() || !(*key)["e"].is_string()) refuse();
  // The signature covers the header and payload text as sent, up to but not including the second
  // dot.
  if (!verifyRs256((*key)["n"], (*key)["e"], token.substr(0, d2), sig)) refuse();

  const int64_t now = nowMs() / 1000;
  const int64_t skew = 60;
  // Allows 60 seconds of clock skew. With exp 1000, a now of 1060 is still accepted and a now of
  // 1061 is refused.
  if (!payload.contains("exp") || !payload["exp"].is_number() || payload["exp"].get<double>() + skew < now) refuse();
  if (payload.contains("nbf") && payload["nbf"].is_number() && payload["nbf"].get<double>() - skew > now) refuse();
  bool issOk = false;
  // The issuer must equal one of the configured issuers_.
  if (payload.contains("iss") && payload["iss"].is_string())
    for (auto& i : issuers_) issOk = issOk || payload["iss"] == i;
  if (!issOk) refuse();
  bool audOk = false;
  // aud may be a single string or an array. Either way, clientId_ must appear in it.
  if (payload.contains("aud")) {
    if (payload["aud"].is_string()) audOk = payload["aud"] == clientId_;
    else if (payload["aud"].is_array())
      for (auto& a : payload["aud"]) audOk = audOk || (a.is_string() && a == clientId_);
  }
  if (!audOk) refuse();
  if (!payload.contains("sub") || !payload["sub"].is_string() || payload["sub"].get<std::string>().empty()) refuse();

  IdClaims c;
  c.subject = payload["sub"];
  if (payload.contains("email") && payload["email"].is_string()) c.email = payload["email"];
  if (payload.contains("name") && payload["name"].is_string()) c.name = payload["name"];
  if (payload.contains("email_verified")) {
    auto& v = payload["email_verified"];
    // Accepts the boolean true or the string "true". Any other value leaves emailVerified at its
    // default.
    c.emailVerified = (v.is_boolean() && v.get<bool>()) || (v.is_string() && v == "true");
  }
  return c;
}

}  // namespace norvela
