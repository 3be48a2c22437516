// hub/ingress/inflight.h: the `inflight_requests` gauge held for the life of
// one request handler.
//
// The guard adds 1 when made and takes it off when dropped, so a call
// abandoned by its client leaves the gauge as it found it. Null metrics:
// nothing is counted. Any thread; the gauge is atomic.
#pragma once

#include "base/metrics/hub_metrics.h"

namespace zelm::ingress {

class InflightGuard {
 public:
  explicit InflightGuard(metrics::HubMetrics* m) : m_(m) {
    if (m_ != nullptr) m_->inflight_requests.inc();
  }
  ~InflightGuard() {
    if (m_ != nullptr) m_->inflight_requests.dec();
  }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

 private:
  metrics::HubMetrics* m_;
};

}  // namespace zelm::ingress
