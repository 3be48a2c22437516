#include "hub/admin/policy_upload.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hub/admin/test_support.h"
#include "hub/guards/policy_state.h"

namespace zelm::admin {
namespace {

using testing::request;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PolicyUploadTest : public testing::HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    writer_ = key_for("both");
    target_ = dir_.file("conf/local.toml");
    state_.policy_local_file = target_;
  }
  net::Response upload(std::string body) {
    return run(upload_local_policy(state_, request("POST", "/admin/policy/local", std::move(body), writer_),
                                   Gate{"admin.policy.local", AdminGrant::Write}));
  }
  bool allows(std::string_view principal, std::string_view grant) {
    return guards::acl_allows(*state_.policy, principal, {}, grant);
  }
  std::string writer_;
  std::string target_;
};

// Removes admin:write from key:writer; the global document decides which
// entries exist, so the merged count stays that of the global one.
constexpr std::string_view kNarrowing = "# operators' narrowing\n[principals.\"key:writer\"]\nconnectors = []\n";

TEST_F(PolicyUploadTest, PersistsByteForByteThenInstalls) {
  net::Response answer = upload(std::string(kNarrowing));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body, R"({"persisted":true,"principals_in_merged":6})");
  EXPECT_EQ(read(target_), kNarrowing) << "comments and layout kept";
  EXPECT_FALSE(std::filesystem::exists(target_ + ".tmp"));
  EXPECT_TRUE(allows("key:both", "admin:write"));
  EXPECT_FALSE(allows("key:writer", "admin:write"));
  EXPECT_EQ(audit_messages(),
            (std::vector<std::string>{"admin.policy.local.attempt principals=1 persisted_target=Some(\"" + target_ + "\")",
                                      "admin.policy.local.success persisted=true merged_principals=6"}));
}

TEST_F(PolicyUploadTest, WithoutATargetNothingTouchesTheDisk) {
  state_.policy_local_file.reset();
  net::Response answer = upload("");
  EXPECT_EQ(answer.body, R"({"persisted":false,"principals_in_merged":6})");
  EXPECT_EQ(audit_messages().front(), "admin.policy.local.attempt principals=0 persisted_target=None");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("conf")));
}

TEST_F(PolicyUploadTest, RefusalsBeforeTheAttempt) {
  std::string exact = "# padded\n" + std::string(kPolicyBodyLimit - 9, '\n');
  EXPECT_EQ(upload(exact).status, 200u) << "262144 bytes are parsed";
  std::size_t records = audit_messages().size();
  net::Response big = upload(exact + "\n");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "local policy body exceeds 256 KiB\n");
  net::Response latin1 = upload("# caf\xe9\n");
  EXPECT_EQ(latin1.status, 400u);
  EXPECT_EQ(latin1.body, "body must be UTF-8 TOML\n");
  net::Response not_toml = upload("[principals\n");
  EXPECT_EQ(not_toml.status, 400u);
  EXPECT_TRUE(not_toml.body.starts_with("toml parse error: ")) << not_toml.body;
  EXPECT_TRUE(not_toml.body.ends_with("\n"));
  net::Response wrong_key = upload("[nope]\n");
  EXPECT_EQ(wrong_key.status, 400u);
  EXPECT_TRUE(wrong_key.body.starts_with("toml parse error: unknown field `nope`")) << wrong_key.body;
  EXPECT_EQ(audit_messages().size(), records);
}

TEST_F(PolicyUploadTest, ADocumentThatDoesNotCompileNeverReachesTheFile) {
  ASSERT_EQ(upload(std::string(kNarrowing)).status, 200u);
  net::Response answer = upload("[principals.\"key:writer\"]\ndeny_patterns = [\"(unclosed\"]\n");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.starts_with("swap failed: compile deny_patterns for principal key:writer: ")) << answer.body;
  EXPECT_EQ(read(target_), kNarrowing) << "the file still holds the document in force";
  EXPECT_FALSE(allows("key:writer", "admin:write"));
  auto messages = audit_messages();
  EXPECT_EQ(messages.back(), "admin.policy.local.failure swap_error=compile deny_patterns for principal key:writer");
}

TEST_F(PolicyUploadTest, AStaleTemporaryFailsThePushAndStays) {
  std::filesystem::create_directories(dir_.file("conf"));
  std::ofstream(target_ + ".tmp") << "left by a crash";
  net::Response answer = upload(std::string(kNarrowing));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "persist failed: File exists (os error 17)\n");
  EXPECT_TRUE(allows("key:writer", "admin:write")) << "nothing installed";
  EXPECT_EQ(read(target_ + ".tmp"), "left by a crash") << "another push's file is not removed";
  EXPECT_EQ(audit_messages().back(), "admin.policy.local.failure persist_error=File exists (os error 17)");
}

TEST_F(PolicyUploadTest, AFailedRenameRemovesOurTemporary) {
  // The target is a non-empty directory: the rename over it fails.
  std::filesystem::create_directories(target_ + "/inside");
  net::Response answer = upload(std::string(kNarrowing));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_TRUE(answer.body.starts_with("persist failed: ")) << answer.body;
  EXPECT_FALSE(std::filesystem::exists(target_ + ".tmp"));
  EXPECT_EQ(upload(std::string(kNarrowing)).status, 500u) << "and the next push is not blocked by it";
  EXPECT_FALSE(std::filesystem::exists(target_ + ".tmp"));
}

TEST_F(PolicyUploadTest, AttemptRefusedChangesNothing) {
  audit_failing_ = true;
  net::Response answer = upload(std::string(kNarrowing));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "audit unavailable; push refused\n");
  EXPECT_FALSE(std::filesystem::exists(target_));
  EXPECT_TRUE(allows("key:writer", "admin:write"));
}

TEST(PolicyTempPath, Names) {
  EXPECT_EQ(policy_temp_path("/etc/zelm/local.toml"), "/etc/zelm/local.toml.tmp");
  EXPECT_EQ(policy_temp_path("local.toml"), "local.toml.tmp");
  EXPECT_EQ(policy_temp_path("/etc/zelm/"), "/etc/zelm.tmp");
  EXPECT_EQ(policy_temp_path("/etc/\xff"), "/etc/policy-local.toml.tmp");
  EXPECT_EQ(policy_temp_path("/"), "/policy-local.toml.tmp");
}

}  // namespace
}  // namespace zelm::admin
