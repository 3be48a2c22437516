#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "hub/blob/open.h"
#include "hub/bundles/archive.h"
#include "hub/bundles/format.h"
#include "hub/bundles/ingest.h"
#include "hub/bundles/records.h"
#include "hub/guards/vault/test_support.h"
#include "net/runtime/runtime.h"

namespace zelm::bundles {
namespace {

namespace asio = boost::asio;

// One entry to write. It is filled by position, so the field order matters: {"mybot/bot.json", "",
// AE_IFLNK, -1, "x"} is a symlink to x with no size of its own.
struct Entry {
  std::string path;
  std::string content = "";
  mode_t type = AE_IFREG;
  // At -1 the header takes the length of content.
  std::int64_t declared = -1;  // the header's size when set (content trimmed to it)
  // Symlink target when type is AE_IFLNK, hard link target for other types. Left empty, the entry
  // is no link.
  std::string link = "";
};

// A tar archive of `entries`, gzip-compressed unless `plain`.
std::string archive_of(const std::vector<Entry>& entries, bool plain = false, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
  // The calls follow libarchive's order: format, filter and block settings before the open, then
  // for each entry its header followed by its data, then the close.
  archive* a = archive_write_new();
  archive_write_set_format(a, format);
  if (!plain) archive_write_add_filter_gzip(a);
  // 64 MiB is the ceiling for the finished archive, not for its contents. The tests with 50 MiB
  // files fit because a run of one repeated letter compresses to a tiny part of its length.
  std::vector<char> buffer(64 << 20);
  size_t used = 0;
  // Keeps the last output block from being padded to the full block size, so the returned bytes
  // end where the gzip stream ends. A test that appends junk to them then really has junk as the
  // first thing after the stream.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (!e.link.empty()) {
      if (e.type == AE_IFLNK) archive_entry_copy_symlink(entry, e.link.c_str());
      else archive_entry_copy_hardlink(entry, e.link.c_str());
    }
    std::int64_t size = e.declared >= 0 ? e.declared : static_cast<std::int64_t>(e.content.size());
    // Entries other than regular files carry no data in the tar, so their header has to say 0
    // whatever content holds.
    archive_entry_set_size(entry, e.type == AE_IFREG ? size : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // The close writes the end-of-archive blocks and the gzip trailer through to the buffer, so used
  // has its final value just after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// The smallest manifest the tests use as valid: version, kind and name, with the optional fields
// left out.
const std::string kBot = R"({"version":1,"kind":"quor-bot","name":"Helper"})";

// The smallest accepted bundle. A test that needs a faulty manifest passes its own text as bot and
// keeps the other entries valid, so the refusal can be put down to the manifest.
std::vector<Entry> minimal(std::string bot = kBot) {
  return {{"mybot/", "", AE_IFDIR}, {"mybot/bot.json", std::move(bot)}, {"mybot/instructions.md", "Be kind."}};
}

// The extra entries go to the end and replace nothing, so a path already in base occurs twice in
// the archive. The valid entries come first, which leaves the added ones as the cause of a
// refusal.
std::vector<Entry> with(std::vector<Entry> base, std::vector<Entry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Runs the archive check alone, with no store and no runtime. The digest is computed from the same
// body, as check_archive takes it as a separate argument.
std::expected<CheckedBundle, BundleError> check(const std::string& body, const vault::Vault* v = nullptr) {
  IngestInput input{.agent_id = "bot", .uploaded_by = "key:writer", .uploaded_at = "t", .body = body};
  return check_archive(input, body_digest(body), v);
}

// The first component goes whatever it is, even ".." or the empty one before a leading slash. A
// path with nothing after its first slash keeps its name without the slash, so "mybot/" gives
// "mybot".
TEST(BundlePath, DropsTheTopDirectory) {
  EXPECT_EQ(bundle_path("mybot/"), "mybot");
  EXPECT_EQ(bundle_path("mybot/corpus/a.md"), "corpus/a.md");
  EXPECT_EQ(bundle_path("bot.json"), "bot.json");
  EXPECT_EQ(bundle_path("./"), ".");
  EXPECT_EQ(bundle_path("../bot.json"), "bot.json");
  EXPECT_EQ(bundle_path("/bot.json"), "bot.json");
  // One slash is consumed with the top directory and the second stays in front of the name. That
  // leading slash is what makes the "double slash" case below an unsafe path.
  EXPECT_EQ(bundle_path("mybot//bot.json"), "/bot.json");
  // The byte 0xFF cannot occur in UTF-8, so it is decoded to the replacement character U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(bundle_path("m/\xff.md"), "\xef\xbf\xbd.md");
}

// Every rule of the format, with its exact refusal ("" when accepted).
TEST(BundleRules, EachRuleRefusesWithItsText) {
  struct Case {
    const char* name;
    std::string body;
    BundleErrorKind kind;
    std::string message;
  };
  // Begins with the quote that closes the path, so a case writes the opening quote and the path
  // and then appends this.
  const std::string unsafe = "': absolute, dotfile, traversal, or banned dir";
  std::string plain_tar = archive_of(minimal(), true);
  std::string gz = archive_of(minimal());
  // Sizes sit one byte past their cap. The large file has 52428801 bytes against 52428800. For the
  // total, the three PDFs hold 52428800 + 52428792 + 9 = 104857601 bytes against 104857600, while
  // each stays within the file cap. JSON columns count the characters up to the end of the
  // offending token: {"version":256 is 14 long, and a second "version" key ends at column 22. The
  // symlink named bot.json is refused as an absent file, since a link does not count as one.
  const Case cases[] = {
      {"plain tar", plain_tar, BundleErrorKind::Invalid, "iter tar entry: not a gzip stream"},
      {"truncated", gz.substr(0, gz.size() / 2), BundleErrorKind::Invalid, "iter tar entry: gzip stream ends early (truncated archive)"},
      {"trailing garbage", gz + "junk", BundleErrorKind::Invalid, "iter tar entry: trailing data after the gzip stream"},
      {"./ entry", archive_of({{"./", "", AE_IFDIR}, {"./bot.json", kBot}}), BundleErrorKind::Invalid,
       "rejected unsafe path '." + unsafe},
      {"dotfile", archive_of(with(minimal(), {{"mybot/corpus/.hidden.md", "x"}})), BundleErrorKind::Invalid,
       "rejected unsafe path 'corpus/.hidden.md" + unsafe},
      {"banned dir first", archive_of(with(minimal(), {{"mybot/node_modules/x.md", "x"}})), BundleErrorKind::Invalid,
       "rejected unsafe path 'node_modules/x.md" + unsafe},
      {"double slash", archive_of({{"mybot//bot.json", kBot}}), BundleErrorKind::Invalid,
       "rejected unsafe path '/bot.json" + unsafe},
      {"file too big", archive_of(with(minimal(), {{"mybot/corpus/big.pdf", std::string(52428801, 'a')}})),
       BundleErrorKind::TooLarge, "file 'corpus/big.pdf' is 52428801 bytes (cap 52428800)"},
      {"total too big",
       archive_of(with(minimal(), {{"mybot/corpus/a.pdf", std::string(52428800, 'a')},
                                   {"mybot/corpus/b.pdf", std::string(52428800 - 8, 'b')},
                                   {"mybot/corpus/c.pdf", "123456789"}})),
       BundleErrorKind::TooLarge, "total bundle exceeds 104857600 bytes"},
      {"not allowed", archive_of(with(minimal(), {{"mybot/examples/chat.txt", "x"}})), BundleErrorKind::Invalid,
       "rejected path 'examples/chat.txt': not in allowlist"},
      {"case of a fixed path", archive_of(with(minimal(), {{"mybot/Bot.json", "x"}})), BundleErrorKind::Invalid,
       "rejected path 'Bot.json': not in allowlist"},
      {"empty extension", archive_of(with(minimal(), {{"mybot/corpus/notes.", "x"}})), BundleErrorKind::Invalid,
       "rejected path 'corpus/notes.': not in allowlist"},
      {"top-level prompt", archive_of(with(minimal(), {{"prompts/welcome.md", "x"}})), BundleErrorKind::Invalid,
       "rejected path 'welcome.md': not in allowlist"},
      {"missing bot.json", archive_of({{"mybot/instructions.md", "x"}}), BundleErrorKind::Invalid,
       "missing required bot.json (spec \xc2\xa7" "2)"},
      {"symlink bot.json", archive_of({{"mybot/bot.json", "", AE_IFLNK, -1, "x"}, {"mybot/instructions.md", "x"}}),
       BundleErrorKind::Invalid, "missing required bot.json (spec \xc2\xa7" "2)"},
      {"not json", archive_of(minimal("{")), BundleErrorKind::Invalid,
       "bot.json parse: EOF while parsing an object at line 1 column 1"},
      {"missing kind", archive_of(minimal(R"({"version":1,"name":"x"})")), BundleErrorKind::Invalid,
       "bot.json parse: missing field `kind` at line 1 column 23"},
      {"version 256", archive_of(minimal(R"({"version":256,"kind":"quor-bot","name":"x"})")), BundleErrorKind::Invalid,
       "bot.json parse: invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"version -1", archive_of(minimal(R"({"version":-1,"kind":"quor-bot","name":"x"})")), BundleErrorKind::Invalid,
       "bot.json parse: invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"duplicate key", archive_of(minimal(R"({"version":1,"version":1,"kind":"quor-bot","name":"x"})")),
       BundleErrorKind::Invalid, "bot.json parse: duplicate field `version` at line 1 column 22"},
      {"wrong kind", archive_of(minimal(R"({"version":1,"kind":"bot","name":"x"})")), BundleErrorKind::Invalid,
       "bot.json kind = 'bot', expected 'quor-bot'"},
      {"version 3", archive_of(minimal(R"({"version":3,"kind":"quor-bot","name":"x"})")), BundleErrorKind::Invalid,
       "bot.json version 3 exceeds supported 2"},
      {"blank name", archive_of(minimal(R"({"version":1,"kind":"quor-bot","name":"   "})")), BundleErrorKind::Invalid,
       "bot.json name is required and must be non-empty (spec \xc2\xa7" "2)"},
      {"no instructions", archive_of({{"mybot/bot.json", kBot}}), BundleErrorKind::Invalid,
       "missing required instructions.md (spec \xc2\xa7" "2)"},
      {"linked corpus", archive_of(minimal(R"({"version":1,"kind":"quor-bot","name":"x","corpus":["linked"]})")),
       BundleErrorKind::Invalid,
       "corpus.mode = \"linked\" is local-only; producers must normalize to \"owned\" before publish (spec \xc2\xa7"
       "3 / \xc2\xa7" "6)"},
      {"sealed in capitals", archive_of(minimal(R"({"version":1,"kind":"quor-bot","name":"x","distribution":"Sealed"})")),
       BundleErrorKind::Invalid, "distribution = \"Sealed\" is not valid; expected \"open\" or \"sealed\""},
  };
  for (const Case& c : cases) {
    auto checked = check(c.body);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, c.kind) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
  }
}

// The extension is compared without regard to case, so faq.MD is scanned as text. The same words
// under a .pdf name are accepted. The text holds two addresses, hence two matches and the rule
// named twice.
TEST(BundleRules, PiiInACorpusTextFileButNotInAPdf) {
  auto v = vault::testing::make_vault(vault::VaultMode::Block, {vault::testing::rule("email", "[a-z]+@[a-z]+\\.com")});
  std::string text = "mail a@b.com or c@d.com";
  auto refused = check(archive_of(with(minimal(), {{"mybot/corpus/faq.MD", text}})), v.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "corpus file 'corpus/faq.MD' contains 2 PII match(es) \xe2\x80\x94 publisher's vault rejects (rules: email, "
            "email)");
  auto pdf = check(archive_of(with(minimal(), {{"mybot/corpus/faq.pdf", text}})), v.get());
  ASSERT_TRUE(pdf) << pdf.error().message;

  // The rule is named once per match for the first 64 matches only.
  struct Case {
    int matches;
    std::string tail;
  };
  // The tail counts the matches beyond the 64 that are named: none at 64, 65 - 64 = 1 at 65, and
  // 20000 - 64 = 19936 at 20000. The message therefore stays short however many matches a file
  // has.
  for (const Case& c : {Case{64, "email)"}, Case{65, "email, \xe2\x80\xa6 1 more)"},
                        Case{20000, "email, \xe2\x80\xa6 19936 more)"}}) {
    std::string many;
    for (int i = 0; i < c.matches; ++i) many += "a@b.com ";
    auto flood = check(archive_of(with(minimal(), {{"mybot/corpus/many.md", many}})), v.get());
    ASSERT_FALSE(flood);
    const std::string& message = flood.error().message;
    EXPECT_TRUE(message.starts_with("corpus file 'corpus/many.md' contains " + std::to_string(c.matches) +
                                    " PII match(es)")) << message.substr(0, 100);
    // The printed tail is limited by the message length, because size() - 60 would wrap around for
    // a message shorter than 60 bytes.
    EXPECT_TRUE(message.ends_with(c.tail)) << message.substr(message.size() - std::min<std::size_t>(60, message.size()));
    std::size_t named = 0;
    // Neither the path corpus/many.md nor the fixed wording contains "email", so the occurrences
    // found are the rule names alone.
    for (std::size_t at = message.find("email"); at != std::string::npos; at = message.find("email", at + 1)) ++named;
    EXPECT_EQ(named, 64u) << c.matches;
  }
}

// Both limits belong to the budget and not to a ticket: enter() takes one of the slots, reserve()
// takes bytes from the sum shared by the tickets, and dropping a ticket gives back both.
TEST(IngestBudget, BoundsIngestsAndTheirInflatedBytes) {
  IngestBudget budget(/*max_bytes=*/100, /*max_ingests=*/2);
  auto first = budget.enter();
  auto second = budget.enter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(budget.enter()) << "a third ingest at once";
  EXPECT_TRUE(first->reserve(60));
  // 60 + 41 = 101 is past 100. The refused request must leave nothing reserved, or the next one,
  // which brings the sum to exactly 100, would fail.
  EXPECT_FALSE(second->reserve(41)) << "past the shared bytes";
  EXPECT_TRUE(second->reserve(40));
  first.reset();  // its slot and its 60 bytes come back
  auto third = budget.enter();
  ASSERT_TRUE(third);
  // The second ticket still holds its 40 bytes, so these 60 fit only because the first ticket's
  // share was returned.
  EXPECT_TRUE(third->reserve(60));
  // With 100 bytes reserved, adding UINT64_MAX in 64 bits wraps round to 99, which would pass a
  // plain comparison with the limit. The refusal has to hold against that overflow.
  EXPECT_FALSE(third->reserve(UINT64_MAX));

  // The walk reserves each file before it inflates it.
  IngestBudget tight(/*max_bytes=*/100, /*max_ingests=*/1);
  auto ticket = tight.enter();
  // Either corpus file fits in the 100 bytes alone, but together they need 120, so the walk runs
  // out of budget part-way.
  std::string body = archive_of(with(minimal(), {{"mybot/corpus/a.md", std::string(60, 'a')},
                                                 {"mybot/corpus/b.md", std::string(60, 'b')}}));
  // The input takes the ticket as a plain pointer, so ticket has to stay alive until check_archive
  // returns.
  IngestInput input{.agent_id = "bot", .uploaded_by = "u", .uploaded_at = "t", .body = body, .ticket = ticket.get()};
  auto refused = check_archive(input, body_digest(body), nullptr);
  ASSERT_FALSE(refused);
  // The bundle is well within the format's own caps, so the answer is Busy and not TooLarge: the
  // budget has run out, no rule of the format is broken.
  EXPECT_EQ(refused.error(), (BundleError{BundleErrorKind::Busy, std::string(kIngestBusy)}));
}

// Follows one bundle with many oddities from the archive through the stored bot.json to the agent
// manifest made from it.
TEST(BundleRules, AcceptedBundleIsCountedAndNormalised) {
  // Version 2 is the highest supported. The manifest mixes unknown keys, zeta before alpha, with
  // known ones, has blanks around the name and puts an extra key into corpus, to show what the
  // rewriting keeps and what it drops.
  std::string bot = R"({"version":2,"kind":"quor-bot","name":" Help ","zeta":{"a":[1]},"corpus":{"mode":"owned","source":"x","other":1},"alpha":null,"exposeMcp":true,"distribution":"sealed"})";
  // The second instructions.md repeats a path, and "corpus/md" is accepted although it has no dot.
  // The hard link and the fifo have paths outside the allowlist, yet the bundle passes: such
  // entries are skipped and not counted.
  std::string body = archive_of({{"mybot/", "", AE_IFDIR},
                                 {"mybot/bot.json", bot},
                                 {"mybot/instructions.md", "first"},
                                 {"mybot/instructions.md", "second \xff"},
                                 {"mybot/corpus/md", "plain"},
                                 {"mybot/corpus/policies/leave.md", "days off"},
                                 {"mybot/examples/chat.JSONL", "{}"},
                                 {"mybot/link", "", AE_IFREG, -1, "mybot/instructions.md"},
                                 {"mybot/fifo", "", AE_IFIFO}});
  auto checked = check(body);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->meta.file_count, 6u) << "two instructions, two corpus files, one example, bot.json";
  EXPECT_EQ(checked->corpus_file_count, 2u);
  EXPECT_TRUE(checked->meta.has_corpus);
  EXPECT_TRUE(checked->meta.sealed);
  EXPECT_EQ(checked->meta.bot_name, " Help ");
  EXPECT_EQ(checked->meta.schema_version, 2);
  // For a repeated path the later content wins, although both copies are counted and kept. The
  // byte 0xFF becomes U+FFFD here too.
  EXPECT_EQ(checked->instructions, "second \xef\xbf\xbd");
  ASSERT_EQ(checked->kept.size(), 6u);
  EXPECT_EQ(checked->kept[0].first, "instructions.md");
  EXPECT_EQ(checked->kept[1].first, "instructions.md");
  EXPECT_EQ(checked->kept.back().first, "bot.json");
  // The kept bot.json is written anew and is not the uploaded text. Known fields come first in a
  // fixed order, with null for those not given, then the unknown keys sorted by name. Inside
  // corpus, source becomes null and the unknown key is dropped.
  EXPECT_EQ(checked->kept.back().second, R"({
  "version": 2,
  "kind": "quor-bot",
  "name": " Help ",
  "instructions_file": null,
  "mode": null,
  "corpus": {
    "mode": "owned",
    "source": null
  },
  "welcomeMessageFile": null,
  "suggestedQuestionsFile": null,
  "exposeMcp": true,
  "exportedAt": null,
  "distribution": "sealed",
  "alpha": null,
  "zeta": {
    "a": [
      1
    ]
  }
})");
  auto agent = agent_manifest_from_bundle("bot", checked->manifest, checked->instructions);
  // The display name keeps its blanks and the system prompt is the decoded instructions. The
  // expected text is pieced together because escapes such as \xef are not interpreted inside a raw
  // string.
  EXPECT_EQ(agents::encode_manifest(agent),
            R"j({"id":"bot","display_name":" Help ","description":"Imported from .bot.tar.gz (schema v2)",)j"
            R"j("llm":{"connector":"bedrock-claude"},"tools":{"allowed":["echo","bedrock-claude"]},)j"
            R"j("limits":{"max_iterations":10,"timeout_seconds":120,"max_tool_calls_per_step":3},)j"
            R"j("prompt":{"system":"second )j" "\xef\xbf\xbd" R"j("},"expose_mcp":true,"source":"dynamic"})j");
}

// The manifest claims an owned corpus, but the archive holds no corpus file, so the stored mode is
// corrected to none. Version 0 passes as well, as the version rule seen here is an upper bound.
TEST(BundleRules, CorpusWithoutFilesIsStoredAsNone) {
  auto checked = check(archive_of(minimal(R"({"version":0,"kind":"quor-bot","name":"x","corpus":{"mode":"owned","source":"s"}})")));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_NE(checked->kept.back().second.find("\"corpus\": {\n    \"mode\": \"none\",\n    \"source\": null\n  }"),
            std::string::npos);
}

TEST(BundleRules, GnuLongNamesAndExactSizes) {
  // This path is 13 + 150 + 9 = 172 bytes long, more than the 100 bytes of a tar header's name
  // field, so the GNU format has to store it in a long-name record. The PDF next to it is exactly
  // as large as the file cap allows.
  std::string deep = "mybot/corpus/" + std::string(150, 'd') + "/leave.md";
  auto gnu = check(archive_of(with(minimal(), {{deep, "x"}, {"mybot/corpus/a.pdf", std::string(52428800, 'a')}}),
                              false, ARCHIVE_FORMAT_TAR_GNUTAR));
  ASSERT_TRUE(gnu) << gnu.error().message;
  // kept[0] is instructions.md, so the deep path comes next. substr(6) removes "mybot/", the top
  // directory that bundle_path drops.
  EXPECT_EQ(gnu->kept[1].first, deep.substr(6));
}

// `tar` followed by `zeros` zero bytes, as one gzip member.
std::string gzip_with_zeros(const std::string& tar, std::size_t zeros) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // Level 1 is the fastest, and zeros shrink well even so.
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<char> chunk(1 << 20);
  const std::string block(1 << 20, '\0');
  auto feed = [&](std::string_view in, int flush) {
    // zlib's input pointer is not const in its default declaration, though deflate does not write
    // through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    // A completely filled output chunk means deflate may have more to give, so it is called again
    // until it leaves room. By then the input has been consumed as well.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      deflate(&zs, flush);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(tar, Z_NO_FLUSH);
  for (std::size_t left = zeros; left > 0;) {
    std::size_t n = std::min(left, block.size());
    left -= n;
    feed(std::string_view(block).substr(0, n), left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&zs);
  return out;
}

TEST(BundleRules, InflationIsBounded) {
  std::string tar = archive_of(minimal(), true);
  std::string padded = gzip_with_zeros(tar, 1 << 20);
  ASSERT_TRUE(check(padded)) << "zero padding after the archive is accepted";
  // 210 MiB is 220200960 bytes, past the bound of 209715200. The zeros come after the archive's
  // last entry, so the bound has to cover the padding and not just the entries.
  std::string bomb = gzip_with_zeros(tar, 210u << 20);
  // The compressed body is under 1 MiB, so the cap on the compressed size cannot be what refuses
  // it.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto checked = check(bomb);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), (BundleError{BundleErrorKind::TooLarge, "decompressed archive exceeds 209715200 bytes"}));
}

// At most 10,000 files are kept besides bot.json: the instructions and
// 9,999 corpus files pass, one more corpus file is refused.
TEST(BundleRules, KeptFilesAreBounded) {
  for (std::size_t corpus : {std::size_t{9'999}, std::size_t{10'000}}) {
    std::vector<Entry> entries = minimal();
    // The paths differ and each file has one byte. With its header and one data block a file takes
    // 1024 bytes of tar, about 10 MB for the lot, so neither the size caps nor the stream bound is
    // reached before the count.
    for (std::size_t i = 0; i < corpus; ++i) entries.push_back({"mybot/corpus/f" + std::to_string(i) + ".md", "x"});
    auto checked = check(archive_of(entries));
    if (corpus == 9'999) {
      ASSERT_TRUE(checked) << checked.error().message;
      // 9,999 corpus files, the instructions and bot.json make 10,001. With one more corpus file
      // the count without bot.json is 10,001 and is refused.
      EXPECT_EQ(checked->meta.file_count, 10'001u) << "bot.json counts as a file too";
      EXPECT_EQ(checked->corpus_file_count, 9'999u);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), (BundleError{BundleErrorKind::TooLarge, "bundle holds more than 10000 files"}));
    }
  }
}

TEST(BundleMetaCodec, ReadsObjectsAndArrays) {
  BundleMeta m{.sha256 = "ab", .size = 5, .file_count = 2, .bot_name = "b", .schema_version = 1,
               .has_corpus = true, .uploaded_at = "t", .uploaded_by = "key:w", .sealed = true};
  EXPECT_EQ(decode_meta(encode_meta(m)), m);
  // The 22 characters are the opening brace and line end (2), the indented sha256 line with its
  // line end (18) and the indent of the next line (2). They fix sha256 as the first key and the
  // indent at two spaces.
  EXPECT_EQ(encode_meta(m).substr(0, 22), "{\n  \"sha256\": \"ab\",\n  ");
  // Has no sealed key, which reads as false, and an unknown key, which is ignored. The variant
  // after it gives size as a string and is refused, as numbers are not converted from text.
  auto open = decode_meta(R"({"sha256":"a","size":1,"file_count":1,"bot_name":"b","schema_version":0,)"
                          R"("has_corpus":false,"uploaded_at":"","uploaded_by":"u","extra":1})");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->sealed);
  EXPECT_FALSE(decode_meta(R"({"sha256":"a","size":"1","file_count":1,"bot_name":"b","schema_version":0,)"
                           R"("has_corpus":false,"uploaded_at":"","uploaded_by":"u"})"));
  EXPECT_TRUE(decode_meta(R"(["a",1,1,"b",0,false,"","u"])"));
  EXPECT_FALSE(decode_meta(R"(["a",1,1,"b",256,false,"","u"])"));
}

// An accepted key has one non-empty id between the bundles/ prefix and the archive name. An extra
// slash is passed over, so "bundles//x/" still yields x. A deeper key, a key without an id and the
// prefix "bundlesx" are left out. The number is the size of the archive blob.
TEST(BundleList, KeepsOnlyArchiveKeys) {
  std::vector<blob::BlobEntry> entries = {{"bundles/abc/bundle.bot.tar.gz", 10},
                                          {"bundles/abc/extracted/bundle.bot.tar.gz", 1},
                                          {"bundles//bundle.bot.tar.gz", 2},
                                          {"bundles/bundle.bot.tar.gz", 3},
                                          {"bundles//x/bundle.bot.tar.gz", 4},
                                          {"bundlesx/y/bundle.bot.tar.gz", 5}};
  EXPECT_EQ(bundles_of(entries), (std::vector<std::pair<std::string, std::uint64_t>>{{"abc", 10}, {"x", 4}}));
}

// A store whose meta.json objects are made up from their agent id: each
// read yields to the executor a few times, and the store counts the reads
// in flight. Agent ids starting with "gone" have no meta.json.
class CountingStore : public blob::BlobStore {
 public:
  // The counters go up before the first suspension and come down after the last, so max_in_flight
  // records how many reads overlapped.
  asio::awaitable<Result<std::optional<std::string>>> read(std::string key) override {
    max_in_flight = std::max(max_in_flight, ++in_flight);
    ++reads;
    // Posting back to the executor lets other coroutines run in between. A read that did not
    // suspend would be over before the next began, and the maximum would stay at 1 whatever the
    // limit.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --in_flight;
    std::string id = key.substr(std::string_view("bundles/").size());
    // Cuts "bot-3/meta.json" down to "bot-3". A key without a slash after the prefix would make
    // resize throw, so this store serves keys below an id only.
    id.resize(id.find('/'));
    if (id.starts_with("gone")) co_return std::optional<std::string>{};
    co_return encode_meta(BundleMeta{.sha256 = "d-" + id, .size = 1, .bot_name = id});
  }
  // The operations from here on return fixed empty results and are not counted, since the test
  // measures read alone.
  asio::awaitable<Result<std::optional<blob::BlobObject>>> get(std::string) override { co_return std::nullopt; }
  asio::awaitable<Result<void>> put(std::string, std::string_view) override { co_return Result<void>{}; }
  asio::awaitable<Result<bool>> delete_prefix(std::string) override { co_return false; }
  asio::awaitable<Result<void>> remove(std::string) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::vector<blob::BlobEntry>>> list(std::string) override {
    co_return std::vector<blob::BlobEntry>{};
  }
  std::string describe() const override { return "counting"; }

  // Plain integers are enough, as a single thread runs the io_context and the test looks at them
  // after run() has returned.
  int in_flight = 0;
  int max_in_flight = 0;
  int reads = 0;
};

TEST(BundleMetaReads, AtMostSixteenAtOnce) {
  struct Case {
    int ids;
    int expected_max;
  };
  // Covers no work, a single read, exactly the limit, and more ids than the limit, where 40 reads
  // must still peak at 16.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{16, 16}, Case{40, 16}}) {
    auto store = std::make_shared<CountingStore>();
    std::vector<std::string> ids;
    // Each fifth id has no meta.json: of 40 ids 8 are "gone" and 32 must appear in the result.
    for (int i = 0; i < c.ids; ++i) ids.push_back((i % 5 == 4 ? "gone-" : "bot-") + std::to_string(i));
    asio::io_context io(1);
    std::map<std::string, BundleMeta> metas;
    asio::co_spawn(io, read_metas(store, ids), [&](std::exception_ptr e, std::map<std::string, BundleMeta> m) {
      ASSERT_FALSE(e);
      metas = std::move(m);
    });
    // Returns when no work is left, so the completion handler has run by then and metas is filled.
    io.run();
    EXPECT_EQ(store->max_in_flight, c.expected_max) << c.ids;
    EXPECT_EQ(store->reads, c.ids);
    EXPECT_EQ(store->in_flight, 0);
    std::size_t kept = 0;
    for (const std::string& id : ids) {
      if (id.starts_with("gone")) {
        EXPECT_FALSE(metas.contains(id)) << id;
        continue;
      }
      ++kept;
      ASSERT_TRUE(metas.contains(id)) << id;
      // The digest is derived from the id, so a record stored under the wrong id would show up
      // here.
      EXPECT_EQ(metas[id].sha256, "d-" + id);
    }
    // Together with the loop above, this rules out entries for ids that were not asked for.
    EXPECT_EQ(metas.size(), kept) << c.ids;
  }
}

// Gives each test its own runtime and a local blob store in a fresh directory. The helpers block
// the test thread until the coroutine has ended, so arguments passed by reference stay valid
// throughout.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4});
    ASSERT_TRUE(started);
    rt_ = std::move(*started);
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/bundles-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so dir_ holds the real name afterwards and
    // has to be passed as a writable buffer.
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    auto store = blob::open_bundle_blob_store(blob::BlobSelection{.kind = blob::BlobKind::Local, .root = dir_},
                                              blob::OpenDeps{.blocking = &rt_->blocking()});
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void TearDown() override {
    std::error_code ec;
    // Uses the overload with an error code, so a failed cleanup neither throws nor fails the test.
    std::filesystem::remove_all(dir_, ec);
  }
  std::expected<BundleIngestResult, BundleError> ingest(std::string id, const std::string& body) {
    IngestInput input{.agent_id = std::move(id), .uploaded_by = "key:w", .uploaded_at = "now", .body = body};
    return rt_->block_on(ingest_bundle(*store_, nullptr, &rt_->blocking(), std::move(input)));
  }
  // Lists the whole store in the order the store gives. The tests compare these lists directly, so
  // that order is part of what they expect.
  std::vector<std::string> keys() {
    auto listed = rt_->block_on(store_->list(""));
    std::vector<std::string> out;
    for (const auto& e : listed.value()) out.push_back(e.key);
    return out;
  }
  // Declared before store_ and so destroyed after it: the store was opened with this runtime's
  // blocking pool and must not outlive it.
  std::unique_ptr<runtime::Runtime> rt_;
  std::string dir_;
  std::shared_ptr<blob::BlobStore> store_;
};

TEST_F(IngestTest, StoresThenAnswersAnUnchangedUploadFromTheStore) {
  std::string body = archive_of(with(minimal(), {{"mybot/corpus/a.md", "facts"}}));
  auto first = ingest("bot-1", body);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->idempotent_noop);
  EXPECT_EQ(first->knowledge_base->corpus_file_count, 1u);
  auto meta = rt_->block_on(read_meta(*store_, "bot-1"));
  ASSERT_TRUE(meta);
  ASSERT_TRUE(is_generation_name(meta->generation)) << meta->generation;
  const std::string g = "bundles/bot-1/" + meta->generation;
  // The archive, the extracted files and the digest lie under a generation directory. meta.json
  // sits outside it and names the generation to read.
  EXPECT_EQ(keys(), (std::vector<std::string>{g + "/bundle.bot.tar.gz", g + "/extracted/bot.json",
                                              g + "/extracted/corpus/a.md", g + "/extracted/instructions.md",
                                              g + "/sha256", "bundles/bot-1/meta.json"}));
  EXPECT_EQ(meta->sha256, first->sha256);
  EXPECT_EQ(meta->uploaded_by, "key:w");

  // A digest with a line end still counts as unchanged.
  ASSERT_TRUE(rt_->block_on(store_->put(g + "/sha256", first->sha256 + "\n")));
  auto again = ingest("bot-1", body);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->idempotent_noop);
  EXPECT_EQ(again->sha256, first->sha256);
  // The answer for an unchanged upload reports 0 corpus files although the bundle has one, while
  // the manifest is the same as the first time.
  EXPECT_EQ(again->knowledge_base->corpus_file_count, 0u);
  EXPECT_EQ(again->manifest, first->manifest);

  // Without meta.json no bundle is served: the same upload is stored anew.
  std::filesystem::remove(dir_ + "/bundles/bot-1/meta.json");
  auto anew = ingest("bot-1", body);
  ASSERT_TRUE(anew) << anew.error().message;
  EXPECT_FALSE(anew->idempotent_noop);
  ASSERT_TRUE(rt_->block_on(read_meta(*store_, "bot-1")));

  // The layout of older hubs (objects directly under the prefix): its
  // digest without meta.json is an incomplete bundle.
  ASSERT_TRUE(rt_->block_on(store_->put("bundles/old-1/sha256", first->sha256)));
  auto incomplete = ingest("old-1", body);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(),
            (BundleError{BundleErrorKind::Io, "sha matches but meta.json missing \xe2\x80\x94 bundle is incomplete"}));
}

TEST_F(IngestTest, RefusalsLeaveTheStoredBundle) {
  std::string body = archive_of(with(minimal(), {{"mybot/examples/a.md", "x"}}));
  ASSERT_TRUE(ingest("bot", body));
  std::vector<std::string> before = keys();
  // Valid apart from the absent instructions.md. The refusal must come before the first write, so
  // the list of keys has to stay the same.
  auto refused = ingest("bot", archive_of({{"mybot/corpus/a.md", "x"}, {"mybot/bot.json", kBot}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing required instructions.md (spec \xc2\xa7" "2)");
  EXPECT_EQ(keys(), before);

  // A new archive replaces every object of the old one.
  ASSERT_TRUE(ingest("bot", archive_of(minimal())));
  std::vector<std::string> after = keys();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& k) { return k.ends_with("examples/a.md"); }),
            0);
  auto meta = rt_->block_on(read_meta(*store_, "bot"));
  ASSERT_TRUE(meta);
  // Apart from meta.json, each key must belong to the generation that meta.json names, so nothing
  // of the replaced generation may be left.
  for (const std::string& key : after) {
    EXPECT_TRUE(key == "bundles/bot/meta.json" || key.starts_with("bundles/bot/" + meta->generation + "/")) << key;
  }
}

// A store that fails every put of a key holding `poison`.
class FailingPuts final : public blob::BlobStore {
 public:
  // Wraps another store and passes the other calls on to it, so what did get written before a
  // failure is really there and can be inspected.
  FailingPuts(std::shared_ptr<blob::BlobStore> inner, std::string poison)
      : inner_(std::move(inner)), poison_(std::move(poison)) {}
  asio::awaitable<Result<std::optional<std::string>>> read(std::string key) override { return inner_->read(key); }
  asio::awaitable<Result<std::optional<blob::BlobObject>>> get(std::string key) override { return inner_->get(key); }
  asio::awaitable<Result<void>> put(std::string key, std::string_view bytes) override {
    // Looks for the text anywhere in the key, because the generation part of a key is not known to
    // the test beforehand.
    if (key.find(poison_) != std::string::npos) co_return fail("No space left on device (os error 28)");
    co_return co_await inner_->put(key, bytes);
  }
  asio::awaitable<Result<bool>> delete_prefix(std::string prefix) override { return inner_->delete_prefix(prefix); }
  asio::awaitable<Result<void>> remove(std::string key) override { return inner_->remove(key); }
  asio::awaitable<Result<std::vector<blob::BlobEntry>>> list(std::string prefix) override {
    return inner_->list(prefix);
  }
  std::string describe() const override { return "failing"; }

 private:
  std::shared_ptr<blob::BlobStore> inner_;
  std::string poison_;
};

// A failed store of a new bundle leaves the earlier one served, byte for
// byte: paths the store cannot hold are refused before anything is written,
// and a write that fails part-way is undone.
TEST_F(IngestTest, AFailedStoreKeepsTheEarlierBundle) {
  std::string good = archive_of(with(minimal(), {{"mybot/corpus/x.md", "old facts"}}));
  ASSERT_TRUE(ingest("bot", good));
  // Takes a snapshot of all keys with their bytes. The generation name is part of the keys, so
  // equal snapshots also mean that the same generation is still in place.
  auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& key : keys()) out[key] = rt_->block_on(store_->read(key)).value().value_or("");
    return out;
  };
  const auto before = contents();
  auto served = [&](const std::string& name) { return rt_->block_on(read_extracted_file(*store_, "bot", name)); };
  ASSERT_EQ(served("corpus/x.md"), "old facts");

  struct Case {
    std::vector<Entry> extra;
    std::string poison;  // "": the real store
    std::string error;
  };
  const std::string long_name(300, 'n');
  // The first two cases use one path as both a file and a directory, in either order, and the
  // refusal names the later entry. The third has a component of 300 + 3 = 303 bytes against 255.
  // The last two fail in the store itself, once at an extracted file and once at meta.json.
  const Case cases[] = {
      {{{"mybot/corpus/x.md", "new"}, {"mybot/corpus/x.md/y.md", "new"}}, "",
       "rejected path 'corpus/x.md/y.md': the store cannot hold it ('corpus/x.md' is also a file)"},
      {{{"mybot/corpus/d.md/y.md", "new"}, {"mybot/corpus/d.md", "new"}}, "",
       "rejected path 'corpus/d.md': the store cannot hold it (it is also a directory of another file)"},
      {{{"mybot/corpus/" + long_name + ".md", "new"}}, "",
       "rejected path 'corpus/" + long_name + ".md': the store cannot hold it (a name component is longer than 255 bytes)"},
      {{{"mybot/corpus/z.md", "new"}}, "instructions.md",
       "persist bundle: write extracted/instructions.md: No space left on device"},
      {{{"mybot/corpus/z.md", "new"}}, "meta.json", "persist bundle: write meta.json: No space left on device"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<blob::BlobStore> store = store_;
    // The wrapper writes into the same directory as store_, so contents() sees whatever the failed
    // ingest left behind.
    if (!c.poison.empty()) store = std::make_shared<FailingPuts>(store_, c.poison);
    std::string body = archive_of(with(minimal(), c.extra));
    IngestInput input{.agent_id = "bot", .uploaded_by = "key:w", .uploaded_at = "now", .body = body};
    auto refused = rt_->block_on(ingest_bundle(*store, nullptr, &rt_->blocking(), std::move(input)));
    ASSERT_FALSE(refused) << c.error;
    // Only the start is compared, as the store's text goes on with the system's error number.
    EXPECT_TRUE(refused.error().message.starts_with(c.error)) << refused.error().message;
    EXPECT_EQ(contents(), before) << c.error;
    EXPECT_EQ(served("corpus/x.md"), "old facts") << c.error;
  }
}

TEST_F(IngestTest, RequestChecksComeFirst) {
  struct Case {
    std::string id;
    std::string body;
    BundleError error;
  };
  const BundleError bad_id{BundleErrorKind::BadRequest, std::string(kAgentIdRule)};
  // The bodies of the id cases are not gzip at all, so getting the id rule as the answer shows
  // that the id is checked before the archive is opened. The last body is one byte over the cap,
  // 104857600 + 1, and is refused for its length, not for its content.
  const Case cases[] = {
      {std::string(81, 'a'), "x", bad_id},
      {"a.b", "x", bad_id},
      {"a/b", "x", bad_id},
      {"", "x", bad_id},
      {"ok", "", {BundleErrorKind::BadRequest, "body is empty"}},
      {"ok", std::string(104857601, 'x'),
       {BundleErrorKind::TooLarge, "compressed body 104857601 bytes exceeds total cap 104857600 bytes"}},
  };
  for (const Case& c : cases) {
    auto r = ingest(c.id, c.body);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  // 80 characters is the longest id accepted. The body is still no gzip stream, so its refusal by
  // the archive reader shows that the id check was passed.
  auto eighty = ingest(std::string(80, 'a'), "x");
  ASSERT_FALSE(eighty);
  EXPECT_EQ(eighty.error().message, "iter tar entry: not a gzip stream");
}

}  // namespace
}  // namespace zelm::bundles
