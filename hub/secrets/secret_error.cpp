/*
 * Builds secret errors through one factory per code and renders them in two forms. Each factory
 * fills just the fields its code uses and leaves the others at their defaults, so errors made from
 * equal arguments compare equal. message() and debug() then switch on the code and read those same
 * fields, which means a new code or field has to be handled in its factory and in both renderers.
 */
#include "hub/secrets/secret_error.h"

#include "base/text/quote.h"

namespace zelm::secrets {

std::string_view kind_text(SecretBackendKind kind) {
  switch (kind) {
    case SecretBackendKind::Env: return "env";
    case SecretBackendKind::Akv: return "akv";
    case SecretBackendKind::Asm: return "asm";
    case SecretBackendKind::Db: return "db";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new kind is left out.
  return "env";
}

std::string_view kind_debug(SecretBackendKind kind) {
  switch (kind) {
    case SecretBackendKind::Env: return "Env";
    case SecretBackendKind::Akv: return "Akv";
    case SecretBackendKind::Asm: return "Asm";
    case SecretBackendKind::Db: return "Db";
  }
  return "Env";
}

// kind_ stays at its default Env here, so kind() says nothing about where an Invalid error arose.
// The same holds for NotFound, SoftDeleted and Refused.
SecretError SecretError::invalid(std::string message) {
  SecretError e(SecretErrorCode::Invalid);
  e.text_ = std::move(message);
  return e;
}

SecretError SecretError::no_provider(SecretBackendKind kind) {
  SecretError e(SecretErrorCode::NoProvider);
  e.kind_ = kind;
  return e;
}

SecretError SecretError::unsupported(SecretBackendKind kind, std::string op) {
  SecretError e(SecretErrorCode::Unsupported);
  e.kind_ = kind;
  e.op_ = std::move(op);
  return e;
}

SecretError SecretError::not_found(std::string what) {
  SecretError e(SecretErrorCode::NotFound);
  e.text_ = std::move(what);
  return e;
}

// The name goes into text_, the field that other codes use for a message, so text() has to be read
// together with code().
SecretError SecretError::soft_deleted(std::string name, std::optional<std::uint64_t> purge_after_ms) {
  SecretError e(SecretErrorCode::SoftDeleted);
  e.text_ = std::move(name);
  e.purge_after_ = purge_after_ms;
  return e;
}

SecretError SecretError::refused(std::string op, std::string name, std::string reason) {
  SecretError e(SecretErrorCode::Refused);
  e.op_ = std::move(op);
  e.text_ = std::move(name);
  e.reason_ = std::move(reason);
  return e;
}

SecretError SecretError::backend(SecretBackendKind kind, std::string message) {
  SecretError e(SecretErrorCode::Backend);
  e.kind_ = kind;
  e.text_ = std::move(message);
  return e;
}

// The wording places the stored text mid-sentence, so factories expect fragments: op "put" with
// kind Env gives "put is not supported by the env secret store".
std::string SecretError::message() const {
  switch (code_) {
    case SecretErrorCode::Invalid:
      return text_;
    case SecretErrorCode::NoProvider:
      return "no secret provider configured for scheme " + std::string(kind_text(kind_));
    case SecretErrorCode::Unsupported:
      return op_ + " is not supported by the " + std::string(kind_text(kind_)) + " secret store";
    case SecretErrorCode::NotFound:
      // The text is wrapped on both sides, so a caller passing "x" gets "secret x not found" and
      // should not add those words itself.
      return "secret " + text_ + " not found";
    case SecretErrorCode::SoftDeleted:
      // The purge time is left out here; debug() and purge_after() carry it.
      return "secret " + text_ +
             " is soft-deleted (deleted but recoverable) and its name cannot be reused until it is recovered or purged";
    case SecretErrorCode::Refused:
      return op_ + " of secret " + text_ + " refused by the store: " + reason_;
    case SecretErrorCode::Backend:
      return "secret store " + std::string(kind_text(kind_)) + ": " + text_;
  }
  return text_;
}

std::string SecretError::debug() const {
  using text::debug_quoted;
  switch (code_) {
    case SecretErrorCode::Invalid:
      return "Invalid(" + debug_quoted(text_) + ")";
    case SecretErrorCode::NoProvider:
      return "NoProvider(" + std::string(kind_debug(kind_)) + ")";
    case SecretErrorCode::Unsupported:
      return "Unsupported { scheme: " + std::string(kind_debug(kind_)) + ", op: " + debug_quoted(op_) + " }";
    case SecretErrorCode::NotFound:
      return "NotFound(" + debug_quoted(text_) + ")";
    case SecretErrorCode::SoftDeleted:
      // An absent time prints as None, and 5000 prints as Some(5000), so a time of 0 stays
      // distinct from no time at all.
      return "SoftDeleted { name: " + debug_quoted(text_) + ", purge_after: " +
             (purge_after_ ? "Some(" + std::to_string(*purge_after_) + ")" : std::string("None")) + " }";
    case SecretErrorCode::Refused:
      return "Refused { op: " + debug_quoted(op_) + ", name: " + debug_quoted(text_) + ", reason: " +
             debug_quoted(reason_) + " }";
    case SecretErrorCode::Backend:
      return "Backend { scheme: " + std::string(kind_debug(kind_)) + ", message: " + debug_quoted(text_) + " }";
  }
  return text_;
}

}  // namespace zelm::secrets
