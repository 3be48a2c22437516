#include "net/aws/credentials.h"

#include <fstream>
#include <map>
#include <mutex>

#include "base/json/json.h"
#include "base/time/clock.h"

namespace zelm::net::aws {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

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
  if (!id || !secret || id->empty() || secret->empty()) return std::nullopt;
  Credentials c{*id, *secret, std::nullopt, std::nullopt};
  if (auto token = env("AWS_SESSION_TOKEN"); token && !token->empty()) c.session_token = *token;
  return c;
}

std::optional<Credentials> from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* x = v->find(k);
    return x != nullptr && x->is_string() ? x->as_string() : "";
  };
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), std::nullopt, std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  if (auto t = str("Token"); !t.empty()) c.session_token = t;
  if (auto e = time::parse_rfc3339(str("Expiration"))) {
    c.expires = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(e->time_since_epoch()));
  }
  return c;
}

// Container credentials, then IMDSv2; kept until shortly before they expire.
class RemoteCredentials final : public CredentialsProvider {
 public:
  RemoteCredentials(const EnvLookup& env, std::shared_ptr<HttpClient> client) : client_(std::move(client)) {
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

  boost::asio::awaitable<Result<Credentials>> credentials() override {
    {
      std::lock_guard lock(mutex_);
      if (cached_ && (!cached_->expires || std::chrono::system_clock::now() + std::chrono::minutes(5) < *cached_->expires)) {
        co_return *cached_;
      }
    }
    std::optional<Credentials> got;
    if (!container_url_.empty()) {
      ClientRequest r;
      r.url = container_url_;
      if (!container_token_.empty()) r.headers.add("Authorization", container_token_);
      auto a = co_await client_->send(std::move(r));
      if (a && a->status == 200) got = from_json(a->body);
    }
    if (!got && !imds_disabled_) {
      ClientRequest token_request;
      token_request.method = "PUT";
      token_request.url = imds_ + "/latest/api/token";
      token_request.headers.add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
      token_request.timeout = std::chrono::milliseconds(1000);
      auto token = co_await client_->send(std::move(token_request));
      if (token && token->status == 200) {
        ClientRequest role_request;
        role_request.url = imds_ + "/latest/meta-data/iam/security-credentials/";
        role_request.headers.add("X-aws-ec2-metadata-token", token->body);
        auto role = co_await client_->send(std::move(role_request));
        if (role && role->status == 200) {
          std::string name = role->body.substr(0, role->body.find('\n'));
          ClientRequest cred_request;
          cred_request.url = imds_ + "/latest/meta-data/iam/security-credentials/" + name;
          cred_request.headers.add("X-aws-ec2-metadata-token", token->body);
          auto creds = co_await client_->send(std::move(cred_request));
          if (creds && creds->status == 200) got = from_json(creds->body);
        }
      }
    }
    if (!got) co_return fail("no AWS credentials found (environment, shared files, container, instance metadata)");
    std::lock_guard lock(mutex_);
    cached_ = *got;
    co_return *got;
  }

 private:
  std::shared_ptr<HttpClient> client_;
  std::string container_url_;
  std::string container_token_;
  std::string imds_;
  bool imds_disabled_ = false;
  std::mutex mutex_;
  std::optional<Credentials> cached_;  // GUARDED_BY(mutex_)
};

}  // namespace

std::optional<Credentials> profile_credentials(const std::string& path, std::string_view section) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> keys;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      auto close = l.find(']');
      inside = close != std::string_view::npos && trim(l.substr(1, close - 1)) == section;
      continue;
    }
    if (!inside) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    keys[std::string(trim(l.substr(0, eq)))] = std::string(trim(l.substr(eq + 1)));
  }
  auto id = keys.find("aws_access_key_id");
  auto secret = keys.find("aws_secret_access_key");
  if (id == keys.end() || secret == keys.end() || id->second.empty() || secret->second.empty()) return std::nullopt;
  Credentials c{id->second, secret->second, std::nullopt, std::nullopt};
  if (auto token = keys.find("aws_session_token"); token != keys.end() && !token->second.empty()) {
    c.session_token = token->second;
  }
  return c;
}

std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials) {
  return std::make_shared<StaticCredentials>(std::move(credentials));
}

std::shared_ptr<CredentialsProvider> default_chain(const EnvLookup& env, std::shared_ptr<HttpClient> client) {
  if (auto c = from_env(env)) return static_credentials(std::move(*c));
  std::string profile = env("AWS_PROFILE").value_or("default");
  if (profile.empty()) profile = "default";
  std::string home = env("HOME").value_or("");
  std::string credentials_file = env("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  if (auto c = profile_credentials(credentials_file, profile)) return static_credentials(std::move(*c));
  std::string config_file = env("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  std::string section = profile == "default" ? profile : "profile " + profile;
  if (auto c = profile_credentials(config_file, section)) return static_credentials(std::move(*c));
  if (client) return std::make_shared<RemoteCredentials>(env, std::move(client));
  return std::make_shared<StaticCredentials>(fail("no AWS credentials found (environment, shared files)"));
}

}  // namespace zelm::net::aws
