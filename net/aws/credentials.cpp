/*
 * Resolves AWS credentials from local and remote sources behind one provider interface.
 * default_chain tries the environment and the shared files at once and wraps a hit in a fixed
 * provider; failing that, and given a client, it works out the single sign-on and web identity
 * sources and hands them to a caching provider that uses the network when asked. The parsers
 * return an empty optional for an incomplete answer, which is what moves the chain on to the next
 * source. The cache is the one piece of state that changes after construction, and a mutex guards
 * it.
 */
#include "net/aws/credentials.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto/hex.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace zelm::net::aws {
namespace {

// Strips "\r" at the end only, which takes care of files with CRLF line ends, since getline
// removes just the "\n". A "\n" is not stripped; the web identity code deals with that itself.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Holds a Result and not bare credentials, so the same class can also carry a fixed failure, as
// default_chain uses it when nothing was found and there is no client. The value never changes, so
// concurrent callers need no lock.
class StaticCredentials final : public CredentialsProvider {
 public:
  explicit StaticCredentials(Result<Credentials> value) : value_(std::move(value)) {}
  boost::asio::awaitable<Result<Credentials>> credentials() override { co_return value_; }

 private:
  Result<Credentials> value_;
};

std::optional<Credentials> from_env(const EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a key pair counts as none, and so does an empty variable, so the chain goes on to the
  // shared files instead of signing with an unusable pair.
  if (!id || !secret || id->empty() || secret->empty()) return std::nullopt;
  Credentials c{*id, *secret, std::nullopt, std::nullopt};
  if (auto token = env("AWS_SESSION_TOKEN"); token && !token->empty()) c.session_token = *token;
  return c;
}

// Parses the JSON answer shared by the container endpoint and instance metadata. Both key fields
// must be non-empty strings; token and expiry are optional.
std::optional<Credentials> from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  // A missing key and a value of another type both read as "", so one emptiness test below covers
  // both.
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* x = v->find(k);
    return x != nullptr && x->is_string() ? x->as_string() : "";
  };
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), std::nullopt, std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  if (auto t = str("Token"); !t.empty()) c.session_token = t;
  // An absent or unreadable time leaves the expiry unset, which the cache takes to mean that the
  // credentials do not expire. The cast is needed because the parsed time may have another
  // resolution than the system clock.
  if (auto e = time::parse_rfc3339(str("Expiration"))) {
    c.expires = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(e->time_since_epoch()));
  }
  return c;
}

using Section = std::map<std::string, std::string>;

// The keys of section `section` of an INI-style shared file; empty when the
// file or the section is missing.
Section read_section(const std::string& path, std::string_view section) {
  std::ifstream in(path);
  Section keys;
  if (!in) return keys;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      auto close = l.find(']');
      // For "[profile dev]" the bracket closes at index 12, so the 11 characters from index 1 give
      // "profile dev". A header without "]" matches nothing and also ends the section before it.
      inside = close != std::string_view::npos && trim(l.substr(1, close - 1)) == section;
      continue;
    }
    if (!inside) continue;
    // Splitting at the first "=" keeps later ones in the value: "k = ab==" gives "k" and "ab==".
    // When a key is repeated, or the section appears twice in the file, the last value stands.
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    keys[std::string(trim(l.substr(0, eq)))] = std::string(trim(l.substr(eq + 1)));
  }
  return keys;
}

// Reads a missing key as "", so callers treat absent and empty settings alike.
std::string value_of(const Section& keys, const std::string& name) {
  auto it = keys.find(name);
  return it == keys.end() ? std::string() : it->second;
}

// Applies the environment's rule to a file section: both key fields are needed, the session token
// is optional. No expiry is set, as none is read from the file.
std::optional<Credentials> credentials_of(const Section& keys) {
  std::string id = value_of(keys, "aws_access_key_id");
  std::string secret = value_of(keys, "aws_secret_access_key");
  if (id.empty() || secret.empty()) return std::nullopt;
  Credentials c{id, secret, std::nullopt, std::nullopt};
  if (auto token = value_of(keys, "aws_session_token"); !token.empty()) c.session_token = token;
  return c;
}

// Makes a variable set to "" count as unset, so it falls through to the next choice.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A service endpoint: its own override, then the global one, else `fallback`;
// without trailing "/".
std::string endpoint(const EnvLookup& env, std::string_view own_variable, std::string fallback) {
  std::string url = non_empty(env, own_variable).value_or(non_empty(env, "AWS_ENDPOINT_URL").value_or(fallback));
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 fills 20 bytes of the larger buffer; `length` limits the encoding to those. The hash
  // serves to find the sign-in's cache file, so another algorithm would look for a file that is
  // not there.
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  return crypto::hex_encode(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::chrono::system_clock::time_point> rfc3339_time(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t->time_since_epoch()));
}

// Single sign-on: a profile with sso_account_id and sso_role_name, and either
// sso_session (naming a "sso-session <name>" section with sso_start_url and
// sso_region) or the older sso_start_url and sso_region of its own. The
// access token is the one the command-line sign-in cached in
// ~/.aws/sso/cache/<sha1 of the session name, or of the start URL>.json;
// the portal trades it for the role's credentials.
struct SsoSource {
  std::string cache_file;
  std::string url;  // the portal's role-credentials address with its query
};

// Gathers what the later exchange needs without touching the network or the cached token. An empty
// result means that the profile does not configure single sign-on, and the source is then skipped.
std::optional<SsoSource> sso_source(const EnvLookup& env, const std::string& config_file, const Section& profile,
                                    const std::string& home) {
  std::string account = value_of(profile, "sso_account_id");
  std::string role = value_of(profile, "sso_role_name");
  if (account.empty() || role.empty()) return std::nullopt;
  std::string cache_key;
  std::string region;
  // With a named session the region comes from the session's section and the name itself is the
  // cache key; the profile's own start URL and region are not consulted. Without one, the start
  // URL is the key.
  if (std::string session = value_of(profile, "sso_session"); !session.empty()) {
    Section settings = read_section(config_file, "sso-session " + session);
    region = value_of(settings, "sso_region");
    cache_key = session;
  } else {
    region = value_of(profile, "sso_region");
    cache_key = value_of(profile, "sso_start_url");
  }
  if (cache_key.empty() || region.empty()) return std::nullopt;
  std::string portal = endpoint(env, "AWS_ENDPOINT_URL_SSO", "https://portal.sso." + region + ".amazonaws.com");
  // Account and role are encoded because they become query values; the address is complete here,
  // so the exchange only has to add the token.
  return SsoSource{.cache_file = home + "/.aws/sso/cache/" + sha1_hex(cache_key) + ".json",
                   .url = portal + "/federation/credentials?account_id=" + uri_encode(account, false) +
                          "&role_name=" + uri_encode(role, false)};
}

// The cached access token while it is unexpired.
std::optional<std::string> sso_access_token(const std::string& cache_file) {
  auto text = read_file(cache_file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* token = v->find("accessToken");
  const json::Value* expires = v->find("expiresAt");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) return std::nullopt;
  // A token without a readable expiry is turned down, unlike role credentials, where a missing
  // expiry is accepted.
  if (expires == nullptr || !expires->is_string()) return std::nullopt;
  auto at = rfc3339_time(expires->as_string());
  // A token that expires at this very moment already counts as expired.
  if (!at || *at <= std::chrono::system_clock::now()) return std::nullopt;
  return token->as_string();
}

// Reads the portal's answer, which nests the fields under "roleCredentials" and spells them with a
// lower-case first letter, so from_json cannot be used for it.
std::optional<Credentials> from_sso_answer(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* role = v->find("roleCredentials");
  if (role == nullptr || !role->is_object()) return std::nullopt;
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* x = role->find(k);
    return x != nullptr && x->is_string() ? x->as_string() : "";
  };
  Credentials c{str("accessKeyId"), str("secretAccessKey"), std::nullopt, std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  if (auto t = str("sessionToken"); !t.empty()) c.session_token = t;
  // The expiry is a number here, in milliseconds since the epoch: 1000 means one second after it.
  // If it is absent or not an unsigned integer, the expiry stays unset.
  if (const json::Value* ms = role->find("expiration"); ms != nullptr && ms->as_u64()) {
    c.expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms->as_u64()));
  }
  return c;
}

// Web identity: a token file and a role (AWS_WEB_IDENTITY_TOKEN_FILE,
// AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME, or web_identity_token_file, role_arn,
// role_session_name of the profile), traded at the security token service
// by AssumeRoleWithWebIdentity, an unsigned request. The file is read at
// every exchange: the platform rotates it.
struct WebIdentitySource {
  std::string token_file;
  std::string role_arn;
  std::string session_name;
  std::string url;
};

std::optional<WebIdentitySource> web_identity_source(const EnvLookup& env, const Section& profile) {
  WebIdentitySource source;
  // The environment is used only when it names both the file and the role; otherwise all three
  // values come from the profile. The two are not mixed: with the environment's pair, a session
  // name in the profile is ignored.
  if (auto file = non_empty(env, "AWS_WEB_IDENTITY_TOKEN_FILE"); file && non_empty(env, "AWS_ROLE_ARN")) {
    source.token_file = *file;
    source.role_arn = *env("AWS_ROLE_ARN");
    source.session_name = non_empty(env, "AWS_ROLE_SESSION_NAME").value_or("");
  } else {
    source.token_file = value_of(profile, "web_identity_token_file");
    source.role_arn = value_of(profile, "role_arn");
    source.session_name = value_of(profile, "role_session_name");
    if (source.token_file.empty() || source.role_arn.empty()) return std::nullopt;
  }
  // The request below always sends a session name, so one is filled in when none is configured.
  if (source.session_name.empty()) source.session_name = "zelm-hub";
  auto region = non_empty(env, "AWS_REGION");
  if (!region) region = non_empty(env, "AWS_DEFAULT_REGION");
  source.url = endpoint(env, "AWS_ENDPOINT_URL_STS",
                        region ? "https://sts." + *region + ".amazonaws.com" : "https://sts.amazonaws.com") + "/";
  return source;
}

// The text of the first <name>...</name> inside `xml`, with the five
// predefined entities decoded.
std::string xml_text(std::string_view xml, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  auto start = xml.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  // The closing tag is searched for after the opening one. The tag must match literally, so an
  // element with attributes is not found; a missing or unclosed element reads as "".
  auto end = xml.find(close, start);
  if (end == std::string_view::npos) return "";
  std::string_view raw = xml.substr(start, end - start);
  std::string out;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  // Decodes in a single pass, so decoded text is not decoded again: "&amp;lt;" gives "&" and then
  // the plain characters "lt;", not "<". An "&" that starts none of the five entities is copied as
  // it is.
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    for (auto [entity, c] : kEntities) {
      if (raw.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += raw[i++];
  }
  return out;
}

std::optional<Credentials> from_sts_answer(std::string_view xml) {
  auto at = xml.find("<Credentials>");
  if (at == std::string_view::npos) return std::nullopt;
  // Searching from the Credentials element on keeps elements of the same name earlier in the
  // answer from being picked up.
  std::string_view creds = xml.substr(at);
  Credentials c{xml_text(creds, "AccessKeyId"), xml_text(creds, "SecretAccessKey"), std::nullopt, std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  if (auto t = xml_text(creds, "SessionToken"); !t.empty()) c.session_token = t;
  c.expires = rfc3339_time(xml_text(creds, "Expiration"));
  return c;
}

// An empty member means that the source is not configured; it is then passed over without any
// request.
struct RemoteSources {
  std::optional<SsoSource> sso;
  std::optional<WebIdentitySource> web_identity;
};

// Single sign-on, web identity, container credentials, then IMDSv2, each
// tried only when configured (IMDS unless disabled); kept until shortly
// before they expire.
class RemoteCredentials final : public CredentialsProvider {
 public:
  // Copies what it needs out of `env` and does not keep it, so later changes to the variables have
  // no effect on this provider. The full container address wins over the relative one; with
  // neither, the address stays empty and that source is skipped.
  RemoteCredentials(const EnvLookup& env, std::shared_ptr<HttpClient> client, RemoteSources sources)
      : client_(std::move(client)), sources_(std::move(sources)) {
    if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); full && !full->empty()) {
      container_url_ = *full;
    } else if (auto rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); rel && !rel->empty()) {
      container_url_ = "http://169.254.170.2" + *rel;
    }
    container_token_ = env("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or("");
    imds_ = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
    while (imds_.ends_with('/')) imds_.pop_back();
    imds_disabled_ = env("AWS_EC2_METADATA_DISABLED").value_or("") == "true";
  }

  // Answers from the cache or walks the sources until one fills `got`. The coroutine works on
  // members throughout, so the provider must outlive the call.
  boost::asio::awaitable<Result<Credentials>> credentials() override {
    {
      // The lock ends with this block, before the first co_await: a coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it. Callers
      // that find the cache stale together therefore each run the exchange, and the last to finish
      // sets the cache.
      std::lock_guard lock(mutex_);
      // Credentials expiring at 12:00 are handed out until just before 11:55; those without an
      // expiry are kept for as long as the provider lives.
      if (cached_ && (!cached_->expires || std::chrono::system_clock::now() + std::chrono::minutes(5) < *cached_->expires)) {
        co_return *cached_;
      }
    }
    std::optional<Credentials> got;
    if (sources_.sso) got = co_await from_sso(*sources_.sso);
    if (!got && sources_.web_identity) got = co_await from_web_identity(*sources_.web_identity);
    if (!got && !container_url_.empty()) {
      ClientRequest r;
      r.url = container_url_;
      if (!container_token_.empty()) r.headers.add("Authorization", container_token_);
      auto a = co_await client_->send(std::move(r));
      // A transport error or another status leaves `got` empty, so the chain moves on instead of
      // failing.
      if (a && a->status == 200) got = from_json(a->body);
    }
    if (!got && !imds_disabled_) {
      // Three requests build on each other: the session token authorizes the other two, and the
      // role name completes the last address. A failure at any step leaves `got` empty. The token
      // is asked to last 21600 seconds, six hours, but is fetched anew at every refresh.
      ClientRequest token_request;
      token_request.method = "PUT";
      token_request.url = imds_ + "/latest/api/token";
      token_request.headers.add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      // Outside EC2 nothing may answer at this address, so the first request gets one second;
      // without that limit a host with no credentials could wait much longer for its error.
      token_request.timeout = std::chrono::milliseconds(1000);
      auto token = co_await client_->send(std::move(token_request));
      if (token && token->status == 200) {
        ClientRequest role_request;
        role_request.url = imds_ + "/latest/meta-data/iam/security-credentials/";
        role_request.headers.add("X-aws-ec2-metadata-token", token->body);
        auto role = co_await client_->send(std::move(role_request));
        if (role && role->status == 200) {
          // Takes the first line as the role name. Without a newline find() returns npos, and
          // substr then yields the whole body.
          std::string name = role->body.substr(0, role->body.find('\n'));
          ClientRequest cred_request;
          cred_request.url = imds_ + "/latest/meta-data/iam/security-credentials/" + name;
          cred_request.headers.add("X-aws-ec2-metadata-token", token->body);
          auto creds = co_await client_->send(std::move(cred_request));
          if (creds && creds->status == 200) got = from_json(creds->body);
        }
      }
    }
    if (!got) {
      co_return fail("no AWS credentials found (environment, shared files, sso, web identity, container, "
                     "instance metadata)");
    }
    // Locking is fine here because nothing suspends between this line and the end. Failures return
    // earlier and are not cached, so the next call tries the sources again.
    std::lock_guard lock(mutex_);
    cached_ = *got;
    co_return *got;
  }

 private:
  // Reads the cached token at every exchange, so a new command-line sign-in is picked up without
  // rebuilding the chain. An expired token sends no request.
  boost::asio::awaitable<std::optional<Credentials>> from_sso(const SsoSource& sso) {
    auto token = sso_access_token(sso.cache_file);
    if (!token) co_return std::nullopt;
    ClientRequest r;
    r.url = sso.url;
    r.headers.add("x-amz-sso_bearer_token", *token);
    auto a = co_await client_->send(std::move(r));
    if (!a || a->status != 200) co_return std::nullopt;
    co_return from_sso_answer(a->body);
  }

  boost::asio::awaitable<std::optional<Credentials>> from_web_identity(const WebIdentitySource& source) {
    auto token = read_file(source.token_file);
    if (!token) co_return std::nullopt;
    // trim() stops at "\n", so the loop removes one newline at a time and trims again: "tok \r\n"
    // first loses "\n", then "\r" and the space. The view points into `token`, which lives until
    // the coroutine ends.
    std::string_view trimmed = trim(*token);
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed = trim(trimmed.substr(0, trimmed.size() - 1));
    ClientRequest r;
    r.method = "POST";
    r.url = source.url;
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    // The values are encoded because the body is a form, where a raw "&", "+" or "=" would change
    // its meaning.
    r.body = "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + uri_encode(source.role_arn, false) +
             "&RoleSessionName=" + uri_encode(source.session_name, false) +
             "&WebIdentityToken=" + uri_encode(trimmed, false);
    auto a = co_await client_->send(std::move(r));
    if (!a || a->status != 200) co_return std::nullopt;
    co_return from_sts_answer(a->body);
  }

  std::shared_ptr<HttpClient> client_;
  RemoteSources sources_;
  std::string container_url_;
  std::string container_token_;
  std::string imds_;
  bool imds_disabled_ = false;
  std::mutex mutex_;
  std::optional<Credentials> cached_;  // GUARDED_BY(mutex_)
};

}  // namespace

std::optional<Credentials> profile_credentials(const std::string& path, std::string_view section) {
  return credentials_of(read_section(path, section));
}

std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials) {
  return std::make_shared<StaticCredentials>(std::move(credentials));
}

// Everything read here is read once: a provider built from the environment or a file keeps those
// credentials even if the file changes later.
std::shared_ptr<CredentialsProvider> default_chain(const EnvLookup& env, std::shared_ptr<HttpClient> client) {
  if (auto c = from_env(env)) return static_credentials(std::move(*c));
  std::string profile = env("AWS_PROFILE").value_or("default");
  if (profile.empty()) profile = "default";
  std::string home = env("HOME").value_or("");
  std::string credentials_file = env("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  if (auto c = profile_credentials(credentials_file, profile)) return static_credentials(std::move(*c));
  std::string config_file = env("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  // The config file puts "profile " before every name but "default", while the credentials file
  // uses the bare name: profile "dev" is "[dev]" there and "[profile dev]" here.
  Section settings = read_section(config_file, profile == "default" ? profile : "profile " + profile);
  if (auto c = credentials_of(settings)) return static_credentials(std::move(*c));
  // A remote provider is returned even if neither source is configured, since container and
  // instance metadata are still left to try. Nothing is contacted yet, so a failure shows up at
  // the first credentials() call and not here.
  if (client) {
    RemoteSources sources{.sso = sso_source(env, config_file, settings, home),
                          .web_identity = web_identity_source(env, settings)};
    return std::make_shared<RemoteCredentials>(env, std::move(client), std::move(sources));
  }
  return std::make_shared<StaticCredentials>(fail("no AWS credentials found (environment, shared files)"));
}

}  // namespace zelm::net::aws
