#include "net/aws/credentials.h"

#include <fstream>
#include <map>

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

std::shared_ptr<CredentialsProvider> default_chain(const EnvLookup& env) {
  if (auto c = from_env(env)) return static_credentials(std::move(*c));
  std::string profile = env("AWS_PROFILE").value_or("default");
  if (profile.empty()) profile = "default";
  std::string home = env("HOME").value_or("");
  std::string credentials_file = env("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  if (auto c = profile_credentials(credentials_file, profile)) return static_credentials(std::move(*c));
  std::string config_file = env("AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  std::string section = profile == "default" ? profile : "profile " + profile;
  if (auto c = profile_credentials(config_file, section)) return static_credentials(std::move(*c));
  return std::make_shared<StaticCredentials>(fail("no AWS credentials found (environment, shared files)"));
}

}  // namespace zelm::net::aws
