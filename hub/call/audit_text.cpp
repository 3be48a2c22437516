#include "hub/call/audit_text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::pipeline {
namespace {

constexpr std::size_t kSummaryBytes = 1024;
constexpr std::size_t kParsedPrefix = 524288;
constexpr std::size_t kSniffedPrefix = 64;
// The longest UTF-8 sequence: reading this much past a cut is enough to tell
// whether the cut splits a character.
constexpr std::size_t kMaxCharBytes = 4;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string decimal(std::uint64_t n) { return std::to_string(n); }

// Valid UTF-8, or valid but for one incomplete character at its very end.
bool valid_but_for_tail(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return true;
  for (std::size_t k = 1; k < kMaxCharBytes && k <= bytes.size(); ++k) {
    std::size_t start = bytes.size() - k;
    auto lead = static_cast<unsigned char>(bytes[start]);
    if (is_continuation(lead)) continue;
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (need <= k || lead > 0xF4) return false;
    if (!text::is_valid_utf8(bytes.substr(0, start))) return false;
    // Complete the character with the smallest continuation bytes its lead
    // allows, so the check accepts exactly the prefixes of valid sequences.
    std::string probe(bytes.substr(start));
    while (probe.size() < need) probe.push_back(static_cast<char>(probe.size() == 1 && lead == 0xE0   ? 0xA0
                                                                 : probe.size() == 1 && lead == 0xF0 ? 0x90
                                                                                                     : 0x80));
    return text::is_valid_utf8(probe);
  }
  return false;
}

// ---- summaries -----------------------------------------------------------

void push_labelled_line(std::string& summary, std::string_view label, std::string_view value) {
  if (summary.size() > kSummaryBytes - 1) return;
  if (!summary.empty()) summary.push_back('\n');
  summary.append(label);
  std::size_t left = summary.size() < kSummaryBytes ? kSummaryBytes - summary.size() : 0;
  summary.append(cut_utf8(value, left));
}

struct MessageText {
  std::ptrdiff_t position;  // -1 for the system prompt
  std::string role;
  std::string text;
};

// The elements of `messages` that carry text, with their array positions.
std::vector<MessageText> next_message_texts(const json::Array& messages) {
  std::vector<MessageText> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Value& element = messages[i];
    if (!element.is_object()) continue;
    const json::Value& content = element["content"];
    std::string text;
    if (auto s = content.if_string_view(); s && !s->empty()) {
      text = *s;
    } else if (const json::Array* parts = content.if_array()) {
      bool first = true;
      for (const json::Value& part : *parts) {
        if (!part.is_object()) continue;
        auto piece = part["text"].if_string_view();
        if (!piece) continue;
        if (!first) text.push_back(' ');
        text.append(*piece);
        first = false;
      }
    }
    if (text.empty()) continue;
    auto role = element["role"].if_string_view();
    out.push_back({static_cast<std::ptrdiff_t>(i), std::string(role ? *role : "?"), std::move(text)});
  }
  return out;
}

std::optional<std::string> message_summary(const json::Array& messages, const std::string* system) {
  std::vector<MessageText> items = next_message_texts(messages);

  // Candidates in the order room is given out: the latest user turn, the
  // system prompt, then the other turns from the newest back.
  std::vector<const MessageText*> candidates;
  MessageText system_item{-1, "system", system ? *system : std::string()};
  auto last_user = std::find_if(items.rbegin(), items.rend(), [](const MessageText& m) { return m.role == "user"; });
  if (last_user != items.rend()) candidates.push_back(&*last_user);
  if (system) candidates.push_back(&system_item);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it != last_user) candidates.push_back(&*it);
  }
  if (candidates.empty()) return std::nullopt;

  std::size_t room = kSummaryBytes;
  if (candidates.size() >= 2) {
    std::size_t note = omitted_note(items.size(), true).size();
    room = note >= kSummaryBytes ? 0 : kSummaryBytes - 1 - note;
  }

  struct Taken {
    std::ptrdiff_t position;
    std::string_view role;
    std::string_view text;
  };
  std::vector<Taken> taken;
  std::size_t running = 0;
  std::size_t left_out = 0;
  bool system_left_out = false;
  for (const MessageText* c : candidates) {
    std::size_t cost = c->role.size() + 2 + (taken.empty() ? 0 : 1);
    std::size_t left = room > running + cost ? room - running - cost : 0;
    std::string_view kept = cut_utf8(c->text, left);
    if (!kept.empty()) {
      taken.push_back({c->position, c->role, kept});
      running += cost + kept.size();
    } else if (c->position < 0) {
      system_left_out = true;
    } else {
      ++left_out;
    }
  }
  if (taken.empty()) return std::nullopt;

  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.position < b.position; });
  std::vector<std::string> lines;
  for (const Taken& t : taken) lines.push_back(std::string(t.role) + ": " + std::string(t.text));
  if (left_out > 0 || system_left_out) {
    auto first_message = std::find_if(taken.begin(), taken.end(), [](const Taken& t) { return t.position >= 0; });
    lines.insert(lines.begin() + (first_message - taken.begin()), omitted_note(left_out, system_left_out));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::optional<std::string> summary_of(std::string_view body) {
  auto parsed = json::parse(body.substr(0, kParsedPrefix));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& doc = *parsed;
  const std::string* system = doc["system"].if_string();
  if (const json::Array* messages = doc["messages"].if_array()) return message_summary(*messages, system);

  std::string summary;
  if (system) push_labelled_line(summary, "system: ", *system);
  if (const json::Value* prompt = doc.find("prompt")) {
    if (const std::string* s = prompt->if_string()) push_labelled_line(summary, "prompt: ", *s);
  } else if (const std::string* input = doc["input"].if_string()) {
    push_labelled_line(summary, "prompt: ", *input);
  }
  if (summary.empty()) return std::nullopt;
  return summary;
}

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

std::string as_text(std::string_view bytes) {
  if (is_ascii(bytes) || text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::utf8_lossy(bytes);
}

std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

std::string text_head(std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() <= limit) return as_text(bytes);
  std::size_t cut = static_cast<std::size_t>(limit);
  // Step back over at most three continuation bytes to the lead of the
  // character the cut falls in; move the cut there only when that lead
  // starts one valid character that reaches past the cut.
  for (std::size_t back = 1; back < kMaxCharBytes && back <= cut; ++back) {
    std::size_t start = cut - back;
    if (is_continuation(static_cast<unsigned char>(bytes[start]))) continue;
    if (auto c = text::decode_utf8_at(bytes, start); c && start + c->length > cut) cut = start;
    break;
  }
  return as_text(bytes.substr(0, cut));
}

std::string truncate_utf8(std::string_view bytes, std::uint64_t total, std::uint64_t limit) {
  // A replacement character is never shorter than the bytes it replaces, so
  // the first `limit` bytes of text come from at most `limit` bytes plus one
  // character of input.
  std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit + kMaxCharBytes));
  std::string text = as_text(bytes.substr(0, read));
  std::string out(cut_utf8(text, static_cast<std::size_t>(std::min<std::uint64_t>(limit, text.size()))));
  // Compared in input bytes, not in text bytes: a replacement character is
  // longer than the byte it replaces, so a cut text of invalid input can be
  // as long as the whole input and must still be marked.
  bool cut = read < bytes.size() || out.size() < text.size() || bytes.size() < total;
  if (cut) out.append(kTruncatedMark);
  return out;
}

std::string omitted_note(std::size_t count, bool system_left_out) {
  std::string out = "...(";
  if (count != 0) out += decimal(count) + " earlier turns";
  if (system_left_out) {
    if (count != 0) out += " + ";
    out += "system";
  }
  out += " omitted)";
  return out;
}

std::string audit_request_text(std::string_view body, std::uint64_t limit) {
  if (body.size() <= limit) return as_text(body);
  std::string length = decimal(body.size());
  if (auto summary = summary_of(body)) {
    std::string_view kept = cut_utf8(*summary, kSummaryBytes);
    std::string out = "[large request " + length + " bytes; prompt only] " + std::string(kept);
    if (kept.size() < summary->size()) out.append(kTruncatedMark);
    return out;
  }
  if (!valid_but_for_tail(body.substr(0, kSniffedPrefix))) {
    return "[binary request body, " + length + " bytes, not logged]";
  }
  std::string head = as_text(body.substr(0, kSummaryBytes + kMaxCharBytes));
  return "[large request " + length + " bytes] " + std::string(cut_utf8(head, kSummaryBytes)) +
         std::string(kTruncatedMark);
}

}  // namespace zelm::pipeline
