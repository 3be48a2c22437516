// hub/secrets/secret_error.h: the one error type of the secret layer.
//
// Every provider operation, the resolver and the reference parser answer a
// SecretError. message() gives the text operators and admin answers show;
// debug() the variant with its fields, for logs.
//
// When to use which:
//   Invalid      input that breaks a rule of the secret layer (the whole text
//                is the message);
//   NoProvider   the scheme has no provider in this hub (only the resolver's
//                table answers it, never a provider);
//   Unsupported  the provider has no such operation;
//   NotFound     the secret or the asked version does not exist (the text is
//                the provider's wording of what was sought);
//   SoftDeleted  the name is held by a deleted but recoverable secret;
//   Refused      the store refused the operation for a reason of its own;
//   Backend      the store or service failed: transport, authentication, a
//                damaged record, an unexpected answer.
//
// A plain value, safe to copy between threads. Never holds a secret value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::secrets {

enum class SecretBackendKind : std::uint8_t { Env, Akv, Asm, Db };

inline constexpr SecretBackendKind kAllKinds[] = {SecretBackendKind::Env, SecretBackendKind::Akv,
                                                  SecretBackendKind::Asm, SecretBackendKind::Db};

// "env", "akv", "asm", "db".
[[nodiscard]] std::string_view kind_text(SecretBackendKind kind);
// "Env", "Akv", "Asm", "Db".
[[nodiscard]] std::string_view kind_debug(SecretBackendKind kind);

enum class SecretErrorCode : std::uint8_t { Invalid, NoProvider, Unsupported, NotFound, SoftDeleted, Refused, Backend };

class SecretError {
 public:
  [[nodiscard]] static SecretError invalid(std::string message);
  [[nodiscard]] static SecretError no_provider(SecretBackendKind kind);
  // `op`: "put", "delete", "list", "purge" or "recover".
  [[nodiscard]] static SecretError unsupported(SecretBackendKind kind, std::string op);
  [[nodiscard]] static SecretError not_found(std::string what);
  [[nodiscard]] static SecretError soft_deleted(std::string name, std::optional<std::uint64_t> purge_after_ms);
  [[nodiscard]] static SecretError refused(std::string op, std::string name, std::string reason);
  [[nodiscard]] static SecretError backend(SecretBackendKind kind, std::string message);

  [[nodiscard]] SecretErrorCode code() const { return code_; }
  [[nodiscard]] SecretBackendKind kind() const { return kind_; }
  // Invalid: the message; NotFound: the text sought; SoftDeleted, Refused:
  // the name; Backend: the message.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Unsupported, Refused: the operation word.
  [[nodiscard]] const std::string& op() const { return op_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] std::optional<std::uint64_t> purge_after() const { return purge_after_; }

  // The display text (fixed forms, see the table in the .cpp).
  [[nodiscard]] std::string message() const;
  // "Unsupported { scheme: Db, op: \"purge\" }" and the like.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const SecretError&, const SecretError&) = default;

 private:
  SecretError(SecretErrorCode code) : code_(code) {}
  SecretErrorCode code_;
  SecretBackendKind kind_ = SecretBackendKind::Env;
  std::string text_;
  std::string op_;
  std::string reason_;
  std::optional<std::uint64_t> purge_after_;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

}  // namespace zelm::secrets
