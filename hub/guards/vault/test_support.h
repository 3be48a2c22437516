// hub/guards/vault/test_support.h: helpers of the vault's unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/log/capture_sink.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/guards/vault/vault.h"

namespace zelm::vault::testing {

// A random source that fills with a fixed byte, or fails.
class FixedRandom final : public crypto::Random {
 public:
  explicit FixedRandom(std::uint8_t byte = 7, bool fail = false) : byte_(byte), fail_(fail) {}
  std::expected<void, crypto::CryptoError> fill(std::span<std::uint8_t> out) override {
    if (fail_) return std::unexpected(crypto::CryptoError{crypto::CryptoErrorCode::Backend, "no entropy"});
    for (auto& b : out) b = byte_;
    return {};
  }

 private:
  std::uint8_t byte_;
  bool fail_;
};

inline config::RawRule rule(std::string id, std::string pattern,
                            config::RuleValidator validator = config::RuleValidator::None) {
  return config::RawRule{.id = std::move(id), .pattern = std::move(pattern), .validator = validator};
}

inline std::shared_ptr<const Vault> make_vault(VaultMode mode, std::vector<config::RawRule> rules,
                                               std::uint8_t key_byte = 7) {
  config::VaultCfg cfg;
  cfg.mode = mode;
  cfg.rules = std::move(rules);
  FixedRandom random(key_byte);
  auto built = Vault::build(cfg, random);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().one_line());
  return built ? *built : nullptr;
}

// The rule set of the examples: card numbers and social security numbers.
inline std::vector<config::RawRule> example_rules() {
  return {rule("card", R"(\b(?:\d[ -]?){13,19}\b)", config::RuleValidator::Luhn),
          rule("ssn", R"(\b\d{3}[- ]\d{2}[- ]\d{4}\b)", config::RuleValidator::Ssn)};
}

// Captures the process-wide log as JSON lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<log::CaptureSink>();
    sink_ = sink.get();
    logger_ = std::make_unique<log::Logger>(log::Filter(log::Level::Info), log::LoggerOptions{log::Format::Json},
                                            std::move(sink), time::system_clock());
    previous_ = log::set_global_for_testing(logger_.get());
  }
  ~LogCapture() { log::set_global_for_testing(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The "fields" object of every line whose message is `message`.
  [[nodiscard]] std::vector<json::Value> events(std::string_view message) const {
    std::vector<json::Value> out;
    for (const auto& line : sink_->lines()) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      const json::Value* fields = parsed->as_object().find("fields");
      if (fields == nullptr) continue;
      const json::Value* m = fields->as_object().find("message");
      if (m != nullptr && m->as_string() == message) out.push_back(*fields);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  log::CaptureSink* sink_;
  std::unique_ptr<log::Logger> logger_;
  log::Logger* previous_;
};

// A field of a captured event as text ("" when absent or not a string).
inline std::string text_field(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.as_object().find(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline std::uint64_t uint_field(const json::Value& fields, std::string_view key) {
  const json::Value* v = fields.as_object().find(key);
  return v != nullptr && v->is_u64() ? *v->as_u64() : ~std::uint64_t{0};
}

}  // namespace zelm::vault::testing
