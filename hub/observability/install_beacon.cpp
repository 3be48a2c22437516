#include "hub/observability/install_beacon.h"

#include "base/log/log.h"
#include "base/text/printable.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::installs {
namespace {

std::optional<std::string_view> visible(std::optional<std::string_view> value) {
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

constexpr std::string_view kTarget = "zelm_hub::installs";
constexpr std::string_view kQueueFull = "install report dropped: recording queue full";

// Records every queued report, batch by batch, until none is left.
void drain(const std::shared_ptr<BeaconRecorder::Shared>& shared) {
  std::vector<ActivityReport> batch;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      batch.clear();
      batch.swap(shared->queued);
      if (batch.empty()) {
        shared->draining = false;
        return;
      }
    }
    for (ActivityReport& report : batch) record_task(*shared->tracker, std::move(report));
  }
}

std::optional<std::string> known(const std::string& value) {
  if (value == kUnknown) return std::nullopt;
  return value;
}

}  // namespace

InstallContext read_install_context(const BeaconHeaders& headers) {
  InstallContext context;
  if (auto id = visible(headers.install); id && valid_install_id(*id)) context.install_id = std::string(*id);
  // Without a header the parse would answer its defaults: skipped.
  if (auto build = visible(headers.build)) context.build = parse_build_info(*build);
  if (auto platform = visible(headers.platform)) context.platform = parse_platform_text(*platform);
  if (auto agent = visible(headers.user_agent)) {
    std::string cleaned = text::printable_prefix(*agent, kUserAgentChars);
    if (!cleaned.empty()) context.user_agent = std::move(cleaned);
  }
  context.admin_path = headers.path.starts_with("/admin/");
  return context;
}

std::optional<ActivityReport> beacon_report(InstallContext&& context) {
  if (!context.principal) return std::nullopt;
  if (!context.install_id && context.admin_path) return std::nullopt;
  // Made in place: every text of a report moved is one more copy of it.
  std::optional<ActivityReport> out(std::in_place);
  ActivityReport& report = *out;
  if (context.install_id) {
    report.install_id = std::move(*context.install_id);
    report.install_id_source = InstallIdSource::Header;
  } else {
    auto [id, source] = install_id_for(context, context.principal->first);
    report.install_id = std::move(id);
    report.install_id_source = source;
  }
  report.principal = std::move(context.principal->first);
  report.email = std::move(context.principal->second);
  report.app_version = std::move(context.build.version);
  report.build_sha = std::move(context.build.sha);
  report.channel = std::move(context.build.channel);
  report.platform = std::move(context.platform);
  report.last_source = ActivitySource::Hub;
  return out;
}

InstallAuditFields install_audit_fields(const InstallContext* context, std::string_view principal) {
  if (context == nullptr) return {};
  InstallAuditFields out;
  out.install_id = install_id_for(*context, principal).first;
  out.app_version = known(context->build.version);
  out.build_sha = known(context->build.sha);
  out.channel = known(context->build.channel);
  return out;
}

BeaconRecorder::BeaconRecorder(std::shared_ptr<InstallTracker> tracker, runtime::BlockingPool* pool)
    : shared_(std::make_shared<Shared>()) {
  shared_->tracker = std::move(tracker);
  shared_->pool = pool;
}

void BeaconRecorder::record(ActivityReport&& report) {
  if (shared_->pool == nullptr) {
    record_task(*shared_->tracker, std::move(report));
    return;
  }
  bool start = false;
  bool queued = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->draining && record_cached(*shared_->tracker, report)) return;
    if (shared_->queued.size() < kMaxQueuedReports) {
      shared_->queued.push_back(std::move(report));
      queued = true;
      start = !shared_->draining;
      shared_->draining = true;
    }
  }
  if (!queued) log::debug(kTarget, kQueueFull, {{"install_id", report.install_id}});
  if (start) shared_->pool->submit([shared = shared_] { drain(shared); });
}

}  // namespace zelm::installs
