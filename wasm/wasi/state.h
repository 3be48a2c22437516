// wasm/wasi/state.h: the host state behind a wasi::Context, shared by the
// WASI interfaces (wasi.cpp) and wasi:http (http.cpp). Internal to
// wasm/wasi; nothing outside this directory includes it.
//
// Every host resource of a context (pollables, streams, errors and the
// wasi:http objects) has a representation unique within the context, so one
// release path frees any of them. The component layer guarantees that a
// handle the guest passes belongs to the resource type it was made for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wasm/wasi/wasi.h"

namespace zelm::wasm::wasi {

// Wakes a driver waiting for a suspended call. notify() may be called from
// any thread (senders of wasi:http run on their own); the context's thread
// waits.
class Notifier {
 public:
  explicit Notifier(std::function<void()> external) : external_(std::move(external)) {}
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
    if (external_) external_();
  }
  [[nodiscard]] std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Returns once notify() was called after `seen` was read, or at `until`.
  void wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mu_);
    auto changed = [&] { return generation_ != seen; };
    if (until)
      cv_.wait_until(lock, *until, changed);
    else
      cv_.wait(lock, changed);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::function<void()> external_;
};

// What an io/error carries: its debug text and, for errors of wasi:http
// streams, the error-code value `http-error-code` answers.
struct ErrorInfo {
  std::string text;
  std::optional<component::Val> http_code;
};

// The bytes behind an input stream other than the empty stdin.
struct ByteSource {
  struct Read {
    std::string data;              // empty and !end: nothing yet
    bool end = false;              // the stream has closed
    std::optional<ErrorInfo> error;  // it closed with this failure
  };
  virtual ~ByteSource() = default;
  // Takes up to `max` bytes. Once the end (or failure) has been answered,
  // every later call answers `end` without error.
  virtual Read read(std::size_t max) = 0;
  // True when read() would answer bytes or the end.
  [[nodiscard]] virtual bool ready() const = 0;
  // The guest dropped the stream.
  virtual void dropped() {}
};

// Where an output stream's bytes go, other than the discarding stdio.
struct ByteSink {
  virtual ~ByteSink() = default;
  // Keeps `bytes`, or answers why the stream fails (it is then closed).
  virtual std::optional<ErrorInfo> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual bool closed() const = 0;
  virtual void dropped() {}
};

// A pollable is ready from its deadline on, or when its test says so, or
// always.
struct Pollable {
  std::optional<std::uint64_t> deadline;
  std::function<bool()> ready;
};
struct Input {
  std::shared_ptr<ByteSource> source;  // null: the empty, closed stdin
  bool reported_end = false;
};
struct Output {
  std::uint64_t permit = 0;
  std::shared_ptr<ByteSink> sink;  // null: discard
};

// A wasi:http object: its kind (the resource it was made for) and state.
struct Object {
  int kind = 0;
  std::shared_ptr<void> ptr;
  std::function<void()> dropped;  // run when the guest drops or hands it back
};

struct Context::State {
  Options opt;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<component::ResourceType> error_rt, pollable_rt, input_rt, output_rt, term_in_rt, term_out_rt;
  std::function<void(std::uint32_t)> dtor;  // the release path of every host resource
  std::unordered_map<std::uint32_t, Pollable> pollables;
  std::unordered_map<std::uint32_t, Output> outputs;
  std::unordered_map<std::uint32_t, Input> inputs;
  std::unordered_map<std::uint32_t, ErrorInfo> errors;
  std::unordered_map<std::uint32_t, Object> objects;
  std::uint32_t next = 1;
  std::size_t live = 0;

  // A suspended call: the pollables it waits on (for wake_at) and what
  // brings its results once it can go on.
  std::vector<std::uint32_t> waiting;
  std::function<std::optional<std::vector<component::Val>>()> finish;
  bool suspended = false;

  std::optional<int> exit;
  std::mt19937_64 insecure;
  std::pair<std::uint64_t, std::uint64_t> seed;

  // Called when the state goes (the context is gone): objects that reach
  // other threads are told so.
  std::vector<std::function<void()>> on_teardown;

  ~State() {
    for (auto& f : on_teardown) f();
  }

  [[nodiscard]] std::uint64_t now() const { return opt.monotonic_now(); }
  [[nodiscard]] bool ready(std::uint32_t rep) const {
    auto i = pollables.find(rep);
    if (i == pollables.end()) return true;
    if (i->second.deadline) return *i->second.deadline <= now();
    return !i->second.ready || i->second.ready();
  }
  // A fresh representation, or nullopt past the bound.
  std::optional<std::uint32_t> take() {
    if (live >= kMaxResources) return std::nullopt;
    ++live;
    return next++;
  }
  std::optional<component::Val> new_pollable(Pollable p) {
    auto rep = take();
    if (!rep) return std::nullopt;
    pollables[*rep] = std::move(p);
    return component::Val::own(pollable_rt, *rep);
  }
  std::optional<component::Val> new_pollable(std::optional<std::uint64_t> deadline) {
    return new_pollable(Pollable{deadline, {}});
  }
  std::optional<component::Val> new_error(ErrorInfo e) {
    auto rep = take();
    if (!rep) return std::nullopt;
    errors[*rep] = std::move(e);
    return component::Val::own(error_rt, *rep);
  }
  std::optional<component::Val> new_input(std::shared_ptr<ByteSource> source) {
    auto rep = take();
    if (!rep) return std::nullopt;
    inputs[*rep] = Input{std::move(source)};
    return component::Val::own(input_rt, *rep);
  }
  std::optional<component::Val> new_output(std::shared_ptr<ByteSink> sink) {
    auto rep = take();
    if (!rep) return std::nullopt;
    outputs[*rep] = Output{0, std::move(sink)};
    return component::Val::own(output_rt, *rep);
  }
  std::optional<std::uint32_t> new_object(int kind, std::shared_ptr<void> ptr, std::function<void()> dropped = {}) {
    auto rep = take();
    if (!rep) return std::nullopt;
    objects[*rep] = Object{kind, std::move(ptr), std::move(dropped)};
    return rep;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> object(int kind, std::uint32_t rep) const {
    auto i = objects.find(rep);
    if (i == objects.end() || i->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(i->second.ptr);
  }
  void release(std::uint32_t rep) {
    std::size_t n = pollables.erase(rep) + errors.erase(rep);
    if (auto i = inputs.find(rep); i != inputs.end()) {
      auto source = std::move(i->second.source);
      inputs.erase(i);
      ++n;
      if (source) source->dropped();
    }
    if (auto i = outputs.find(rep); i != outputs.end()) {
      auto sink = std::move(i->second.sink);
      outputs.erase(i);
      ++n;
      if (sink) sink->dropped();
    }
    if (auto i = objects.find(rep); i != objects.end()) {
      Object o = std::move(i->second);
      objects.erase(i);
      ++n;
      if (o.dropped) o.dropped();
    }
    if (n > 0 && live > 0) --live;
  }
};

// The state bind_to_store() gave `store`, or null.
[[nodiscard]] Context::State* bound_state(wasm::Store& store);

// The host resource types of wasi:io and wasi:cli that linkers shared by
// many stores use: one set for the process, a dropped handle released in the
// state bound to the store that dropped it.
struct IoTypes {
  std::shared_ptr<component::ResourceType> error, pollable, input, output, term_in, term_out;
};
[[nodiscard]] const IoTypes& shared_io_types();

}  // namespace zelm::wasm::wasi
